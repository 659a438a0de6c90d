// The one place that knows the build target.
//
//   cuda      nvcc; the CUDA runtime and device code run on a GPU
//   host      g++; the host runtime layer; launchers are native C++ (src/host)
//   emulated  g++; the host runtime layer; the CUDA kernels of src/cuda run on
//             the CPU emulator of the CUDA execution model
//
// Kernel source launches through launch_kernel() and reaches dynamic shared
// memory through dynamic_shared_memory<T>(), so it is the same text for the
// cuda and emulated targets.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if defined(VELMORA_TARGET_CUDA)
#include <cuda_runtime.h>
#include <nvtx3/nvToolsExt.h>
#else
#include "platform/host_runtime.h"
#endif

#if defined(VELMORA_TARGET_EMULATED)
#include "platform/emulator/emulator.h"
#endif

#include "platform/check.h"
#include "platform/device_allocator.h"

#define VELMORA_HD __host__ __device__ __forceinline__

namespace velmora {

// Every launch is checked where it is written: launch_kernel(kernel, ...) is
// a macro for launch_kernel_at(file, line, "kernel", kernel, ...), which
// queues the grid and then asks for the launch's own error (cudaGetLastError:
// a missing kernel image, too many resources, a bad shape), without waiting
// for the grid. A failure throws velmora::CudaError naming the launch site
// (platform/check.h), before anyone reads what the grid would have written.
[[noreturn]] inline void launch_failed(const char* file, int line, cudaError_t err) {
    check_detail::throw_cuda_error(file, line, err);
}

#define launch_kernel(kernel, ...) launch_kernel_at(VELMORA_CHECK_FILE, __LINE__, #kernel, kernel, __VA_ARGS__)

#if defined(__CUDACC__)
// Launches `kernel` with the given shape; arguments convert to the kernel's
// parameter types as in a <<<>>> launch.
template <typename... Params, typename... Args>
inline void launch_kernel_at(const char* file, int line, const char*, void (*kernel)(Params...), dim3 grid,
                             dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, Args&&... args) {
    kernel<<<grid, block, dynamic_shared_bytes, stream>>>(static_cast<Params>(args)...);
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) launch_failed(file, line, err);
}

template <typename T>
__device__ __forceinline__ T* dynamic_shared_memory() {
    extern __shared__ __align__(16) unsigned char velmora_dynamic_shared[];
    return reinterpret_cast<T*>(velmora_dynamic_shared);
}
#elif defined(VELMORA_TARGET_EMULATED)
// The emulator also takes the kernel's name as written at the launch, for
// its reports (modules may be stripped of symbols) and its failure injection.
template <typename... Params, typename... Args>
inline void launch_kernel_at(const char* file, int line, const char* name, void (*kernel)(Params...), dim3 grid,
                             dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, Args&&... args) {
    emu::launch(emu::KernelId{reinterpret_cast<const void*>(kernel), name}, grid, block, dynamic_shared_bytes, stream,
                [kernel, ... a = static_cast<Params>(args)]() { kernel(a...); });
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) launch_failed(file, line, err);
}

template <typename T>
inline T* dynamic_shared_memory() {
    return static_cast<T*>(emu::dynamic_shared_base());
}
#endif

// A named profiling range on the calling host thread, open for the lifetime
// of the object: an NVTX range on the cuda target (seen by the GPU
// profilers), nothing on host and emulated.
class ProfileRange {
public:
    explicit ProfileRange(const char* name) {
#if defined(VELMORA_TARGET_CUDA)
        nvtxEventAttributes_t attributes = {};
        attributes.version = NVTX_VERSION;
        attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
        attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
        attributes.message.ascii = name;
        nvtxRangePushEx(&attributes);
#else
        (void)name;
#endif
    }
    ~ProfileRange() {
#if defined(VELMORA_TARGET_CUDA)
        nvtxRangePop();
#endif
    }
    ProfileRange(const ProfileRange&) = delete;
    ProfileRange& operator=(const ProfileRange&) = delete;
};

// Whether device code can be handed a host pointer as it is. On the host
// target the device is the host itself, so the drivers read the caller's
// arrays and write the caller's plan in place instead of staging copies. A
// GPU has memories of its own, and so has the emulated target, which keeps
// the staging copies so that they run (and are checked) as on a GPU.
#if defined(VELMORA_TARGET_HOST)
inline constexpr bool kHostPointersAreDevicePointers = true;
#else
inline constexpr bool kHostPointersAreDevicePointers = false;
#endif

