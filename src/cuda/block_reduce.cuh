// Device helpers shared by the kernels of src/cuda: grid-stride indices, warp
// and block sums, and the grid size of the partials-scheme reductions.
// Internal to the kernel sources; compiled by nvcc (cuda) and by g++ with the
// emulator (emulated).
#pragma once

#include "platform/platform.h"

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

}  // namespace velmora::kernels
