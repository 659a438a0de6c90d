// Device scratch for the temporary storage of library algorithms (top-K,
// sort, scan). A solve opens a ScratchScope on its thread, sized once for
// its largest call; the launchers on that thread then borrow its buffer
// instead of allocating and freeing their own at every call (cudaFree waits
// for the whole device). A call that needs more than the scope holds grows
// it. Without a scope a lease allocates its own buffer and frees it.
// Implemented in src/core/device_scratch.cpp.
#pragma once

#include <cstddef>

namespace velmora {

class ScratchScope {
public:
    explicit ScratchScope(size_t bytes);
    ~ScratchScope();
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

private:
    friend class ScratchLease;
    void* data_ = nullptr;
    size_t bytes_ = 0;
    ScratchScope* previous_ = nullptr;
};

// At least `bytes` of device memory (never a null pointer, which a library
// call would take for a size query), for the lease's lifetime.
class ScratchLease {
public:
    explicit ScratchLease(size_t bytes);
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    void* get() const { return data_; }

private:
    void* data_ = nullptr;
    bool owned_ = false;
};

}  // namespace velmora
