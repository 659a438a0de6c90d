// Between the memory-access instrumentation of the kernel sources
// (race_check.cpp) and the emulator's shared-memory race check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::emu::detail {

// Where the shared memory of a race-checked grid lies while it runs: its
// dynamic shared buffer and the running OS thread's block of thread-local
// storage (which holds the static __shared__ variables), except t_current
// in it (read by the index variables); and the range of its executor's
// fiber stacks. Written by the thread that runs the grid before its fibers
// start; relaxed atomics, because other threads read them too (and may see
// them half written): an access counts for a slot only when it comes from a
// stack in the slot's stack range, that is from a fiber of that grid, on the
// thread that wrote the slot.
struct SharedRanges {
    std::atomic<void*> owner{nullptr};  // the executor running the grid
    std::atomic<uintptr_t> dynamic_begin{0}, dynamic_end{0};
    std::atomic<uintptr_t> tls_begin{0}, tls_end{0};
    std::atomic<uintptr_t> own_begin{0}, own_end{0};
    std::atomic<uintptr_t> stacks_begin{0}, stacks_size{0};

    bool covers(uintptr_t a, size_t size) const {
        constexpr auto r = std::memory_order_relaxed;
        if (a < dynamic_end.load(r) && a + size > dynamic_begin.load(r)) return true;
        return a < tls_end.load(r) && a + size > tls_begin.load(r) &&
               !(a >= own_begin.load(r) && a + size <= own_end.load(r));
    }
    bool holds_stack(uintptr_t sp) const {
        constexpr auto r = std::memory_order_relaxed;
        return sp - stacks_begin.load(r) < stacks_size.load(r);
    }
};

// One slot per race-checked grid running at the time (one per OS thread at
// most); a grid that finds none free is counted in g_unslotted_grids, and
// while there is one every access takes the slow path.
inline constexpr int kRangeSlots = 8;
extern SharedRanges g_shared_ranges[kRangeSlots];
extern std::atomic<int> g_slots_in_use;      // 1 + the highest slot taken, 0 when none
extern std::atomic<int> g_race_checked_grids;  // running, over all OS threads
extern std::atomic<int> g_unslotted_grids;

// An access inside the ranges of slot k by one of the fibers of its grid
// (running on the calling thread); checked against the block's other
// threads.
void record_slot_access(int k, const void* address, size_t size, bool write);

// The same for an access that may touch the shared memory of a grid on the
// calling OS thread, when some grid has no slot (found through TLS).
void record_shared_access(const void* address, size_t size, bool write);

}  // namespace velmora::emu::detail
