// CUDA kernels and launchers of the SPLR solver on costs computed from point
// clouds (declared in splr_online_kernel.h). Compiled by nvcc for the cuda
// target and by g++ with the emulator for the emulated target.
//
// The evaluation and the line-search trial are those of the matrix launchers
// with the plan pass's entries formed from the points (OnlineEntry of
// plan_pass.cuh): the same row and column passes, the same chunk sums, the
// same objective and gradient pass (splr_launch.cuh), so that on a matrix
// holding the same cost bits every result is the same to the bit.
//
// A new sparse pattern is found without the n x mk entries in memory, on the
// entries' order keys (the unsigned images of radix_order_key, which order as
// the top-K selection orders its keys):
//  1. histogram passes: the first counts the keys' top 12 bits; while the
//     bin that holds the Ks-th largest key and the bins above it hold more
//     entries than the gather may take (Ks + Hsize), the next pass counts
//     the next 12 bits of the keys in that bin. Counts are integers added
//     by atomics, so they do not depend on the schedule.
//  2. a bin narrowed to a single key value that is still too full (many
//     equal entries) is cut by rows: per-row counts of that value find the
//     row r where the Ks-th largest falls; the gather takes that value only
//     in rows up to r (the smaller indices win the ties, as in the matrix
//     selection).
//  3. the gather writes (value, index i * mk + j) of the entries at or above
//     the bound into a buffer of exactly the counted size, in the arbitrary
//     order of an atomic counter; a sort by index restores a fixed order, and
//     the top-K selection over the gathered values (ties by position, so by
//     index) gives the set the matrix selection gives.
// Then the pattern is assembled and converted to CSR as for a matrix.
#include "splr_online_kernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_reduce.cuh"
#include "common/ot_math.h"
#include "device_scratch.h"
#include "plan_pass.cuh"
#include "platform/algorithms/sort.h"
#include "platform/algorithms/topk.h"
#include "platform/check.h"
#include "splr_launch.cuh"
#include "workspace.cuh"

