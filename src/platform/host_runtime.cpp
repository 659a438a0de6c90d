#include "platform/host_runtime.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

thread_local cudaError_t t_last_error = cudaSuccess;

// Device allocations are aligned like the platform's (256 bytes) so that
// vectorised loops and the emulator see the same alignment guarantees.
constexpr size_t kAlignment = 256;

cudaError_t fail(cudaError_t err) {
    t_last_error = err;
    return err;
}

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

struct EventHandle {
    std::chrono::steady_clock::time_point when;
};

bool is_special_stream(cudaStream_t s) {
    return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread;
}

bool is_valid_stream(cudaStream_t s) {
    if (is_special_stream(s)) return true;
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(reinterpret_cast<uintptr_t>(s)) != 0;
}

}  // namespace

namespace velmora::host_runtime {
void record_error(cudaError_t err) { t_last_error = err; }
int live_stream_count() {
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.live.size());
}
}  // namespace velmora::host_runtime

cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    if (size > (size_t(1) << 46)) {  // far beyond any machine this runs on
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (p == nullptr) {
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    std::memset(ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    return cudaMemset(ptr, value, count);
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int /*flags*/) {
    return cudaMalloc(ptr, size);
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
    if (device_ptr == nullptr || host_ptr == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
    *device_ptr = host_ptr;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) { return cudaFree(ptr); }

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int /*flags*/) {
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uintptr_t handle = r.next;
    r.next += 0x10;
    r.live.insert(handle);
    *stream = reinterpret_cast<cudaStream_t>(handle);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (is_special_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    StreamRegistry& r = streams();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(reinterpret_cast<uintptr_t>(stream)) == 0) return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return is_valid_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

// Work runs eagerly, so an event records the moment it is queued.
cudaError_t cudaEventCreate(cudaEvent_t* event) {
    if (event == nullptr) return fail(cudaErrorInvalidValue);
    *event = reinterpret_cast<cudaEvent_t>(new EventHandle{std::chrono::steady_clock::now()});
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    delete reinterpret_cast<EventHandle*>(event);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (event == nullptr || !is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    reinterpret_cast<EventHandle*>(event)->when = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return event == nullptr ? fail(cudaErrorInvalidResourceHandle) : cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr || start == nullptr || end == nullptr) return fail(cudaErrorInvalidResourceHandle);
    auto d = reinterpret_cast<EventHandle*>(end)->when - reinterpret_cast<EventHandle*>(start)->when;
    *ms = std::chrono::duration<float, std::milli>(d).count();
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

// One device, number 0.
cudaError_t cudaSetDevice(int device) {
    if (device != 0) return fail(cudaErrorInvalidDevice);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (value == nullptr || device != 0) return fail(cudaErrorInvalidValue);
    if (attr != cudaDevAttrMultiProcessorCount) return fail(cudaErrorInvalidValue);
    *value = velmora::host_runtime::kHostMultiprocessorCount;
    return cudaSuccess;
}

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
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        default: return "unrecognized error code";
    }
}
