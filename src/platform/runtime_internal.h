// Internal interface of the host runtime layer, between the parts every
// target shares (host_runtime.cpp: memory, devices, errors) and the stream
// model of the target (eager streams in host_runtime.cpp for `host`,
// deferred streams in emulator/stream_queues.cpp for `emulated`).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/host_runtime.h"

namespace velmora::host_runtime::detail {

// Records `err` as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t err);

int device_count();
// The calling thread's current device.
int current_device();

inline bool is_special_stream(cudaStream_t s) {
    return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread;
}

// What a pointer is, by the allocation that holds it.
enum class MemoryKind { Device, PinnedHost, Pageable };
MemoryKind memory_kind(const void* p);

// Whether kernels reach `p` through global memory (device memory, or mapped
// page-locked memory), and the allocation's range [begin, end) if so.
bool global_block(const void* p, uintptr_t* begin, uintptr_t* end);

// --- provided by the stream model of the target ---

// Calls that synchronise the current device on a GPU (allocation and release
// of device and page-locked memory).
void synchronize_device_implicitly();

// An operation on the legacy default stream of the current device: it runs
// after the work issued before it on every blocking stream of the device.
// With `wait` the call returns once it has run (a synchronous copy);
// otherwise it may return before (a device-to-device copy or a memset of
// device memory, which a GPU does not wait for either).
cudaError_t legacy_operation(std::function<void()> op, bool wait);

}  // namespace velmora::host_runtime::detail