namespace {

using velmora::kernels::kFullWarp;
using velmora::kernels::kThreads;
using velmora::kernels::OnlineEntry;
using velmora::kernels::PointCost;

// Bits of the order key a histogram pass counts, and its bins.
constexpr int kDigitBits = 12;
constexpr int kBins = 1 << kDigitBits;

unsigned int capped_blocks(long long items) {
    const long long blocks = (items + kThreads - 1) / kThreads;
    const long long cap = velmora::kernels::resident_block_target();
    return static_cast<unsigned int>(blocks < cap ? blocks : cap);
}

// Number of low bits that hold every value up to `largest`.
int bits_for(unsigned long long largest) {
    int bits = 1;
    while (bits < 63 && (largest >> bits) != 0) ++bits;
    return bits;
}

size_t aligned(size_t bytes) { return (bytes + 255) / 256 * 256; }

// radix_order_key (platform/algorithms/topk.h) in device code.
__device__ __forceinline__ unsigned long long order_key(double v) {
    unsigned long long bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (1ULL << 63);
}

// The work item `item` of the plan's row layout (a row, or a chunk of one,
// plan_split): row i and its kept columns [begin, end), end <= mk.
struct KeptRange {
    long long i, begin, end;
};

__device__ __forceinline__ KeptRange kept_range(long long item, int chunks, long long length, int mk) {
    const long long i = item / chunks, c = item - i * chunks;
    const long long begin = c * length;
    const long long end = begin + length < mk ? begin + length : mk;
    return KeptRange{i, begin, end};
}

// The warp of the calling thread, the warps of the grid and the lane.
struct WarpPlace {
    long long warp, warps;
    unsigned int lane;
};

__device__ __forceinline__ WarpPlace warp_place() {
    return WarpPlace{(static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / 32,
                     static_cast<long long>(gridDim.x) * blockDim.x / 32, threadIdx.x % 32};
}

}  // namespace

VELMORA_DEFINE_WORKSPACE()

// The plan pass at one iterate on the clouds (plan_pass.cuh): rows, columns,
// and the chunk sums' combination when a side was split.
__global__ void T_online_rows_kernel(OnlineEntry entry, int n, int m, int row_chunks, int slot, double* Trowsums) {
    velmora::kernels::plan_row_pass_of(entry, n, m, 0, false, row_chunks, Trowsums, workspace_slot(slot), nullptr);
}

__global__ void T_online_columns_kernel(OnlineEntry entry, int n, int m, int column_chunks, long long column_offset,
                                        int slot, double* Tcolsums) {
    velmora::kernels::plan_column_pass_of(entry, n, m, column_chunks, Tcolsums, workspace_slot(slot) + column_offset);
}

__global__ void T_online_sums_combine_kernel(int n, int m, int row_chunks, int column_chunks, long long column_offset,
                                             int slot, double* Trowsums, double* Tcolsums) {
    const double* ws = workspace_slot(slot);
    velmora::kernels::plan_sums_combine(ws, ws + column_offset, n, m, row_chunks, column_chunks, Trowsums, Tcolsums);
}

// Counts of the next `digit` bits of the order keys of the kept entries
// whose top `known` bits are `prefix`, into histogram (atomically added
// block counts). The plan's row layout, a warp per item, kPlanThreads a
// block.
__global__ void online_key_histogram_kernel(OnlineEntry entry, int n, int m, int mk, int chunks, int known,
                                            unsigned long long prefix, int digit, unsigned long long* histogram) {
    __shared__ unsigned long long counts[kBins];
    for (int b = static_cast<int>(threadIdx.x); b < kBins; b += static_cast<int>(blockDim.x)) counts[b] = 0;
    __syncthreads();
    const WarpPlace place = warp_place();
    const long long length = velmora::kernels::split_length(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    const int low = 64 - known - digit;
    const unsigned long long mask = (1ULL << digit) - 1;
    for (long long item = place.warp; item < items; item += place.warps) {
        const KeptRange r = kept_range(item, chunks, length, mk);
        for (long long j = r.begin + place.lane; j < r.end; j += 32) {
            const unsigned long long key = order_key(entry(r.i, j));
            if (known > 0 && (key >> (64 - known)) != prefix) continue;
            atomicAdd(&counts[(key >> low) & mask], 1ULL);
        }
    }
    __syncthreads();
    for (int b = static_cast<int>(threadIdx.x); b < kBins; b += static_cast<int>(blockDim.x))
        if (counts[b] != 0) atomicAdd(&histogram[b], counts[b]);
}

// Per row, the number of kept entries whose order key is `key` (row_counts
// zeroed before; a split row's chunks add theirs).
__global__ void online_key_rows_kernel(OnlineEntry entry, int n, int m, int mk, int chunks, unsigned long long key,
                                       unsigned long long* row_counts) {
    const WarpPlace place = warp_place();
    const long long length = velmora::kernels::split_length(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    for (long long item = place.warp; item < items; item += place.warps) {
        const KeptRange r = kept_range(item, chunks, length, mk);
        unsigned long long count = 0;
        for (long long j = r.begin + place.lane; j < r.end; j += 32)
            if (order_key(entry(r.i, j)) == key) ++count;
        for (int offset = 16; offset > 0; offset >>= 1) count += __shfl_down_sync(kFullWarp, count, offset);
        if (place.lane == 0 && count != 0) atomicAdd(&row_counts[r.i], count);
    }
}

// The kept entries whose order key is above `lower`, or equal to it in a row
// below tie_rows: (value, i * mk + j) at the slots an atomic counter hands
// out, at most capacity of them (the counter counts them all).
__global__ void online_gather_kernel(OnlineEntry entry, int n, int m, int mk, int chunks, unsigned long long lower,
                                     long long tie_rows, unsigned long long capacity, unsigned long long* counter,
                                     double* values, long long* indices) {
    const WarpPlace place = warp_place();
    const long long length = velmora::kernels::split_length(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    for (long long item = place.warp; item < items; item += place.warps) {
        const KeptRange r = kept_range(item, chunks, length, mk);
        for (long long j = r.begin + place.lane; j < r.end; j += 32) {
            const double t = entry(r.i, j);
            const unsigned long long key = order_key(t);
            if (key > lower || (key == lower && r.i < tie_rows)) {
                const unsigned long long slot = atomicAdd(counter, 1ULL);
                if (slot < capacity) {
                    values[slot] = t;
                    indices[slot] = r.i * mk + j;
                }
            }
        }
    }
}

// Values of a kept pattern at a new iterate, the plan entries from the points
// (recompute_pattern_values).
__global__ void recompute_online_values_kernel(const long long* Hflatind, const double* Trowsums,
                                               const double* Tcolsums, const double* alpha, const double* beta,
                                               PointCost cost, double reg, double shift, int n, int mk, int Ks,
                                               SplrMarginalTerms terms, double* val) {
    velmora::kernels::recompute_pattern_values(Hflatind, Trowsums, Tcolsums, alpha, beta, cost, reg, shift, n, mk, Ks,
                                               terms, val);
}

namespace {

// The plan pass at the iterate of `entry`: the sums into T_scratch.
void queue_online_plan_pass(const OnlineEntry& entry, int n, int m, double* T_scratch, cudaStream_t stream) {
    const long long total = static_cast<long long>(n) + m;
    if (n <= 0 || m <= 0) {
        // No plan: empty marginals.
        CUDA_CHECK(cudaMemsetAsync(T_scratch, 0, static_cast<size_t>(total) * sizeof(double), stream));
        return;
    }
    using velmora::kernels::kPlanBlockX;
    using velmora::kernels::kPlanBlockY;
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
    const long long column_offset = split.column_offset(n);
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(T_online_rows_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, entry, n, m,
                           split.row_chunks, lease.index(), Trowsums);
    velmora::launch_kernel(T_online_columns_kernel, split.column_grid, dim3(kPlanBlockX, kPlanBlockY),
                           velmora::kernels::kPlanThreads * sizeof(double), stream, entry, n, m, split.column_chunks,
                           column_offset, lease.index(), Tcolsums);
    if (split.split())
        velmora::launch_kernel(T_online_sums_combine_kernel, dim3(capped_blocks(total)), dim3(kThreads), 0, stream, n, m,
                               split.row_chunks, split.column_chunks, column_offset, lease.index(), Trowsums,
                               Tcolsums);
}

// Entries the gather may take for Ks selected ones, Ks + Hsize (the memory
// of the pattern itself): a bin is narrowed until it and the bins above it
// fit; a cut by rows takes fewer than Ks + mk.
long long gather_capacity(int n, int mk, int Ks) {
    const long long eligible = static_cast<long long>(n) * mk;
    const long long capacity = static_cast<long long>(Ks) + n + mk;
    return capacity < eligible ? capacity : eligible;
}

// What the gather takes: the entries whose key is above `lower`, and those
// equal to it in the rows below tie_rows; `count` of them.
struct GatherBound {
    unsigned long long lower = 0;
    long long tie_rows = 0;
    long long count = 0;
};

// The histogram passes (and the cut by rows) that bound the Ks largest kept
// entries. Waits for the stream after each pass to read its counts.
GatherBound find_gather_bound(const OnlineEntry& entry, int n, int m, int mk, int Ks, cudaStream_t stream) {
    const long long capacity = gather_capacity(n, mk, Ks);
    const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
    const size_t histogram_bytes = aligned(kBins * sizeof(unsigned long long));
    const velmora::ScratchLease scratch(histogram_bytes + static_cast<size_t>(n) * sizeof(unsigned long long));
    auto* histogram = static_cast<unsigned long long*>(scratch.get());
    auto* row_counts = reinterpret_cast<unsigned long long*>(static_cast<char*>(scratch.get()) + histogram_bytes);

    std::vector<unsigned long long> counts(kBins);
    long long above = 0;  // entries whose keys lie above the current bin
    int known = 0;
    unsigned long long prefix = 0;
    while (known < 64) {
        const int digit = 64 - known < kDigitBits ? 64 - known : kDigitBits;
        const int bins = 1 << digit;
        CUDA_CHECK(cudaMemsetAsync(histogram, 0, bins * sizeof(unsigned long long), stream));
        velmora::launch_kernel(online_key_histogram_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream,
                               entry, n, m, mk, split.row_chunks, known, prefix, digit, histogram);
        CUDA_CHECK(cudaMemcpyAsync(counts.data(), histogram, bins * sizeof(unsigned long long), cudaMemcpyDeviceToHost,
                                   stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));
        int b = bins - 1;
        for (; b > 0; --b) {
            if (above + static_cast<long long>(counts[b]) >= Ks) break;
            above += static_cast<long long>(counts[b]);
        }
        prefix = (prefix << digit) | static_cast<unsigned long long>(b);
        known += digit;
        const long long through = above + static_cast<long long>(counts[b]);
        if (through <= capacity) return GatherBound{known == 64 ? prefix : prefix << (64 - known), n, through};
    }

    // One key value holds more entries than the gather takes: its entries of
    // the rows up to the one where the Ks-th largest falls.
    CUDA_CHECK(cudaMemsetAsync(row_counts, 0, static_cast<size_t>(n) * sizeof(unsigned long long), stream));
    velmora::launch_kernel(online_key_rows_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, entry, n,
                           m, mk, split.row_chunks, prefix, row_counts);
    std::vector<unsigned long long> per_row(static_cast<size_t>(n));
    CUDA_CHECK(cudaMemcpyAsync(per_row.data(), row_counts, static_cast<size_t>(n) * sizeof(unsigned long long),
                               cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    const long long need = Ks - above;
    long long taken = 0, r = 0;
    for (; r < n - 1; ++r) {
        if (taken + static_cast<long long>(per_row[r]) >= need) break;
        taken += static_cast<long long>(per_row[r]);
    }
    return GatherBound{prefix, r + 1, above + taken + static_cast<long long>(per_row[r])};
}

// The Ks largest kept entries (ties: smaller index i * mk + j) into the first
// Ks entries of val and Hflatind (values and indices, in no order).
void select_online_pattern(const OnlineEntry& entry, int n, int m, int mk, int Ks, double* val, long long* Hflatind,
                           cudaStream_t stream) {
    const GatherBound bound = find_gather_bound(entry, n, m, mk, Ks, stream);
    const auto count = static_cast<std::uint64_t>(bound.count);
    const int index_bits = bits_for(static_cast<unsigned long long>(n) * static_cast<unsigned long long>(mk) - 1);
    size_t sort_bytes = 0, topk_bytes = 0;
    CUDA_CHECK(velmora::sort_pairs(static_cast<void*>(nullptr), sort_bytes, static_cast<long long*>(nullptr),
                                   static_cast<double*>(nullptr), count, stream, index_bits));
    CUDA_CHECK(velmora::topk_max_pairs(static_cast<void*>(nullptr), topk_bytes, static_cast<const double*>(nullptr),
                                       static_cast<double*>(nullptr), static_cast<const long long*>(nullptr),
                                       static_cast<long long*>(nullptr), count, static_cast<std::uint64_t>(Ks),
                                       stream));
    const size_t counter_bytes = aligned(sizeof(unsigned long long));
    const size_t pair_bytes = aligned(count * sizeof(double));
    const size_t temp_bytes = sort_bytes > topk_bytes ? sort_bytes : topk_bytes;
    const velmora::ScratchLease scratch(counter_bytes + 2 * pair_bytes + temp_bytes);
    char* base = static_cast<char*>(scratch.get());
    auto* counter = reinterpret_cast<unsigned long long*>(base);
    auto* values = reinterpret_cast<double*>(base + counter_bytes);
    auto* indices = reinterpret_cast<long long*>(base + counter_bytes + pair_bytes);
    void* temp = base + counter_bytes + 2 * pair_bytes;

    const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
    CUDA_CHECK(cudaMemsetAsync(counter, 0, sizeof(unsigned long long), stream));
    velmora::launch_kernel(online_gather_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, entry, n, m,
                           mk, split.row_chunks, bound.lower, bound.tie_rows, static_cast<unsigned long long>(count),
                           counter, values, indices);
    unsigned long long gathered = 0;
    CUDA_CHECK(cudaMemcpyAsync(&gathered, counter, sizeof gathered, cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    // The passes compute the same entries, so the gather finds what the
    // histograms counted, and that holds the Ks largest; anything else is a
    // fault, reported rather than selected from.
    if (gathered != count || bound.count < Ks)
        throw std::runtime_error("sparse Hessian selection: the gather found " + std::to_string(gathered) +
                                 " entries where the histograms counted " + std::to_string(count));

    CUDA_CHECK(velmora::sort_pairs(temp, sort_bytes, indices, values, count, stream, index_bits));
    CUDA_CHECK(velmora::topk_max_pairs(temp, topk_bytes, static_cast<const double*>(values), val,
                                       static_cast<const long long*>(indices), Hflatind, count,
                                       static_cast<std::uint64_t>(Ks), stream));
}

}  // namespace

void launch_T_objfn_grad_online_for(const double* gamma, const PointClouds& pc, const double* ab, double reg,
                                    bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                    double* host_partials, cudaStream_t stream, const SplrMarginalTerms& terms) {
    queue_online_plan_pass(velmora::kernels::online_entry_of(pc, gamma, reg), pc.n, pc.m, T_scratch, stream);
    velmora::kernels::finish_objective_gradient(gamma, ab, reg, pc.n, pc.m, with_gnorm, grad, objfn, gnorm, T_scratch,
                                                host_partials, stream, terms);
}

void launch_line_search_online_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                              const PointClouds& pc, const double* ab, double reg, double* gamma,
                                              double* grad, double& objfn, double& dg, double& gnorm,
                                              double* T_scratch, double* host_partials, cudaStream_t stream,
                                              const SplrMarginalTerms& terms) {
    const auto plan_pass = [&](const double* at, double* sums, cudaStream_t s) {
        queue_online_plan_pass(velmora::kernels::online_entry_of(pc, at, reg), pc.n, pc.m, sums, s);
    };
    velmora::kernels::line_search_trial_with_gnorm(gamma_prev, direc, step, ab, reg, pc.n, pc.m, gamma, grad, objfn,
                                                   dg, gnorm, T_scratch, host_partials, stream, terms, plan_pass);
}

void launch_sphess_online_for(const double* gamma, const PointClouds& pc, const double* T_scratch, double reg,
                              double shift, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                              bool reuse_pattern, cudaStream_t stream, const SplrMarginalTerms& terms) {
    const int n = pc.n, m = pc.m;
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    if (n <= 0 || mk < 0 || nnz <= 0) return;
    const double* Trowsums = T_scratch;
    const double* Tcolsums = T_scratch + n;
    if (reuse_pattern) {
        // The CSR index arrays of a kept pattern stay as they are.
        velmora::launch_kernel(recompute_online_values_kernel, dim3(capped_blocks(nnz)), dim3(kThreads), 0, stream,
                               Hflatind, Trowsums, Tcolsums, gamma, gamma + n, velmora::kernels::point_cost_of(pc), reg,
                               shift, n, mk, Ks, terms, val);
    } else {
        if (Ks > 0) select_online_pattern(velmora::kernels::online_entry_of(pc, gamma, reg), n, m, mk, Ks, val, Hflatind,
                                          stream);
        velmora::kernels::queue_pattern_assembly(Trowsums, Tcolsums, shift, n, mk, Ks, reg, terms, val, Hflatind, stream);
        // The row counts are gathered in rowptr itself and summed in place.
        launch_csr_conversion_for(Hflatind, colind, rowptr, rowptr + 1, Ks, n, m, stream, terms);
    }
    CUDA_CHECK(cudaStreamSynchronize(stream));
}

size_t sparse_hessian_online_bytes_for(int n, int m, int K, const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    if (n <= 0 || mk < 0) return 0;
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    size_t largest = velmora::kernels::pattern_assembly_scratch_bytes(n, mk, Ks);
    if (Ks > 0) {
        const size_t passes = aligned(kBins * sizeof(unsigned long long)) + static_cast<size_t>(n) * sizeof(unsigned long long);
        largest = passes > largest ? passes : largest;
        const auto capacity = static_cast<std::uint64_t>(gather_capacity(n, mk, Ks));
        const int index_bits = bits_for(static_cast<unsigned long long>(n) * static_cast<unsigned long long>(mk) - 1);
        size_t sort_bytes = 0, topk_bytes = 0;
        CUDA_CHECK(velmora::sort_pairs(static_cast<void*>(nullptr), sort_bytes, static_cast<long long*>(nullptr),
                                       static_cast<double*>(nullptr), capacity, cudaStreamPerThread, index_bits));
        CUDA_CHECK(velmora::topk_max_pairs(static_cast<void*>(nullptr), topk_bytes,
                                           static_cast<const double*>(nullptr), static_cast<double*>(nullptr),
                                           static_cast<const long long*>(nullptr), static_cast<long long*>(nullptr),
                                           capacity, static_cast<std::uint64_t>(Ks), cudaStreamPerThread));
        const size_t gather = aligned(sizeof(unsigned long long)) + 2 * aligned(capacity * sizeof(double)) +
                              (sort_bytes > topk_bytes ? sort_bytes : topk_bytes);
        largest = gather > largest ? gather : largest;
    }
    return largest;
}
