// CUDA kernels and launchers on costs computed from point clouds (declared in
// online_cost_kernel.h).
//
// Layout shared by every kernel: a block of kThreads threads (8 warps) owns a
// group of rows, and sweeps the columns in tiles of the other cloud, staged
// through shared memory transposed (coordinate k of tile point jj at
// k * points + jj), so that the 32 lanes of a warp, which take 32
// consecutive columns, read 32 consecutive doubles (no bank conflicts).
//
// A warp per row rather than a thread per row: the row's coordinate x_k is
// then one warp-uniform (broadcast) load for 32 entries, where 256 threads
// on 256 rows would each load their own x_k for every entry, a working set
// of 256 d doubles that outgrows the cache for d in the tens; and a row has
// 32 lanes of parallelism, so shapes with few rows still fill warps. The
// reductions carry kReductionRows rows a warp, to reuse each staged tile for
// more rows.
//
// Order: lane l takes the columns jj = l (mod 32) of each tile, tiles in
// column order (tile starts are multiples of 32 from the range's start);
// the lanes' results merge by a fixed shuffle tree. A row's result depends
// on the shape alone, not on the grid or the schedule.
//
// Few rows against many columns (1 x m, the beta update of a tall problem):
// the columns are split into chunks of whole tiles, chosen from the shape
// alone (never from the device), whose per-row pieces go to a workspace slot
// and are combined in chunk order by a second kernel. Many rows against
// fewer than 32 columns leave lanes idle; those problems are small.
#include "online_cost_kernel.h"

#include <cmath>

#include "block_reduce.cuh"
#include "common/ot_math.h"
#include "common/point_cost.h"
#include "workspace.cuh"

namespace {

using velmora::kernels::kFullWarp;
using velmora::kernels::kThreads;
using velmora::kernels::LsePair;
using velmora::kernels::lse_empty;
using velmora::kernels::lse_merge;
using velmora::kernels::lse_push;
using velmora::kernels::warp_lse;
using velmora::kernels::warp_sum;

constexpr int kLanes = 32;
constexpr int kWarps = static_cast<int>(kThreads) / kLanes;
// Rows a warp carries through one sweep of the columns in the reductions
// (their per-lane states are registers): a block reuses each staged tile for
// kWarps * kReductionRows rows. The plan's products and blocks take a row a
// warp.
constexpr int kReductionRows = 4;
// A tile holds at most this many doubles (32 KiB), 32 to 256 points.
constexpr long long kTileDoubles = 4096;
constexpr int kMaxTilePoints = 256;
// Work items (row groups x column chunks) the split aims at, and the
// shortest chunk worth a block of its own.
constexpr long long kWantedItems = 512;
constexpr long long kMinChunkColumns = 1024;
constexpr long long kMaxBlocks = 1024;

VELMORA_HD long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }
VELMORA_HD long long min_of(long long a, long long b) { return a < b ? a : b; }
VELMORA_HD long long max_of(long long a, long long b) { return a > b ? a : b; }

// Points of a tile: as many as kTileDoubles holds, in whole warps (32 to
// 256). Clouds of more than 128 coordinates do not fit 32 points: their
// tiles are read from global memory in place (staged = false).
struct TileShape {
    int points;
    bool staged;
};

TileShape tile_shape(int d) {
    const long long dims = max_of(d, 1);
    long long points = kTileDoubles / dims;
    points = min_of(points, kMaxTilePoints) / kLanes * kLanes;
    if (points < kLanes) return TileShape{kLanes, false};
    return TileShape{static_cast<int>(points), true};
}

// Column chunks of `rows` rows in groups of `rows_per_block` against
// `columns` columns: chunks of whole tiles of `tile`, enough to give about
// kWantedItems blocks, none shorter than kMinChunkColumns, and every row's
// pieces (`doubles_per_piece` each) in a workspace slot. Returns the chunk
// length in columns; the columns are one chunk when it is >= columns.
long long chunk_columns(long long rows, long long columns, int rows_per_block, int tile, long long doubles_per_piece) {
    const long long groups = ceil_div(rows, rows_per_block);
    if (groups >= kWantedItems) return columns;
    long long chunks = ceil_div(kWantedItems, groups);
    chunks = min_of(chunks, max_of(columns / kMinChunkColumns, 1));
    chunks = min_of(chunks, velmora::kernels::kSlotDoubles / (doubles_per_piece * rows));
    if (chunks <= 1) return columns;
    return ceil_div(ceil_div(columns, chunks), tile) * tile;
}

