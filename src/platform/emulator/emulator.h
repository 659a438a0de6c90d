// Emulator of the CUDA execution model (target `emulated`).
//
// Kernel source written for nvcc compiles unchanged with g++ against this
// header: it supplies the kernel qualifiers, the built-in index variables,
// block barriers, warp shuffles and atomics, and velmora::emu::launch() queues
// a grid on a stream of the host runtime layer (it runs when the stream's
// queue runs: see emulator/stream_queues.cpp).
//
// Execution model:
//   * a grid runs on the OS thread that runs its stream's queue, its blocks
//     one after another;
//   * the threads of a block are fibers (Boost.Context) on that OS thread,
//     switched cooperatively: a fiber runs until it waits at __syncthreads, at
//     a warp shuffle or __syncwarp, or returns from the kernel;
//   * the schedule decides the order of blocks and, in every interval between
//     barriers, the order in which the block's threads run: forward (index
//     order), reverse, or a seeded shuffle (see Schedule);
//   * __syncthreads releases when every thread of the block that has not
//     exited has arrived; a warp rendezvous releases when every lane of the
//     warp named by the masks that has not exited has arrived;
//   * when no fiber can proceed the emulator reports a deadlock and aborts;
//   * __shared__ storage is a static thread_local: one copy per OS thread,
//     which is one copy per block because a block's fibers never leave the
//     OS thread and an OS thread runs one block at a time;
//   * dynamic shared memory is one buffer per launch of the requested size,
//     16-byte aligned and filled with 0xFF bytes (NaN doubles) before each
//     block, so reads of shared memory nobody wrote show up in results; a
//     launch may ask for up to 48 KiB, or for a kernel that set
//     cudaFuncAttributeMaxDynamicSharedMemorySize up to that (at most 64
//     KiB), else it records cudaErrorInvalidValue and does not run;
//   * the shared-memory race check (on unless VELMORA_EMU_RACECHECK=0): the
//     kernel sources are compiled with memory-access instrumentation that
//     reports to the emulator, which aborts with a report naming the kernel,
//     the block, the address and both threads when, within one barrier
//     interval, a shared location written by one thread is read or written
//     by another (atomics excepted; __syncwarp orders the lanes of a warp);
//   * atomics are real atomics (two host threads may run grids at once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/host_runtime.h"

// Kernel qualifiers. __shared__ gives storage shared by the block (see above).
#define __global__
#define __shared__ static thread_local
#define __constant__
#define __noinline__ __attribute__((noinline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)

inline constexpr int warpSize = 32;

namespace velmora::emu {

namespace detail {

// What device code reads of the running fiber; the emulator's fiber record
// starts with it.
struct ThreadView {
    uint3 thread_idx;
    unsigned lane;
};

// What device code reads of the running block.
struct BlockView {
    uint3 block_idx;
    uint3 block_dim;
    uint3 grid_dim;
    void* dynamic_shared;
};

// Per OS thread: the running fiber (null outside kernels), its block and the
// emulator instance running them. One variable, so that position-independent
// code (the Python module) pays for one TLS lookup where it needs any.
struct CurrentState {
    ThreadView* thread;
    BlockView block;
    void* executor;
};
extern __thread CurrentState t_current;

enum class ShuffleOp : unsigned char { Down, Up, Xor, Index };

// A kernel body owned by its launch: invoke(body) runs the kernel for the
// current fiber, destroy(body) frees it once the grid has run.
struct KernelBody {
    void* body;
    void (*invoke)(void*);
    void (*destroy)(void*);
};

}  // namespace detail

// A kernel: its address (its dynamic shared memory limit is kept by address)
// and its name for reports; either may be null.
struct KernelId {
    const void* address = nullptr;
    const char* name = nullptr;
};

namespace detail {

// Queues the grid on `stream`.
void launch_erased(KernelId kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream,
                   KernelBody body);

// A 64-bit mixing step (splitmix64), for the seeded schedules.
inline uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void block_barrier();
void warp_barrier(unsigned mask);
uint64_t warp_shuffle(ShuffleOp op, unsigned mask, uint64_t bits, int operand, int width);

template <typename T>
inline T shuffle(ShuffleOp op, unsigned mask, T var, int operand, int width) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t),
                  "warp shuffles move values of at most 8 bytes");
    uint64_t bits = 0;
    std::memcpy(&bits, &var, sizeof(T));
    bits = warp_shuffle(op, mask, bits, operand, width);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}

}  // namespace detail

