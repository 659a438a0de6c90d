// Host runtime layer: the subset of the CUDA runtime API the core uses,
// implemented on host memory for the `host` and `emulated` targets.
//
// Model, both targets:
//   * device memory is host memory; copies are memcpy; every pointer kind is
//     accepted by every copy direction;
//   * page-locked mapped memory is ordinary memory whose device pointer is
//     itself; it is filled with NaN bytes (0xFF) when allocated, and only
//     memory allocated with cudaHostAllocMapped has a device pointer;
//   * the device reports kHostMultiprocessorCount multiprocessors so that
//     grid shapes are deterministic;
//   * errors carry codes and strings, the last one is kept per host thread;
//   * the current device is per host thread and starts at 0.
//
// Streams differ by target:
//   * host: one device; a stream is a handle and work runs eagerly on the
//     calling thread when it is queued, so synchronising is a no-op. This is
//     the fast CPU product.
//   * emulated: kEmulatedDeviceCount devices, and stream work is deferred as
//     on a GPU (see emulator/stream_queues.cpp): each stream keeps a queue
//     that runs only at a synchronisation point, so work that is used before
//     it is ordered or waited for is visibly missing (fresh device memory
//     and mapped memory read as NaN). This is the test instrument.
//
// The declarations mirror the names and shapes of the CUDA runtime so that
// drivers compile unchanged against either; nothing here is taken from the
// platform's headers.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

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
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    // Errors of a kernel that faulted: on a GPU they leave the context
    // unusable. The runtime layer never makes them itself; tests inject them.
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorHardwareStackError = 714,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorInvalidAddressSpace = 717,
    cudaErrorInvalidPc = 718,
    cudaErrorLaunchFailure = 719,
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

enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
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
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventDisableTiming 0x02

namespace velmora::host_runtime {
// Multiprocessor count the host device reports. Below the floor of 10 that
// the grid-shape rules apply, so those rules decide the grids.
inline constexpr int kHostMultiprocessorCount = 2;

// Devices of each target: the host target is one device; the emulated target
// offers a second one so that work on the wrong device is caught.
inline constexpr int kHostDeviceCount = 1;
inline constexpr int kEmulatedDeviceCount = 2;

// Dynamic shared memory a launch may ask for without opting in, and the most
// a kernel may opt in to with cudaFuncAttributeMaxDynamicSharedMemorySize
// (the smallest opt-in limit among the architectures we build for, 7.5).
inline constexpr size_t kDefaultDynamicSharedLimit = 48 * 1024;
inline constexpr size_t kOptInDynamicSharedLimit = 64 * 1024;

#if defined(VELMORA_TARGET_EMULATED)
inline constexpr bool kDeferredStreams = true;
#else
inline constexpr bool kDeferredStreams = false;
#endif

// Records an error as the calling thread's last error (the emulator uses it
// for launches that cannot run).
void record_error(cudaError_t err);

// Number of streams created and not yet destroyed, for leak tests.
int live_stream_count();

// Device and page-locked allocations of the process, for leak tests and for
// counting allocations per iteration: calls that returned memory, calls that
// released it, and what is live now.
struct AllocationCounts {
    long long device_allocs = 0, device_frees = 0, device_live = 0;
    long long pinned_allocs = 0, pinned_frees = 0, pinned_live = 0;
};
AllocationCounts allocation_counts();

// Fault injection for tests of the error paths: after `after` more
// successful allocations (cudaMalloc and cudaHostAlloc together), the next
// one fails with cudaErrorMemoryAllocation, once. Negative: none (the
// default). Returns the previous setting.
long long fail_allocation_after(long long after);

// Bytes handed to cudaMemcpy and cudaMemcpyAsync since the process started,
// by the kind the caller gave, for tests of what crosses to the device.
struct CopyCounts {
    unsigned long long host_to_device = 0, device_to_host = 0, device_to_device = 0;
};
CopyCounts copy_counts();

// Host waits through the runtime layer since the process started: the calls
// after which, on a GPU, the calling thread stands still until device work
// is done. Stream, event and device synchronisations, and cudaMemcpy in any
// direction but device to device (a blocking copy). Counted on host and
// emulated alike: the drivers make the same calls on both. Library calls
// that return a value to the host (the cuDSS stand-in) are not counted.
struct WaitCounts {
    unsigned long long stream_syncs = 0, event_syncs = 0, device_syncs = 0, blocking_copies = 0;
};
WaitCounts wait_counts();
enum class Wait { kStream, kEvent, kDevice, kBlockingCopy };
void count_wait(Wait kind);

// Largest dynamic shared memory a launch of `kernel` may ask for.
size_t dynamic_shared_limit(const void* kernel);

// Stream work of the runtime itself, the emulator's launches and the library
// stand-ins. enqueue() checks the stream (a valid handle of the current
// device, else cudaErrorInvalidResourceHandle, recorded as the last error)
// and queues `work` on it (emulated) or runs it at once (host). Work queued
// while the calling thread runs an item of the same stream runs at once: it
// belongs to that item, which is at the head of the stream.
cudaError_t enqueue(cudaStream_t stream, std::function<void()> work);

// Checks a stream handle as enqueue() does, without queuing anything.
cudaError_t check_stream(cudaStream_t stream);

// As enqueue(), without a type-erased copy of `work` on the host target.
template <typename F>
cudaError_t submit(cudaStream_t stream, F&& work) {
    if constexpr (kDeferredStreams) {
        return enqueue(stream, std::function<void()>(std::forward<F>(work)));
    } else {
        const cudaError_t err = check_stream(stream);
        if (err != cudaSuccess) return err;
        work();
        return cudaSuccess;
    }
}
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
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaDeviceSynchronize();

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

cudaError_t velmora_func_set_attribute(const void* func, cudaFuncAttribute attr, int value);
// Kernel attributes; only the dynamic shared memory opt-in is known.
template <typename T>
cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
    return velmora_func_set_attribute(reinterpret_cast<const void*>(entry), attr, value);
}

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t err);