unsigned int grid_for(long long items) { return static_cast<unsigned int>(max_of(min_of(items, kMaxBlocks), 1)); }

// The other cloud's tile [j0, j0 + w), transposed, by the whole block. Ends
// with a barrier; the caller puts one before it when the previous tile is
// still being read.
__device__ __forceinline__ void stage_tile(const double* __restrict__ Yt, long long m, int d, long long j0, int w,
                                           int points, double* __restrict__ tile) {
    const long long count = static_cast<long long>(d) * points;
    for (long long e = threadIdx.x; e < count; e += blockDim.x) {
        const long long k = e / points, jj = e - k * points;
        if (jj < w) tile[e] = Yt[k * m + j0 + jj];
    }
    __syncthreads();
}

// Where the tile's coordinates are read: the staged copy (stride = points)
// or the transposed cloud itself (stride = m).
struct TileView {
    const double* base;
    long long stride;
};

__device__ __forceinline__ TileView begin_tile(const PointClouds& pc, bool staged, long long j0, int w, int points,
                                               double* shared_tile) {
    if (!staged) return TileView{pc.Yt + j0, pc.m};
    __syncthreads();
    stage_tile(pc.Yt, pc.m, pc.d, j0, w, points, shared_tile);
    return TileView{shared_tile, points};
}

// Costs of tile point jj against the rows x_0 .. x_{R-1} (rows[r] null: not
// a row), coordinates in order.
template <int R>
__device__ __forceinline__ void tile_costs(const PointClouds& pc, const double* const (&rows)[R], TileView tile,
                                           long long jj, double (&cost)[R]) {
    double sq[R];
    for (int r = 0; r < R; ++r) sq[r] = 0.0;
    for (int k = 0; k < pc.d; ++k) {
        const double y = tile.base[k * tile.stride + jj];
        for (int r = 0; r < R; ++r)
            if (rows[r] != nullptr) sq[r] = velmora::squared_distance_step(rows[r][k], y, sq[r]);
    }
    for (int r = 0; r < R; ++r) cost[r] = velmora::cost_from_squared_distance(sq[r], pc.metric, pc.scale);
}

// The R rows of warp `warp` in row group `group`, interleaved (row r of the
// warp is row r * kWarps + warp of the group), so that a group of fewer rows
// than its size still spreads them over its warps; null past the last row,
// so rows[0] null means the warp has none.
template <int R>
__device__ __forceinline__ void group_rows(const PointClouds& pc, long long group, int warp, long long (&index)[R],
                                           const double* (&rows)[R]) {
    for (int r = 0; r < R; ++r) {
        const long long i = group * kWarps * R + r * kWarps + warp;
        index[r] = i;
        rows[r] = i < pc.n ? pc.X + i * pc.d : nullptr;
    }
}

}  // namespace

VELMORA_DEFINE_WORKSPACE()