// Order of blocks, and of the threads of a block in each interval between
// barriers: Forward (index order), Reverse, or Shuffle with a seed. Device-
// wide synchronisations also run unordered streams in a schedule-dependent
// order. The initial schedule comes from the environment variable
// VELMORA_EMU_SCHEDULE: "forward" (the default), "reverse", "shuffle" (seed 1)
// or "shuffle:<seed>".
enum class ScheduleKind : unsigned char { Forward, Reverse, Shuffle };
struct Schedule {
    ScheduleKind kind = ScheduleKind::Forward;
    uint64_t seed = 1;
};

// The schedule of launches issued from now on; set_schedule returns the
// previous one.
Schedule schedule();
Schedule set_schedule(Schedule s);

// Reads a value of VELMORA_EMU_SCHEDULE (null or empty: the default); false
// for anything else, which ends the process when it is the environment's.
bool parse_schedule(const char* text, Schedule* out);

// Failure injection: every launch of a kernel of that name (as written at the
// launch) fails with `error` and runs nothing. Initially the names of
// VELMORA_EMU_FAIL (comma-separated) with cudaErrorNoKernelImageForDevice, as
// on a GPU without an image of the kernel. set_failing_kernels returns the
// previous names; an empty list ends the injection.
std::vector<std::string> set_failing_kernels(std::vector<std::string> names,
                                             cudaError_t error = cudaErrorNoKernelImageForDevice);

// Whether launches issued from now on are race-checked (initially on, off
// with VELMORA_EMU_RACECHECK=0); set_race_check returns the previous setting.
bool race_check();
bool set_race_check(bool on);

// The memory-transaction model (traffic.cpp): while it is on (initially with
// VELMORA_EMU_TRAFFIC=1), the global loads and stores of every grid are
// grouped per warp and instruction and counted in 32-byte sectors against
// the bytes they use, per kernel name. A model, not a measurement: no
// caches, and g++'s code rather than nvcc's. set_traffic_model returns the
// previous setting.
struct KernelTraffic {
    std::string kernel;
    uint64_t launches = 0;
    uint64_t requests = 0;    // warp-level load or store requests
    uint64_t sectors = 0;     // 32-byte sectors they touch
    uint64_t bytes_used = 0;  // distinct bytes they read or write
};
bool set_traffic_model(bool on);
std::vector<KernelTraffic> traffic_report();
void reset_traffic();

// Queues a grid on `stream` that runs body() once per thread. An invalid
// shape records cudaErrorInvalidConfiguration, too much dynamic shared memory
// cudaErrorInvalidValue, an invalid stream or one of another device
// cudaErrorInvalidResourceHandle; none of them runs anything.
template <class F>
void launch(KernelId kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, F&& body) {
    using Body = std::decay_t<F>;
    detail::launch_erased(kernel, grid, block, dynamic_shared_bytes, stream,
                          detail::KernelBody{new Body(std::forward<F>(body)),
                                             [](void* b) { (*static_cast<Body*>(b))(); },
                                             [](void* b) { delete static_cast<Body*>(b); }});
}

template <class F>
void launch(dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, F&& body) {
    launch(KernelId{}, grid, block, dynamic_shared_bytes, stream, std::forward<F>(body));
}

// Dynamic shared memory of the running block (null when the launch asked for none).
inline void* dynamic_shared_base() { return detail::t_current.block.dynamic_shared; }

}  // namespace velmora::emu

// Built-in index variables (read-only, per fiber).
#define threadIdx (static_cast<const uint3&>(::velmora::emu::detail::t_current.thread->thread_idx))
#define blockIdx (static_cast<const uint3&>(::velmora::emu::detail::t_current.block.block_idx))
#define blockDim (static_cast<const uint3&>(::velmora::emu::detail::t_current.block.block_dim))
#define gridDim (static_cast<const uint3&>(::velmora::emu::detail::t_current.block.grid_dim))

