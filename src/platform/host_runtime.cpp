// Host runtime layer: memory, devices and errors for both targets; the eager
// stream model of the host target. The emulated target's deferred streams
// are in emulator/stream_queues.cpp.
#include "platform/host_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/runtime_internal.h"

namespace {

using velmora::host_runtime::detail::fail;
using velmora::host_runtime::detail::MemoryKind;

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

constexpr int kDeviceCount = velmora::host_runtime::kDeferredStreams ? velmora::host_runtime::kEmulatedDeviceCount
                                                                     : velmora::host_runtime::kHostDeviceCount;

// Device allocations are aligned like the platform's (256 bytes) so that
// vectorised loops and the emulator see the same alignment guarantees.
constexpr size_t kAlignment = 256;

// Allocations by kind, for cudaHostGetDevicePointer (only mapped page-locked
// memory has a device pointer) and for the copies and memsets that a GPU
// waits for or not depending on what they touch (emulated only). Never
// destroyed: threads may still free memory while the process exits.
struct Allocations {
    struct Block {
        size_t size;
        MemoryKind kind;
        bool mapped;
    };
    std::mutex mutex;
    std::map<uintptr_t, Block> blocks;

    void add(void* p, size_t size, MemoryKind kind, bool mapped) {
        std::lock_guard<std::mutex> lock(mutex);
        blocks[reinterpret_cast<uintptr_t>(p)] = Block{size, kind, mapped};
    }
    // Removes the block starting at p if it is of `kind`; false if there is none.
    bool remove(void* p, MemoryKind kind) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = blocks.find(reinterpret_cast<uintptr_t>(p));
        if (it == blocks.end() || it->second.kind != kind) return false;
        blocks.erase(it);
        return true;
    }
    // The block holding p, if any.
    bool find(const void* p, Block* out) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        std::lock_guard<std::mutex> lock(mutex);
        auto it = blocks.upper_bound(a);
        if (it == blocks.begin()) return false;
        --it;
        if (a - it->first >= it->second.size) return false;
        *out = it->second;
        return true;
    }
};

Allocations& allocations() {
    static Allocations* a = new Allocations;
    return *a;
}

// Blocks this large are the n x m buffers that every pass streams through:
// they start on a huge-page boundary and ask for transparent huge pages, as
// NumPy does for its large arrays, so that a pass over them does not miss
// the TLB every 4 KiB (measured: a BCD iteration at 4000 x 4000 took 9.2 ms
// in such a buffer against 7.2 ms in a NumPy array).
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeBlock = size_t(4) << 20;

void* aligned_block(size_t size) {
    const size_t alignment = size >= kHugeBlock ? kHugePage : kAlignment;
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded);
#if defined(MADV_HUGEPAGE)
    // Advice only: a kernel without transparent huge pages ignores it.
    if (p != nullptr && size >= kHugeBlock) madvise(p, rounded, MADV_HUGEPAGE);
#endif
#if defined(__SANITIZE_ADDRESS__)
    // The rounding is the allocator's, not the caller's: AddressSanitizer
    // reports an access to it like one past the end of the block.
    if (p != nullptr) ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, rounded - size);
#endif
    return p;
}

// Kernels that opted in to more dynamic shared memory than the default.
struct KernelAttributes {
    std::mutex mutex;
    std::unordered_map<const void*, size_t> dynamic_shared_limit;
};

KernelAttributes& kernel_attributes() {
    static KernelAttributes* a = new KernelAttributes;
    return *a;
}

std::atomic<long long> g_device_allocs{0}, g_device_frees{0}, g_pinned_allocs{0}, g_pinned_frees{0};

// Allocations left before the injected failure; negative: none injected.
std::atomic<long long> g_allocations_before_failure{-1};

// Whether this allocation is the one to fail (see fail_allocation_after).
bool injected_allocation_failure() {
    long long left = g_allocations_before_failure.load();
    while (left >= 0) {
        if (g_allocations_before_failure.compare_exchange_weak(left, left - 1)) return left == 0;
    }
    return false;
}

bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

std::atomic<unsigned long long> g_copied[cudaMemcpyDefault + 1];

void count_copy(size_t count, cudaMemcpyKind kind) { g_copied[kind] += count; }

std::atomic<unsigned long long> g_waits[4];

}  // namespace

namespace velmora::host_runtime {

void record_error(cudaError_t err) { t_last_error = err; }

AllocationCounts allocation_counts() {
    AllocationCounts c;
    c.device_allocs = g_device_allocs.load();
    c.device_frees = g_device_frees.load();
    c.device_live = c.device_allocs - c.device_frees;
    c.pinned_allocs = g_pinned_allocs.load();
    c.pinned_frees = g_pinned_frees.load();
    c.pinned_live = c.pinned_allocs - c.pinned_frees;
    return c;
}

long long fail_allocation_after(long long after) {
    return g_allocations_before_failure.exchange(after < 0 ? -1 : after);
}

CopyCounts copy_counts() {
    return CopyCounts{g_copied[cudaMemcpyHostToDevice].load(), g_copied[cudaMemcpyDeviceToHost].load(),
                      g_copied[cudaMemcpyDeviceToDevice].load()};
}

WaitCounts wait_counts() {
    return WaitCounts{g_waits[static_cast<int>(Wait::kStream)].load(), g_waits[static_cast<int>(Wait::kEvent)].load(),
                      g_waits[static_cast<int>(Wait::kDevice)].load(),
                      g_waits[static_cast<int>(Wait::kBlockingCopy)].load()};
}

void count_wait(Wait kind) { ++g_waits[static_cast<int>(kind)]; }

size_t dynamic_shared_limit(const void* kernel) {
    KernelAttributes& a = kernel_attributes();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.dynamic_shared_limit.find(kernel);
    return it == a.dynamic_shared_limit.end() ? kDefaultDynamicSharedLimit : it->second;
}

namespace detail {

cudaError_t fail(cudaError_t err) {
    t_last_error = err;
    return err;
}

int device_count() { return kDeviceCount; }
int current_device() { return t_device; }

MemoryKind memory_kind(const void* p) {
    Allocations::Block b;
    return allocations().find(p, &b) ? b.kind : MemoryKind::Pageable;
}

bool global_block(const void* p, uintptr_t* begin, uintptr_t* end) {
    Allocations& a = allocations();
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.blocks.upper_bound(addr);
    if (it == a.blocks.begin()) return false;
    --it;
    if (addr - it->first >= it->second.size) return false;
    if (it->second.kind == MemoryKind::Pageable || (it->second.kind == MemoryKind::PinnedHost && !it->second.mapped))
        return false;
    *begin = it->first;
    *end = it->first + it->second.size;
    return true;
}

}  // namespace detail
}  // namespace velmora::host_runtime

using velmora::host_runtime::detail::legacy_operation;
using velmora::host_runtime::detail::memory_kind;
using velmora::host_runtime::detail::synchronize_device_implicitly;

// ---------------------------------------------------------------------------
// Memory

cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    synchronize_device_implicitly();
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    // Far beyond any machine this runs on, or a test's injected failure.
    if (size > (size_t(1) << 46) || injected_allocation_failure()) {
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    void* p = aligned_block(size);
    if (p == nullptr) {
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    if constexpr (velmora::host_runtime::kDeferredStreams) {
        // Fresh device memory holds no values: NaN bytes, so that a read of
        // memory that no finished work has written shows in the results.
        std::memset(p, 0xFF, size);
        allocations().add(p, size, MemoryKind::Device, false);
    }
    ++g_device_allocs;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    synchronize_device_implicitly();
    if constexpr (velmora::host_runtime::kDeferredStreams) {
        if (ptr != nullptr && !allocations().remove(ptr, MemoryKind::Device)) return fail(cudaErrorInvalidValue);
    }
    if (ptr != nullptr) ++g_device_frees;
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (!valid_kind(kind)) return fail(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    count_copy(count, kind);
    // A GPU returns from a device-to-device copy before it has run; every
    // other direction is synchronous for the host.
    const bool device_to_device =
        kind == cudaMemcpyDeviceToDevice ||
        (kind == cudaMemcpyDefault && memory_kind(dst) == MemoryKind::Device && memory_kind(src) == MemoryKind::Device);
    if (!device_to_device) velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kBlockingCopy);
    if constexpr (!velmora::host_runtime::kDeferredStreams) {
        std::memmove(dst, src, count);
        return cudaSuccess;
    }
    return legacy_operation([=] { std::memmove(dst, src, count); }, !device_to_device);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!valid_kind(kind)) return fail(cudaErrorInvalidValue);
    if (count != 0 && (dst == nullptr || src == nullptr)) return fail(cudaErrorInvalidValue);
    count_copy(count, kind);
    return velmora::host_runtime::submit(stream, [=] {
        if (count != 0) std::memmove(dst, src, count);
    });
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    if constexpr (!velmora::host_runtime::kDeferredStreams) {
        std::memset(ptr, value, count);
        return cudaSuccess;
    }
    // Asynchronous for the host on device memory, synchronous on page-locked
    // host memory, as on a GPU.
    return legacy_operation([=] { std::memset(ptr, value, count); }, memory_kind(ptr) != MemoryKind::Device);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    if (count != 0 && ptr == nullptr) return fail(cudaErrorInvalidValue);
    return velmora::host_runtime::submit(stream, [=] {
        if (count != 0) std::memset(ptr, value, count);
    });
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    if ((flags & ~unsigned(cudaHostAllocMapped)) != 0) return fail(cudaErrorInvalidValue);
    synchronize_device_implicitly();
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    void* p = size > (size_t(1) << 46) || injected_allocation_failure() ? nullptr : aligned_block(size);
    if (p == nullptr) {
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    // NaN bytes: a host read of results that no finished kernel has written
    // yet reads NaN.
    std::memset(p, 0xFF, size);
    allocations().add(p, size, MemoryKind::PinnedHost, (flags & cudaHostAllocMapped) != 0);
    ++g_pinned_allocs;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
    if (device_ptr == nullptr || host_ptr == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
    Allocations::Block b;
    if (!allocations().find(host_ptr, &b) || b.kind != MemoryKind::PinnedHost || !b.mapped) {
        return fail(cudaErrorInvalidValue);
    }
    *device_ptr = host_ptr;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
    synchronize_device_implicitly();
    if (ptr == nullptr) return cudaSuccess;
    if (!allocations().remove(ptr, MemoryKind::PinnedHost)) return fail(cudaErrorInvalidValue);
    ++g_pinned_frees;
    std::free(ptr);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Devices and kernel attributes

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = kDeviceCount;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (device < 0 || device >= kDeviceCount) return fail(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (value == nullptr || device < 0 || device >= kDeviceCount) return fail(cudaErrorInvalidValue);
    if (attr != cudaDevAttrMultiProcessorCount) return fail(cudaErrorInvalidValue);
    *value = velmora::host_runtime::kHostMultiprocessorCount;
    return cudaSuccess;
}

// Opting in to more dynamic shared memory than the default, up to the limit
// of the smallest architecture built for.
cudaError_t velmora_func_set_attribute(const void* func, cudaFuncAttribute attr, int value) {
    if (func == nullptr || attr != cudaFuncAttributeMaxDynamicSharedMemorySize) return fail(cudaErrorInvalidValue);
    if (value < 0 || static_cast<size_t>(value) > velmora::host_runtime::kOptInDynamicSharedLimit)
        return fail(cudaErrorInvalidValue);
    KernelAttributes& a = kernel_attributes();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.dynamic_shared_limit[func] = static_cast<size_t>(value);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Errors

cudaError_t cudaGetLastError() {
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

const char* cudaGetErrorString(cudaError_t err) {
    switch (err) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
        case cudaErrorAssert: return "device-side assert triggered";
        case cudaErrorHardwareStackError: return "hardware stack error";
        case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
        case cudaErrorMisalignedAddress: return "misaligned address";
        case cudaErrorInvalidAddressSpace: return "operation not supported on global/shared address space";
        case cudaErrorInvalidPc: return "invalid program counter";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        default: return "unrecognized error code";
    }
}

// ---------------------------------------------------------------------------
// Eager streams and events (host target)

#if !defined(VELMORA_TARGET_EMULATED)

namespace {

// Streams are opaque numbers, never dereferenced and never reused, so a
// destroyed or made-up handle is recognised as invalid instead of being read.
// The registry is never destroyed: threads may still use streams while the
// process exits.
struct StreamRegistry {
    std::mutex mutex;
    std::unordered_set<uintptr_t> live;
    uintptr_t next = 0x1000;
};

StreamRegistry& streams() {
    static StreamRegistry* registry = new StreamRegistry;
    return *registry;
}

bool is_valid_stream(cudaStream_t s) {
    if (velmora::host_runtime::detail::is_special_stream(s)) return true;
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(reinterpret_cast<uintptr_t>(s)) != 0;
}

// Work runs eagerly, so an event records the moment it is queued.
struct EventHandle {
    std::chrono::steady_clock::time_point when;
    bool recorded = false;
};

}  // namespace

namespace velmora::host_runtime {

int live_stream_count() {
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.live.size());
}

cudaError_t check_stream(cudaStream_t stream) {
    return is_valid_stream(stream) ? cudaSuccess : detail::fail(cudaErrorInvalidResourceHandle);
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
    const cudaError_t err = check_stream(stream);
    if (err != cudaSuccess) return err;
    work();
    return cudaSuccess;
}

namespace detail {
void synchronize_device_implicitly() {}
cudaError_t legacy_operation(std::function<void()> op, bool /*wait*/) {
    op();
    return cudaSuccess;
}
}  // namespace detail
}  // namespace velmora::host_runtime

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uintptr_t handle = r.next;
    r.next += 0x10;
    r.live.insert(handle);
    *stream = reinterpret_cast<cudaStream_t>(handle);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (velmora::host_runtime::detail::is_special_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(reinterpret_cast<uintptr_t>(stream)) == 0) return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kStream);
    return velmora::host_runtime::check_stream(stream);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return velmora::host_runtime::check_stream(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (event == nullptr || flags != 0) return fail(cudaErrorInvalidResourceHandle);
    return velmora::host_runtime::check_stream(stream);
}

cudaError_t cudaDeviceSynchronize() {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kDevice);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (event == nullptr || (flags & ~unsigned(cudaEventDisableTiming)) != 0) return fail(cudaErrorInvalidValue);
    *event = reinterpret_cast<cudaEvent_t>(new EventHandle{std::chrono::steady_clock::now()});
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (event == nullptr) return fail(cudaErrorInvalidResourceHandle);
    delete reinterpret_cast<EventHandle*>(event);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (event == nullptr || !is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    auto* e = reinterpret_cast<EventHandle*>(event);
    e->when = std::chrono::steady_clock::now();
    e->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    return event == nullptr ? fail(cudaErrorInvalidResourceHandle) : cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kEvent);
    return event == nullptr ? fail(cudaErrorInvalidResourceHandle) : cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr || start == nullptr || end == nullptr) return fail(cudaErrorInvalidResourceHandle);
    const auto* s = reinterpret_cast<EventHandle*>(start);
    const auto* e = reinterpret_cast<EventHandle*>(end);
    if (!s->recorded || !e->recorded) return fail(cudaErrorInvalidResourceHandle);
    *ms = std::chrono::duration<float, std::milli>(e->when - s->when).count();
    return cudaSuccess;
}

#endif  // !VELMORA_TARGET_EMULATED