// alpha_i = reg * (log a_i - LSE_j (beta_j - c_ij) / reg), a work item per
// (row group, column chunk), kWarps * kReductionRows rows a group. Each lane
// keeps a one-pass (max, sum) pair per row (lse_push); the lanes' pairs
// merge by warp_lse. Split rows leave their chunk's pair in
// pairs[2 * (i * chunks + c)] for online_alpha_combine_kernel.
__global__ void online_alpha_kernel(PointClouds pc, const double* __restrict__ beta, const double* __restrict__ log_a,
                                    double* __restrict__ alpha, double reg, int points, bool staged,
                                    long long chunk_length, int chunks, int slot) {
    constexpr int R = kReductionRows;
    double* shared_tile = velmora::dynamic_shared_memory<double>();
    const int lane = static_cast<int>(threadIdx.x) % kLanes, warp = static_cast<int>(threadIdx.x) / kLanes;
    const long long groups = ceil_div(pc.n, static_cast<long long>(kWarps) * R);
    const long long items = groups * chunks;
    double* pairs = chunks > 1 ? workspace_slot(slot) : nullptr;
    for (long long item = blockIdx.x; item < items; item += gridDim.x) {
        const long long group = item / chunks, c = item - group * chunks;
        long long index[R];
        const double* rows[R];
        group_rows<R>(pc, group, warp, index, rows);
        LsePair p[R];
        for (int r = 0; r < R; ++r) p[r] = lse_empty();
        const long long end = min_of(pc.m, (c + 1) * chunk_length);
        for (long long j0 = c * chunk_length; j0 < end; j0 += points) {
            const int w = static_cast<int>(min_of(points, end - j0));
            const TileView tile = begin_tile(pc, staged, j0, w, points, shared_tile);
            if (rows[0] == nullptr) continue;
            for (int jj = lane; jj < w; jj += kLanes) {
                double cost[R];
                tile_costs<R>(pc, rows, tile, jj, cost);
                const double b = beta[j0 + jj];
                for (int r = 0; r < R; ++r) lse_push(p[r], velmora::update_exponent(b, cost[r], reg));
            }
        }
        if (rows[0] == nullptr) continue;
        for (int r = 0; r < R; ++r) {
            const LsePair q = warp_lse(p[r]);
            if (lane != 0 || rows[r] == nullptr) continue;
            const long long i = index[r];
            if (chunks > 1) {
                pairs[2 * (i * chunks + c)] = q.max;
                pairs[2 * (i * chunks + c) + 1] = q.sum;
            } else {
                alpha[i] = velmora::dual_from_logsumexp(log_a[i], q.max, q.sum, reg);
            }
        }
    }
}

__global__ void online_alpha_combine_kernel(const double* __restrict__ log_a, double* __restrict__ alpha, double reg,
                                            int n, int chunks, int slot) {
    const double* pairs = workspace_slot(slot);
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        LsePair acc = lse_empty();
        for (int c = 0; c < chunks; ++c) {
            const long long at = 2 * (i * chunks + c);
            acc = lse_merge(acc, LsePair{pairs[at], pairs[at + 1]});
        }
        alpha[i] = velmora::dual_from_logsumexp(log_a[i], acc.max, acc.sum, reg);
    }
}

// Weighted row sums of the plan, out_i = sum_j P_ij w_j, with the weights
// w_j = c_ij (kTimesCost: the rows of <P, C>; a zero entry adds nothing,
// whatever its cost) or w_j = V_j (P V for k = 1, the marginals), as
// online_alpha_kernel walks the entries: per lane sums over its columns,
// then warp_sum. With k = 1, online_apply_kernel would leave all but one
// lane idle while it adds. Split rows leave their chunk's sum in
// sums[i * chunks + c].
template <bool kTimesCost>
__global__ void online_row_sums_kernel(PointClouds pc, const double* __restrict__ alpha,
                                       const double* __restrict__ beta, const double* __restrict__ weights,
                                       double* __restrict__ out, double reg, int points, bool staged,
                                       long long chunk_length, int chunks, int slot) {
    constexpr int R = kReductionRows;
    double* shared_tile = velmora::dynamic_shared_memory<double>();
    const int lane = static_cast<int>(threadIdx.x) % kLanes, warp = static_cast<int>(threadIdx.x) / kLanes;
    const long long groups = ceil_div(pc.n, static_cast<long long>(kWarps) * R);
    const long long items = groups * chunks;
    double* sums = chunks > 1 ? workspace_slot(slot) : nullptr;
    for (long long item = blockIdx.x; item < items; item += gridDim.x) {
        const long long group = item / chunks, c = item - group * chunks;
        long long index[R];
        const double* rows[R];
        group_rows<R>(pc, group, warp, index, rows);
        double a[R], s[R];
        for (int r = 0; r < R; ++r) {
            a[r] = rows[r] != nullptr ? alpha[index[r]] : 0.0;
            s[r] = 0.0;
        }
        const long long end = min_of(pc.m, (c + 1) * chunk_length);
        for (long long j0 = c * chunk_length; j0 < end; j0 += points) {
            const int w = static_cast<int>(min_of(points, end - j0));
            const TileView tile = begin_tile(pc, staged, j0, w, points, shared_tile);
            if (rows[0] == nullptr) continue;
            for (int jj = lane; jj < w; jj += kLanes) {
                double cost[R];
                tile_costs<R>(pc, rows, tile, jj, cost);
                const double b = beta[j0 + jj];
                for (int r = 0; r < R; ++r) {
                    const double p = exp(velmora::plan_exponent(a[r], b, cost[r], reg));
                    if constexpr (kTimesCost)
                        s[r] = p == 0.0 ? s[r] : fma(p, cost[r], s[r]);
                    else
                        s[r] = fma(p, weights[j0 + jj], s[r]);
                }
            }
        }
        if (rows[0] == nullptr) continue;
        for (int r = 0; r < R; ++r) {
            const double total = warp_sum(s[r]);
            if (lane != 0 || rows[r] == nullptr) continue;
            if (chunks > 1)
                sums[index[r] * chunks + c] = total;
            else
                out[index[r]] = total;
        }
    }
}

