/*
 * Lends device scratch memory through a per-thread current scope. A lease takes the innermost
 * scope's buffer, growing it when too small, or allocates its own when there is no scope. Leases
 * of one scope share one buffer, so their uses must not overlap.
 */
#include "device_scratch.h"

#include <utility>

#include "platform/check.h"
#include "platform/platform.h"

namespace velmora {

namespace {

thread_local ScratchScope* t_scope = nullptr;

void* allocate(size_t bytes) {
    void* p = nullptr;
    CUDA_CHECK(device_malloc(&p, bytes > 0 ? bytes : 1));
    return p;
}

}  // namespace

ScratchScope::ScratchScope(size_t bytes) : previous_(t_scope) {
    if (bytes > 0) {
        data_ = allocate(bytes);
        bytes_ = bytes;
    }
    // Set last: if the allocation throws, the thread keeps its previous scope.
    t_scope = this;
}

ScratchScope::~ScratchScope() {
    t_scope = previous_;
    if (data_ != nullptr) CUDA_CHECK_NOTHROW(device_free(data_));
}

ScratchLease::ScratchLease(size_t bytes) {
    ScratchScope* scope = t_scope;
    if (scope == nullptr) {
        data_ = allocate(bytes);
        owned_ = true;
        return;
    }
    if (scope->data_ == nullptr || scope->bytes_ < bytes) {
        // Work queued before may still use the old buffer: the release waits for it.
        if (scope->data_ != nullptr) {
            // Cleared before the release, so a throw cannot leave the scope holding a freed
            // pointer.
            void* old = std::exchange(scope->data_, nullptr);
            scope->bytes_ = 0;
            CUDA_CHECK(device_free(old));
        }
        scope->data_ = allocate(bytes);
        scope->bytes_ = bytes > 0 ? bytes : 1;
    }
    data_ = scope->data_;
}

ScratchLease::~ScratchLease() {
    if (owned_) CUDA_CHECK_NOTHROW(device_free(data_));
}

}  // namespace velmora