// Whether device allocations are taken from host memory (host and emulated).
#if defined(VELMORA_TARGET_CUDA)
inline constexpr bool kDeviceMemoryIsHostMemory = false;
#else
inline constexpr bool kDeviceMemoryIsHostMemory = true;
#endif

// Allocation counts of the runtime layer (host and emulated targets), for
// tests; false on cuda, where the CUDA runtime keeps no such count.
struct AllocationCounts {
    long long device_allocs = 0, device_frees = 0, device_live = 0;
    long long pinned_allocs = 0, pinned_frees = 0, pinned_live = 0;
};
inline bool allocation_counts(AllocationCounts* out) {
#if defined(VELMORA_TARGET_CUDA)
    (void)out;
    return false;
#else
    const host_runtime::AllocationCounts c = host_runtime::allocation_counts();
    *out = AllocationCounts{c.device_allocs, c.device_frees, c.device_live,
                            c.pinned_allocs, c.pinned_frees, c.pinned_live};
    return true;
#endif
}

// Fault injection of the runtime layer (host and emulated targets), for
// tests of the error paths: the allocation after `after` more successful ones
// fails as out of memory (negative: none). False on cuda.
inline bool fail_allocation_after(long long after, long long* previous) {
#if defined(VELMORA_TARGET_CUDA)
    (void)after;
    (void)previous;
    return false;
#else
    *previous = host_runtime::fail_allocation_after(after);
    return true;
#endif
}

// The emulated target's launch failures: every launch of the named kernels
// fails, with cudaErrorLaunchFailure (an error that loses the context on a
// GPU) when `sticky`, else as without a kernel image; an empty list ends it.
// False on the other targets.
inline bool fail_launches(std::vector<std::string> kernels, bool sticky, std::vector<std::string>* previous) {
#if defined(VELMORA_TARGET_EMULATED)
    *previous = emu::set_failing_kernels(std::move(kernels),
                                         sticky ? cudaErrorLaunchFailure : cudaErrorNoKernelImageForDevice);
    return true;
#else
    (void)kernels;
    (void)sticky;
    (void)previous;
    return false;
#endif
}

// Bytes copied by kind through the runtime layer (host and emulated
// targets), for tests; false on cuda.
struct CopyCounts {
    unsigned long long host_to_device = 0, device_to_host = 0, device_to_device = 0;
};
inline bool copy_counts(CopyCounts* out) {
#if defined(VELMORA_TARGET_CUDA)
    (void)out;
    return false;
#else
    const host_runtime::CopyCounts c = host_runtime::copy_counts();
    *out = CopyCounts{c.host_to_device, c.device_to_host, c.device_to_device};
    return true;
#endif
}

// Host waits by kind through the runtime layer (host and emulated targets,
// see host_runtime::WaitCounts), for tests; false on cuda.
struct HostWaitCounts {
    unsigned long long stream_syncs = 0, event_syncs = 0, device_syncs = 0, blocking_copies = 0;
};
inline bool wait_counts(HostWaitCounts* out) {
#if defined(VELMORA_TARGET_CUDA)
    (void)out;
    return false;
#else
    const host_runtime::WaitCounts c = host_runtime::wait_counts();
    *out = HostWaitCounts{c.stream_syncs, c.event_syncs, c.device_syncs, c.blocking_copies};
    return true;
#endif
}

// The emulated target's memory-transaction model (see emulator.h), for the
// traffic benchmark and its tests: false on the other targets.
struct KernelTrafficCounts {
    std::string kernel;
    unsigned long long launches = 0, requests = 0, sectors = 0, bytes_used = 0;
};
inline bool traffic_model(bool on, bool* previous) {
#if defined(VELMORA_TARGET_EMULATED)
    *previous = emu::set_traffic_model(on);
    return true;
#else
    (void)on;
    (void)previous;
    return false;
#endif
}
inline bool traffic_report(std::vector<KernelTrafficCounts>* out, bool reset) {
#if defined(VELMORA_TARGET_EMULATED)
    for (const emu::KernelTraffic& k : emu::traffic_report())
        out->push_back(KernelTrafficCounts{k.kernel, k.launches, k.requests, k.sectors, k.bytes_used});
    if (reset) emu::reset_traffic();
    return true;
#else
    (void)out;
    (void)reset;
    return false;
#endif
}

// Multiprocessor count of the current device, 0 when the query fails
// (unchecked on purpose: grid rules then fall back to their floor).
inline int multiprocessor_count() {
    int device = 0, count = 0;
    if (cudaGetDevice(&device) != cudaSuccess) return 0;
    if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) return 0;
    return count;
}

}  // namespace velmora