// Chunk sums of `width` values per line (at sums[(line * chunks + c) * width
// + q]) added in chunk order into out[line * width + q].
__global__ void online_sum_chunks_kernel(double* __restrict__ out, long long lines, int width, int chunks, int slot) {
    const double* sums = workspace_slot(slot);
    const long long count = lines * width;
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long e = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; e < count; e += step) {
        const long long line = e / width, q = e - line * width;
        double total = 0.0;
        for (int c = 0; c < chunks; ++c) total += sums[(line * chunks + c) * width + q];
        out[e] = total;
    }
}

// out = P V for k >= 2, a row a warp (kWarps rows a group). Per tile, the
// lanes form the row's entries of the tile's columns into the warp's row of
// `entries` (shared, after the tile); then the lanes add them times V's rows
// (k >= 32: lane l takes out_i,q for q = l, l + 32, ..., column by column),
// keeping the running sums in the output row itself between tiles (chunk c
// of a split row: its row of k sums in the workspace slot), so that any k
// needs no more registers.
__global__ void online_apply_kernel(PointClouds pc, const double* __restrict__ alpha, const double* __restrict__ beta,
                                    double reg, const double* __restrict__ V, int k, double* __restrict__ out,
                                    int points, bool staged, long long chunk_length, int chunks, int slot) {
    double* shared_tile = velmora::dynamic_shared_memory<double>();
    const int lane = static_cast<int>(threadIdx.x) % kLanes, warp = static_cast<int>(threadIdx.x) / kLanes;
    double* entries = shared_tile + (staged ? static_cast<long long>(pc.d) * points : 0) + warp * points;
    const long long groups = ceil_div(pc.n, kWarps);
    const long long items = groups * chunks;
    double* sums = chunks > 1 ? workspace_slot(slot) : nullptr;
    for (long long item = blockIdx.x; item < items; item += gridDim.x) {
        const long long group = item / chunks, c = item - group * chunks;
        long long index[1];
        const double* rows[1];
        group_rows<1>(pc, group, warp, index, rows);
        const long long i = index[0];
        const double a = rows[0] != nullptr ? alpha[i] : 0.0;
        double* dst = rows[0] == nullptr ? nullptr : chunks > 1 ? sums + (i * chunks + c) * k : out + i * k;
        const long long begin = c * chunk_length, end = min_of(pc.m, (c + 1) * chunk_length);
        for (long long j0 = begin; j0 < end; j0 += points) {
            const int w = static_cast<int>(min_of(points, end - j0));
            const TileView tile = begin_tile(pc, staged, j0, w, points, shared_tile);
            if (dst == nullptr) continue;
            // The previous tile's entries are read by every lane before
            // they are overwritten.
            __syncwarp();
            for (int jj = lane; jj < w; jj += kLanes) {
                double cost[1];
                tile_costs<1>(pc, rows, tile, jj, cost);
                entries[jj] = exp(velmora::plan_exponent(a, beta[j0 + jj], cost[0], reg));
            }
            __syncwarp();
            const double* Vt = V + j0 * k;
            if (k >= kLanes) {
                for (int q = lane; q < k; q += kLanes) {
                    double acc = j0 == begin ? 0.0 : dst[q];
                    for (int jj = 0; jj < w; ++jj)
                        acc = fma(entries[jj], Vt[static_cast<long long>(jj) * k + q], acc);
                    dst[q] = acc;
                }
                continue;
            }
            // Fewer outputs than lanes: the lanes form column groups of k
            // (lane = g * k + q), group g adding the columns jj = g (mod
            // groups); group 0 then adds the groups' sums in group order.
            const int groups = kLanes / k, g = lane / k, q = lane - g * k;
            double part = 0.0;
            if (g < groups)
                for (int jj = g; jj < w; jj += groups)
                    part = fma(entries[jj], Vt[static_cast<long long>(jj) * k + q], part);
            double tile_sum = part;
            for (int h = 1; h < groups; ++h) {
                const double other = __shfl_sync(kFullWarp, part, h * k + q);
                if (g == 0) tile_sum += other;
            }
            if (g == 0) dst[q] = j0 == begin ? tile_sum : dst[q] + tile_sum;
        }
    }
}