inline void __syncthreads() { ::velmora::emu::detail::block_barrier(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::velmora::emu::detail::warp_barrier(mask); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Warp shuffles. A source lane outside the caller's width segment, one that
// does not exist or one that is not taking part returns the caller's value.
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::velmora::emu::detail::shuffle(::velmora::emu::detail::ShuffleOp::Down, mask, var,
                                           delta > 32u ? 32 : static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::velmora::emu::detail::shuffle(::velmora::emu::detail::ShuffleOp::Up, mask, var,
                                           delta > 32u ? 32 : static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    return ::velmora::emu::detail::shuffle(::velmora::emu::detail::ShuffleOp::Xor, mask, var, lane_mask, width);
}
template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    return ::velmora::emu::detail::shuffle(::velmora::emu::detail::ShuffleOp::Index, mask, var, src_lane, width);
}

// Atomics on global and shared memory: relaxed read-modify-writes, returning
// the old value, as on the device.
namespace velmora::emu::detail {
template <typename T>
inline T atomic_add(T* address, T val) {
    return std::atomic_ref<T>(*address).fetch_add(val, std::memory_order_relaxed);
}
template <typename T>
inline T atomic_exch(T* address, T val) {
    return std::atomic_ref<T>(*address).exchange(val, std::memory_order_relaxed);
}
template <typename T>
inline T atomic_cas(T* address, T compare, T val) {
    std::atomic_ref<T>(*address).compare_exchange_strong(compare, val, std::memory_order_relaxed);
    return compare;  // the old value, whether or not it matched
}
template <typename T>
inline T atomic_max(T* address, T val) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load(std::memory_order_relaxed);
    while (old < val && !ref.compare_exchange_weak(old, val, std::memory_order_relaxed)) {
    }
    return old;
}
template <typename T>
inline T atomic_min(T* address, T val) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load(std::memory_order_relaxed);
    while (val < old && !ref.compare_exchange_weak(old, val, std::memory_order_relaxed)) {
    }
    return old;
}
}  // namespace velmora::emu::detail

inline int atomicAdd(int* address, int val) { return ::velmora::emu::detail::atomic_add(address, val); }
inline unsigned atomicAdd(unsigned* address, unsigned val) { return ::velmora::emu::detail::atomic_add(address, val); }
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long val) {
    return ::velmora::emu::detail::atomic_add(address, val);
}
inline float atomicAdd(float* address, float val) { return ::velmora::emu::detail::atomic_add(address, val); }
inline double atomicAdd(double* address, double val) { return ::velmora::emu::detail::atomic_add(address, val); }

inline int atomicMax(int* address, int val) { return ::velmora::emu::detail::atomic_max(address, val); }
inline unsigned atomicMax(unsigned* address, unsigned val) { return ::velmora::emu::detail::atomic_max(address, val); }
inline int atomicMin(int* address, int val) { return ::velmora::emu::detail::atomic_min(address, val); }
inline unsigned atomicMin(unsigned* address, unsigned val) { return ::velmora::emu::detail::atomic_min(address, val); }

inline int atomicExch(int* address, int val) { return ::velmora::emu::detail::atomic_exch(address, val); }
inline unsigned atomicExch(unsigned* address, unsigned val) {
    return ::velmora::emu::detail::atomic_exch(address, val);
}
inline unsigned long long atomicExch(unsigned long long* address, unsigned long long val) {
    return ::velmora::emu::detail::atomic_exch(address, val);
}
inline float atomicExch(float* address, float val) { return ::velmora::emu::detail::atomic_exch(address, val); }

inline int atomicCAS(int* address, int compare, int val) {
    return ::velmora::emu::detail::atomic_cas(address, compare, val);
}
inline unsigned atomicCAS(unsigned* address, unsigned compare, unsigned val) {
    return ::velmora::emu::detail::atomic_cas(address, compare, val);
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long val) {
    return ::velmora::emu::detail::atomic_cas(address, compare, val);
}
