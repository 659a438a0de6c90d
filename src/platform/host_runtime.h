// Host runtime layer: the subset of the CUDA runtime API the core uses,
// implemented on host memory for the `host` and `emulated` targets.
//
// Model:
//   * device memory is host memory; copies are memcpy; every pointer kind is
//     accepted by every copy direction;
//   * page-locked mapped memory is ordinary memory whose device pointer is
//     itself;
//   * a stream is a handle, and work runs eagerly on the calling thread when
//     it is queued, so every stream ordering the callers rely on holds and
//     synchronising is a no-op;
//   * the device reports kHostMultiprocessorCount multiprocessors so that
//     grid shapes are deterministic;
//   * errors carry codes and strings, the last one is kept per host thread.
//
// The declarations mirror the names and shapes of the CUDA runtime so that
// drivers compile unchanged against either; nothing here is taken from the
// platform's headers.
#pragma once

#include <cstddef>

// Device-code qualifiers are no-ops outside nvcc (the emulator defines
// __global__ and __shared__ itself).
#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorUnknown = 999,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaDeviceAttr {
    cudaDevAttrMultiProcessorCount = 16,
};

// Library data types, shared with the cuDSS stand-in.
enum cudaDataType_t {
    CUDA_R_64F = 1,
    CUDA_R_32I = 10,
};
typedef cudaDataType_t cudaDataType;

struct CUstream_st;
typedef CUstream_st* cudaStream_t;

struct CUevent_st;
typedef CUevent_st* cudaEvent_t;

// Special stream handles, as on the platform: 0 is the legacy default stream.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

#define cudaHostAllocDefault 0x00
#define cudaHostAllocMapped 0x02
#define cudaStreamDefault 0x00

namespace velmora::host_runtime {
// Multiprocessor count the host device reports. Below the floor of 10 that
// the grid-shape rules apply, so those rules decide the grids.
inline constexpr int kHostMultiprocessorCount = 2;

// Records an error as the calling thread's last error (the emulator uses it
// for launches that cannot run).
void record_error(cudaError_t err);

// Number of streams created and not yet destroyed, for leak tests.
int live_stream_count();
}  // namespace velmora::host_runtime

cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream = nullptr);

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags);
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize();

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t err);