// The block [i0, i1) x [j0, j1) of P, a row a warp, a work item per (row
// group, column chunk); each entry is independent, so chunks need no
// combining.
__global__ void online_block_kernel(PointClouds pc, const double* __restrict__ alpha, const double* __restrict__ beta,
                                    double reg, int i0, int i1, int j0, int j1, double* __restrict__ out, int points,
                                    bool staged, long long chunk_length, int chunks) {
    double* shared_tile = velmora::dynamic_shared_memory<double>();
    const int lane = static_cast<int>(threadIdx.x) % kLanes, warp = static_cast<int>(threadIdx.x) / kLanes;
    const long long height = i1 - i0, width = j1 - j0;
    const long long groups = ceil_div(height, kWarps);
    const long long items = groups * chunks;
    for (long long item = blockIdx.x; item < items; item += gridDim.x) {
        const long long group = item / chunks, c = item - group * chunks;
        const long long r = group * kWarps + warp;
        const long long i = i0 + r;
        const double* rows[1] = {r < height ? pc.X + i * pc.d : nullptr};
        const double a = rows[0] != nullptr ? alpha[i] : 0.0;
        double* row = rows[0] != nullptr ? out + r * width : nullptr;
        const long long end = j0 + min_of(width, (c + 1) * chunk_length);
        for (long long t0 = j0 + c * chunk_length; t0 < end; t0 += points) {
            const int w = static_cast<int>(min_of(points, end - t0));
            const TileView tile = begin_tile(pc, staged, t0, w, points, shared_tile);
            if (rows[0] == nullptr) continue;
            for (int jj = lane; jj < w; jj += kLanes) {
                double cost[1];
                tile_costs<1>(pc, rows, tile, jj, cost);
                row[t0 - j0 + jj] = exp(velmora::plan_exponent(a, beta[t0 + jj], cost[0], reg));
            }
        }
    }
}

// Launchers. Shapes without entries launch nothing (a zero-block grid would
// only leave an error behind); the sums of rows without columns are 0.

namespace {

size_t tile_bytes(const PointClouds& pc, const TileShape& t) {
    return t.staged ? static_cast<size_t>(pc.d) * t.points * sizeof(double) : 0;
}

unsigned int combine_blocks(long long count) {
    return static_cast<unsigned int>(max_of(min_of(ceil_div(count, kThreads), kMaxBlocks), 1));
}

// online_row_sums_kernel on a shape with entries, and the chunks' sum.
template <bool kTimesCost>
void launch_row_sums(const PointClouds& pc, const double* alpha, const double* beta, const double* weights,
                     double* out, double reg, cudaStream_t stream) {
    const TileShape t = tile_shape(pc.d);
    constexpr int kRowsPerBlock = kWarps * kReductionRows;
    const long long chunk = chunk_columns(pc.n, pc.m, kRowsPerBlock, t.points, 1);
    const int chunks = static_cast<int>(ceil_div(pc.m, chunk));
    const unsigned int blocks = grid_for(ceil_div(pc.n, kRowsPerBlock) * chunks);
    if (chunks == 1) {
        velmora::launch_kernel(online_row_sums_kernel<kTimesCost>, blocks, kThreads, tile_bytes(pc, t), stream, pc,
                               alpha, beta, weights, out, reg, t.points, t.staged, chunk, 1, 0);
        return;
    }
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(online_row_sums_kernel<kTimesCost>, blocks, kThreads, tile_bytes(pc, t), stream, pc, alpha,
                           beta, weights, out, reg, t.points, t.staged, chunk, chunks, lease.index());
    velmora::launch_kernel(online_sum_chunks_kernel, combine_blocks(pc.n), kThreads, 0, stream, out,
                           static_cast<long long>(pc.n), 1, chunks, lease.index());
}

}  // namespace

