// Where the core's device memory comes from: cudaMalloc, unless the module
// installs another allocator. The PyTorch module on cuda installs PyTorch's
// caching allocator, so that blocks PyTorch holds in its cache serve the core
// too instead of counting as used. Each extension module links its own copy
// of the core, so an allocator installed by one module serves that module
// only. Every block goes back to the allocator that gave it, whatever is
// installed by then. Included by platform/platform.h, after the runtime.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace velmora {

struct DeviceAllocator {
    void* (*allocate)(size_t bytes);  // null when it has no memory to give
    void (*release)(void* block);
};

namespace detail {

struct DeviceAllocatorState {
    std::mutex mutex;
    const DeviceAllocator* current = nullptr;
    std::unordered_map<void*, const DeviceAllocator*> owners;  // blocks of installed allocators
};

inline DeviceAllocatorState& device_allocator_state() {
    static DeviceAllocatorState* state = new DeviceAllocatorState;  // outlives exit-time frees
    return *state;
}

}  // namespace detail

// Installs `allocator` (which must outlive its blocks) for the allocations
// that follow; null: cudaMalloc again. Returns the previous one.
inline const DeviceAllocator* set_device_allocator(const DeviceAllocator* allocator) {
    detail::DeviceAllocatorState& s = detail::device_allocator_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DeviceAllocator* previous = s.current;
    s.current = allocator;
    return previous;
}

// cudaMalloc and cudaFree through the installed allocator.
inline cudaError_t device_malloc(void** block, size_t bytes) {
    detail::DeviceAllocatorState& s = detail::device_allocator_state();
    const DeviceAllocator* allocator = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        allocator = s.current;
    }
    if (allocator == nullptr) return cudaMalloc(block, bytes);
    void* p = allocator->allocate(bytes > 0 ? bytes : 1);
    *block = p;
    if (p == nullptr) return cudaErrorMemoryAllocation;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.owners.emplace(p, allocator);
    return cudaSuccess;
}

inline cudaError_t device_free(void* block) {
    if (block == nullptr) return cudaSuccess;
    detail::DeviceAllocatorState& s = detail::device_allocator_state();
    const DeviceAllocator* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.owners.find(block);
        if (it != s.owners.end()) {
            owner = it->second;
            s.owners.erase(it);
        }
    }
    if (owner == nullptr) return cudaFree(block);
    owner->release(block);
    return cudaSuccess;
}

}  // namespace velmora
