// Device helpers shared by the kernels of src/cuda: grid-stride indices, warp
// and block sums, and the grid size of the partials-scheme reductions.
// Internal to the kernel sources; compiled by nvcc (cuda) and by g++ with the
// emulator (emulated).
#pragma once

#include <cmath>

#include "platform/platform.h"

// Unrolls the loop that follows by 4 (nvcc, and g++ for the emulated build).
#if defined(__CUDACC__)
#define VELMORA_UNROLL4 _Pragma("unroll 4")
#else
#define VELMORA_UNROLL4 _Pragma("GCC unroll 4")
#endif

namespace velmora::kernels {

constexpr unsigned int kThreads = 256;
constexpr unsigned int kFullWarp = 0xffffffffu;
// A partials buffer holds 256 slots per group, one per block, so the grids
// of the partials-scheme reductions stop at 256 blocks.
constexpr unsigned int kPartialSlots = 256;

// ceil(count / 256) blocks of kThreads, capped at kPartialSlots. Counted in
// 64 bit, so counts near 2^32 do not wrap; callers handle count <= 0.
inline unsigned int partial_blocks(long long count) {
    const long long blocks = (count + (kThreads - 1)) / kThreads;
    return static_cast<unsigned int>(blocks < kPartialSlots ? blocks : kPartialSlots);
}

__device__ __forceinline__ long long grid_start() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ long long grid_stride() { return static_cast<long long>(blockDim.x) * gridDim.x; }

__device__ __forceinline__ double warp_sum(double s) {
    for (int offset = 16; offset > 0; offset >>= 1) s += __shfl_down_sync(kFullWarp, s, offset);
    return s;
}

// Sum of the block's values, valid in thread 0: shuffles within each warp, one
// slot per warp in `slots` (the block's 32 shared doubles), then warp 0 adds
// the slots. Ends with a barrier, so the next reduction may reuse the slots
// once warp 0 has read them. Every thread of the block must call it.
__device__ __forceinline__ double block_sum(double s, double* slots) {
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int warp = threadIdx.x / 32;
    s = warp_sum(s);
    if (lane == 0) slots[warp] = s;
    __syncthreads();
    if (warp == 0) {
        s = lane < (blockDim.x + 31) / 32 ? slots[lane] : 0.0;
        s = warp_sum(s);
    }
    __syncthreads();
    return s;
}


// ---- Log-sum-exp in pieces: a (max, sum) pair stands for max + log(sum),
// the sum shifted by the max. Pairs of pieces of a line (a lane's terms, a
// chunk of rows) merge into the pair of their union; every split of a line
// merges its pieces in a fixed order, so its result does not depend on the
// schedule.
struct LsePair {
    double max;
    double sum;
};

__device__ __forceinline__ LsePair lse_empty() { return LsePair{-INFINITY, 0.0}; }

// Adds the term exp(t) in one pass: the sum is rescaled when the maximum
// grows. A -inf term adds nothing; a NaN term makes the sum NaN.
__device__ __forceinline__ void lse_push(LsePair& p, double t) {
    if (t > p.max) {
        p.sum = (p.max == -INFINITY ? 0.0 : p.sum * exp(p.max - t)) + 1.0;
        p.max = t;
    } else if (t != -INFINITY) {
        p.sum += exp(t - p.max);
    }
}

// The pair of the union; a piece without terms (max -inf) adds nothing, and
// the piece that holds the maximum keeps its sum exactly.
__device__ __forceinline__ LsePair lse_merge(LsePair a, LsePair b) {
    const double mx = fmax(a.max, b.max);
    if (mx == -INFINITY) return LsePair{mx, a.sum + b.sum};
    const double sa = a.max == -INFINITY ? 0.0 : a.sum * exp(a.max - mx);
    const double sb = b.max == -INFINITY ? 0.0 : b.sum * exp(b.max - mx);
    return LsePair{mx, sa + sb};
}

// The warp's pairs merged by a shuffle tree; valid in lane 0. Every lane of
// the warp must call it.
__device__ __forceinline__ LsePair warp_lse(LsePair p) {
    for (int offset = 16; offset > 0; offset >>= 1) {
        const LsePair q{__shfl_down_sync(kFullWarp, p.max, offset), __shfl_down_sync(kFullWarp, p.sum, offset)};
        p = lse_merge(p, q);
    }
    return p;
}

// ---- Quotients by reg with its reciprocal hoisted out of the loops.

// Whether x / reg may be formed from inv = 1 / reg (as the host launchers
// decide it, see quotient_by_reciprocal_ok in host/vec_math.h).
inline bool reciprocal_in_range(double reg) { return reg > 0x1p-900 && reg < 0x1p900; }

// The correctly rounded x / reg, the bits of the division: q = x * inv and
// one correction by the exact remainder (Markstein), a multiply and two fmas
// where a division takes a sequence several times as long. Infinite and NaN
// quotients pass through; without the reciprocal (reg out of range) it
// divides.
__device__ __forceinline__ double exact_quotient(double x, double reg, double inv, bool by_reciprocal) {
    if (!by_reciprocal) return x / reg;
    const double q = x * inv;
    const double corrected = fma(fma(-q, reg, x), inv, q);
    return corrected == corrected ? corrected : q;
}

// x / reg to within an ulp, for terms of a sum: one multiply.
__device__ __forceinline__ double fast_quotient(double x, double reg, double inv, bool by_reciprocal) {
    return by_reciprocal ? x * inv : x / reg;
}

}  // namespace velmora::kernels
