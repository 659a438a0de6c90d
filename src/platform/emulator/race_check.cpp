// Memory-access instrumentation of the kernel sources, received for the
// emulator's shared-memory race check.
//
// The emulated build compiles the kernel sources (src/cuda, and the emulator
// tests' kernels) with GCC's thread-sanitizer instrumentation
// (-fsanitize=thread, without function entry/exit hooks) but links no
// sanitizer runtime: the entry points that the instrumented code calls are
// defined here. Plain loads and stores report their address and size to the
// emulator, which checks those of running kernels against shared memory;
// atomic operations are performed here (sequentially consistent, stronger
// than any order asked for) and take no part in the race check, like atomics
// on a GPU. Everything outside a race-checked grid returns after one load of
// a global counter; accesses away from the shared memory of the grids being
// checked leave after a few more comparisons.
//
// The entry points are hidden, so each module (the Python extension, a test
// executable, the launcher cross-check library) binds its instrumented code
// to its own copy of the emulator.
#include <cstddef>
#include <cstdint>

#include "platform/emulator/race_check.h"
#include "platform/emulator/traffic.h"

namespace {

namespace emu = velmora::emu::detail;

// Most accesses of a kernel go to global memory or read the index variables:
// they leave after a few loads and comparisons, without a TLS lookup (which
// costs a call in position-independent code).
inline void access(const volatile void* address, size_t size, bool write, const void* pc) {
    constexpr auto r = std::memory_order_relaxed;
    if (emu::g_traffic_on.load(r)) emu::traffic_access(pc, const_cast<const void*>(address), size);
    if (emu::g_race_checked_grids.load(r) == 0) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const int slots = emu::g_slots_in_use.load(r);
    for (int k = 0; k < slots; ++k) {
        const emu::SharedRanges& ranges = emu::g_shared_ranges[k];
        if (ranges.covers(a, size) && ranges.holds_stack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
            emu::record_slot_access(k, const_cast<const void*>(address), size, write);
            return;
        }
    }
    if (emu::g_unslotted_grids.load(r) != 0) emu::record_shared_access(const_cast<const void*>(address), size, write);
}

constexpr int kOrder = __ATOMIC_SEQ_CST;

}  // namespace

// The instruction that made the access: the hook's return address.
#define VELMORA_PC __builtin_return_address(0)

#define VELMORA_HOOK extern "C" __attribute__((visibility("hidden"), used))

VELMORA_HOOK void __tsan_init() {}
VELMORA_HOOK void __tsan_func_entry(void*) {}
VELMORA_HOOK void __tsan_func_exit() {}
VELMORA_HOOK void __tsan_vptr_update(void**, void*) {}
VELMORA_HOOK void __tsan_vptr_read(void**) {}

#define VELMORA_ACCESS_HOOKS(N)                                                                                  \
    VELMORA_HOOK void __tsan_read##N(void* a) { access(a, N, false, VELMORA_PC); }                               \
    VELMORA_HOOK void __tsan_write##N(void* a) { access(a, N, true, VELMORA_PC); }                               \
    VELMORA_HOOK void __tsan_unaligned_read##N(void* a) { access(a, N, false, VELMORA_PC); }                     \
    VELMORA_HOOK void __tsan_unaligned_write##N(void* a) { access(a, N, true, VELMORA_PC); }                     \
    VELMORA_HOOK void __tsan_volatile_read##N(void* a) { access(a, N, false, VELMORA_PC); }                      \
    VELMORA_HOOK void __tsan_volatile_write##N(void* a) { access(a, N, true, VELMORA_PC); }                      \
    VELMORA_HOOK void __tsan_unaligned_volatile_read##N(void* a) { access(a, N, false, VELMORA_PC); }            \
    VELMORA_HOOK void __tsan_unaligned_volatile_write##N(void* a) { access(a, N, true, VELMORA_PC); }

VELMORA_ACCESS_HOOKS(1)
VELMORA_ACCESS_HOOKS(2)
VELMORA_ACCESS_HOOKS(4)
VELMORA_ACCESS_HOOKS(8)
VELMORA_ACCESS_HOOKS(16)

VELMORA_HOOK void __tsan_read_range(void* a, size_t size) { access(a, size, false, VELMORA_PC); }
VELMORA_HOOK void __tsan_write_range(void* a, size_t size) { access(a, size, true, VELMORA_PC); }

// Atomics: the operation itself, on integers of 1, 2, 4 and 8 bytes.
#define VELMORA_ATOMIC_HOOKS(BITS, T)                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_load(const volatile T* a, int) { return __atomic_load_n(a, kOrder); }  \
    VELMORA_HOOK void __tsan_atomic##BITS##_store(volatile T* a, T v, int) { __atomic_store_n(a, v, kOrder); }   \
    VELMORA_HOOK T __tsan_atomic##BITS##_exchange(volatile T* a, T v, int) {                                    \
        return __atomic_exchange_n(a, v, kOrder);                                                               \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_add(volatile T* a, T v, int) {                                   \
        return __atomic_fetch_add(a, v, kOrder);                                                                \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_sub(volatile T* a, T v, int) {                                   \
        return __atomic_fetch_sub(a, v, kOrder);                                                                \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_and(volatile T* a, T v, int) {                                   \
        return __atomic_fetch_and(a, v, kOrder);                                                                \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_or(volatile T* a, T v, int) {                                    \
        return __atomic_fetch_or(a, v, kOrder);                                                                 \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_xor(volatile T* a, T v, int) {                                   \
        return __atomic_fetch_xor(a, v, kOrder);                                                                \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_fetch_nand(volatile T* a, T v, int) {                                  \
        return __atomic_fetch_nand(a, v, kOrder);                                                               \
    }                                                                                                           \
    VELMORA_HOOK bool __tsan_atomic##BITS##_compare_exchange_strong(volatile T* a, T* expected, T v, int, int) { \
        return __atomic_compare_exchange_n(a, expected, v, false, kOrder, kOrder);                              \
    }                                                                                                           \
    VELMORA_HOOK bool __tsan_atomic##BITS##_compare_exchange_weak(volatile T* a, T* expected, T v, int, int) {  \
        return __atomic_compare_exchange_n(a, expected, v, false, kOrder, kOrder);                              \
    }                                                                                                           \
    VELMORA_HOOK T __tsan_atomic##BITS##_compare_exchange_val(volatile T* a, T expected, T v, int, int) {       \
        __atomic_compare_exchange_n(a, &expected, v, false, kOrder, kOrder);                                    \
        return expected;                                                                                        \
    }

VELMORA_ATOMIC_HOOKS(8, uint8_t)
VELMORA_ATOMIC_HOOKS(16, uint16_t)
VELMORA_ATOMIC_HOOKS(32, uint32_t)
VELMORA_ATOMIC_HOOKS(64, uint64_t)

VELMORA_HOOK void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(kOrder); }
VELMORA_HOOK void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(kOrder); }