void compute_optimal_alpha_online(const PointClouds& pc, const double* beta, const double* log_a, double* alpha,
                                  double reg, cudaStream_t stream) {
    if (pc.n <= 0 || pc.m <= 0) return;
    const TileShape t = tile_shape(pc.d);
    constexpr int kRowsPerBlock = kWarps * kReductionRows;
    const long long chunk = chunk_columns(pc.n, pc.m, kRowsPerBlock, t.points, 2);
    const int chunks = static_cast<int>(ceil_div(pc.m, chunk));
    const unsigned int blocks = grid_for(ceil_div(pc.n, kRowsPerBlock) * chunks);
    if (chunks == 1) {
        velmora::launch_kernel(online_alpha_kernel, blocks, kThreads, tile_bytes(pc, t), stream, pc, beta, log_a, alpha,
                               reg, t.points, t.staged, chunk, 1, 0);
        return;
    }
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(online_alpha_kernel, blocks, kThreads, tile_bytes(pc, t), stream, pc, beta, log_a, alpha,
                           reg, t.points, t.staged, chunk, chunks, lease.index());
    velmora::launch_kernel(online_alpha_combine_kernel, combine_blocks(pc.n), kThreads, 0, stream, log_a, alpha, reg,
                           pc.n, chunks, lease.index());
}

void compute_plan_apply_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                               const double* V, int k, double* out, cudaStream_t stream) {
    if (pc.n <= 0 || k <= 0) return;
    if (pc.m <= 0) {
        CUDA_CHECK(cudaMemsetAsync(out, 0, static_cast<size_t>(pc.n) * k * sizeof(double), stream));
        return;
    }
    if (k == 1) {
        launch_row_sums<false>(pc, alpha, beta, V, out, reg, stream);
        return;
    }
    const TileShape t = tile_shape(pc.d);
    const long long chunk = chunk_columns(pc.n, pc.m, kWarps, t.points, k);
    const int chunks = static_cast<int>(ceil_div(pc.m, chunk));
    const unsigned int blocks = grid_for(ceil_div(pc.n, kWarps) * chunks);
    // The tile, then a row of entries a warp.
    const size_t shared = tile_bytes(pc, t) + static_cast<size_t>(kWarps) * t.points * sizeof(double);
    if (chunks == 1) {
        velmora::launch_kernel(online_apply_kernel, blocks, kThreads, shared, stream, pc, alpha, beta, reg, V, k, out,
                               t.points, t.staged, chunk, 1, 0);
        return;
    }
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(online_apply_kernel, blocks, kThreads, shared, stream, pc, alpha, beta, reg, V, k, out,
                           t.points, t.staged, chunk, chunks, lease.index());
    velmora::launch_kernel(online_sum_chunks_kernel, combine_blocks(static_cast<long long>(pc.n) * k), kThreads, 0,
                           stream, out, static_cast<long long>(pc.n), k, chunks, lease.index());
}

void compute_plan_block_online(const PointClouds& pc, const double* alpha, const double* beta, double reg, int i0,
                               int i1, int j0, int j1, double* out, cudaStream_t stream) {
    if (i1 <= i0 || j1 <= j0) return;
    const TileShape t = tile_shape(pc.d);
    const long long height = i1 - i0, width = j1 - j0;
    // Entries are independent: split columns as finely as the shape wants,
    // with no workspace.
    const long long groups = ceil_div(height, kWarps);
    long long chunk = width;
    if (groups < kWantedItems) {
        const long long chunks = min_of(ceil_div(kWantedItems, groups), max_of(width / kMinChunkColumns, 1));
        chunk = ceil_div(ceil_div(width, chunks), t.points) * t.points;
    }
    const int chunks = static_cast<int>(ceil_div(width, chunk));
    velmora::launch_kernel(online_block_kernel, grid_for(groups * chunks), kThreads, tile_bytes(pc, t), stream, pc,
                           alpha, beta, reg, i0, i1, j0, j1, out, t.points, t.staged, chunk, chunks);
}

void compute_plan_cost_rows_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                                   double* out, cudaStream_t stream) {
    if (pc.n <= 0) return;
    if (pc.m <= 0) {
        CUDA_CHECK(cudaMemsetAsync(out, 0, static_cast<size_t>(pc.n) * sizeof(double), stream));
        return;
    }
    launch_row_sums<true>(pc, alpha, beta, nullptr, out, reg, stream);
}
