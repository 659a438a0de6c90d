// Host launchers of the SPLR solver on costs computed from point clouds
// (splr_online_kernel.h).
//
// A plan entry is formed as the dense launchers form it, with the cost from
// the points in place of M_ij: a tile of a row's costs (tile_costs of
// point_costs.h) goes through the dense pass's exponent and exp
// (splr_passes.h), so that every entry, and every sum of the dense pass's
// order, has the bits of the dense launcher's on a matrix of the same costs.
// Nothing n x m is kept: a pass holds one row, or one tile, per thread.
//
// A new pattern is the dense selection run on entries recomputed in each
// pass. A pass counts the order keys of all eligible entries in a histogram
// on their top bits and finds the bin holding the Ks-th largest; while that
// bin holds too many entries to gather, further passes count the entries of
// the bin alone on the next bits. The last pass gathers the entries above the
// bin and those in it; the ones in it are selected by (key, index) as the
// dense path selects them. Usually one pass does it all: a sample of the
// entries guesses a bin below the boundary, and the first pass also gathers
// the entries from there up; only when the guess was too high, or gathered
// too many, do the further passes run. Counts are integers and the
// selection's order is total, so the pattern depends neither on the number
// of threads nor on how the entries are shared out or which passes ran.
#include "splr_online_kernel.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/ot_math.h"
#include "host/point_costs.h"
#include "host/splr_passes.h"
#include "host/vec_math.h"
#include "platform/algorithms/topk.h"
#include "utils.h"

using velmora::host::Isa;
using velmora::host::point_cost;
using velmora::host::tile_costs;
using velmora::host::splr::accumulate_row;
using velmora::host::splr::Candidate;
using velmora::host::splr::Entry;
using velmora::host::splr::exp_in_place;
using velmora::host::splr::HessianDiagonal;
using velmora::host::splr::plan_row_exponents;
using velmora::host::splr::threads_for;

namespace {

// Columns per tile of a row: the tile's costs stay in L1 between their
// forming and their exponent.
constexpr int kTile = 256;

// Histogram bits of each narrowing pass (2^16 bins).
constexpr int kNarrowBits = 16;

// A boundary bin is gathered once it holds at most this many entries (or Ks
// if more): the gathered candidates stay O(Ks + 2^20).
constexpr long long kGatherCap = 1 << 20;

// The sample that guesses the boundary: one tile in kSampleStride, at least
// kSampleTiles tiles (or none).
constexpr long long kSampleStride = 64;
constexpr long long kSampleTiles = 64;

// Gathered entries a chunk holds before it adds them to the shared count.
constexpr size_t kGatherBatch = 4096;

// The plan entries of row i at columns j0 .. j0 + w - 1 into out: the costs
// a tile at a time, then the dense pass's exponent and exp of the tile.
template <bool kFma>
inline __attribute__((always_inline)) void row_entries(const PointClouds& pc, int i, double alpha_i,
                                                       const double* beta, double reg, int j0, int w, double* out) {
    alignas(64) double c[kTile];
    const double* xi = pc.X + static_cast<long long>(i) * pc.d;
    for (int t = 0; t < w; t += kTile) {
        const int width = std::min(kTile, w - t);
        tile_costs<kFma>(xi, pc, j0 + t, width, c);
        plan_row_exponents(c, alpha_i, beta + j0 + t, out + t, width, reg);
        exp_in_place(out + t, width);
    }
}

// The costs of count (i, j) pairs. Not inlined into the caller: a cost's
// final product must not be fused with the subtraction that follows it.
template <bool kFma>
inline __attribute__((always_inline)) void pair_costs(const PointClouds& pc, const long long* i, const long long* j,
                                                      long long count, double* out) {
    for (long long c = 0; c < count; ++c) out[c] = point_cost<kFma>(pc.X + i[c] * pc.d, pc.Y + j[c] * pc.d, pc);
}

void row_entries_baseline(const PointClouds& pc, int i, double alpha_i, const double* beta, double reg, int j0, int w,
                          double* out) {
    row_entries<false>(pc, i, alpha_i, beta, reg, j0, w, out);
}
__attribute__((noinline)) void pair_costs_baseline(const PointClouds& pc, const long long* i, const long long* j,
                                                   long long count, double* out) {
    pair_costs<false>(pc, i, j, count, out);
}

#if VELMORA_X86_DISPATCH
VELMORA_TARGET_AVX2 void row_entries_fma(const PointClouds& pc, int i, double alpha_i, const double* beta, double reg,
                                         int j0, int w, double* out) {
    row_entries<true>(pc, i, alpha_i, beta, reg, j0, w, out);
}
VELMORA_TARGET_AVX2 __attribute__((noinline)) void pair_costs_fma(const PointClouds& pc, const long long* i,
                                                                  const long long* j, long long count, double* out) {
    pair_costs<true>(pc, i, j, count, out);
}
#endif

// Costs with hardware fma wherever the CPU has it: the bits of
// common/point_cost.h, whatever reg is.
bool fma_costs() { return VELMORA_X86_DISPATCH && velmora::host::isa() != Isa::kBaseline; }

void plan_row_entries(bool fma, const PointClouds& pc, int i, double alpha_i, const double* beta, double reg, int j0,
                      int w, double* out) {
#if VELMORA_X86_DISPATCH
    if (fma) return row_entries_fma(pc, i, alpha_i, beta, reg, j0, w, out);
#endif
    row_entries_baseline(pc, i, alpha_i, beta, reg, j0, w, out);
}

void costs_of_pairs(bool fma, const PointClouds& pc, const long long* i, const long long* j, long long count,
                    double* out) {
#if VELMORA_X86_DISPATCH
    if (fma) return pair_costs_fma(pc, i, j, count, out);
#endif
    pair_costs_baseline(pc, i, j, count, out);
}

// The first pass over a tile of entries v (t0 ..): each key counted in
// the histogram h on its top 64 - shift bits, the keys' range and zeros
// folded into lowest, highest and zeros, and (gathered non-null) the
// entries of keys from gather_key up appended to gathered. The key loops are apart so that they
// vectorise.
inline __attribute__((always_inline)) void count_tile_portable(const double* v, int w, long long t0, int shift,
                                                               long long* h, std::uint64_t gather_key,
                                                               std::vector<Candidate>* gathered,
                                                               std::uint64_t& lowest, std::uint64_t& highest,
                                                               long long& zeros) {
    alignas(64) std::uint64_t keys[kTile];
    const std::uint64_t zero_key = velmora::radix_order_key(0.0);
    std::uint64_t lo = lowest, hi = highest;
    long long z = 0, above = 0;
#pragma omp simd reduction(min : lo) reduction(max : hi) reduction(+ : z, above)
    for (int l = 0; l < w; ++l) {
        const std::uint64_t key = velmora::radix_order_key(v[l]);
        keys[l] = key;
        lo = std::min(lo, key);
        hi = std::max(hi, key);
        z += key == zero_key;
        above += key >= gather_key;
    }
    lowest = lo;
    highest = hi;
    zeros += z;
    for (int l = 0; l < w; ++l) ++h[keys[l] >> shift];
    if (gathered != nullptr && above > 0) {
        // Compacted without a branch per entry, then appended.
        Candidate picked[kTile];
        int count = 0;
        for (int l = 0; l < w; ++l) {
            picked[count] = Candidate{keys[l], t0 + l};
            count += keys[l] >= gather_key;
        }
        gathered->insert(gathered->end(), picked, picked + count);
    }
}

void count_tile_baseline(const double* v, int w, long long t0, int shift, long long* h, std::uint64_t gather_key,
                         std::vector<Candidate>* gathered, std::uint64_t& lowest, std::uint64_t& highest,
                         long long& zeros) {
    count_tile_portable(v, w, t0, shift, h, gather_key, gathered, lowest, highest, zeros);
}
#if VELMORA_X86_DISPATCH
VELMORA_TARGET_AVX2 void count_tile_avx2(const double* v, int w, long long t0, int shift, long long* h,
                                         std::uint64_t gather_key, std::vector<Candidate>* gathered,
                                         std::uint64_t& lowest, std::uint64_t& highest, long long& zeros) {
    count_tile_portable(v, w, t0, shift, h, gather_key, gathered, lowest, highest, zeros);
}
#endif

void count_tile(bool avx2, const double* v, int w, long long t0, int shift, long long* h, std::uint64_t gather_key,
                std::vector<Candidate>* gathered, std::uint64_t& lowest, std::uint64_t& highest, long long& zeros) {
#if VELMORA_X86_DISPATCH
    if (avx2) return count_tile_avx2(v, w, t0, shift, h, gather_key, gathered, lowest, highest, zeros);
#endif
    count_tile_baseline(v, w, t0, shift, h, gather_key, gathered, lowest, highest, zeros);
}

// The value whose radix_order_key is key.
double value_of_order_key(std::uint64_t key) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    return std::bit_cast<double>((key & kTop) ? key & ~kTop : ~key);
}

// The eligible entries t = i * mk + j (j < mk) of the plan at gamma.
struct EligibleEntries {
    const PointClouds& pc;
    const double* gamma;
    double reg;
    int mk;
    bool fma;

    long long count() const { return static_cast<long long>(pc.n) * mk; }

    // visit(t0, values, w) for the entries of [lo, hi), a row's tile at a
    // time: values[l] is entry t0 + l.
    template <typename Visit>
    void for_tiles(long long lo, long long hi, Visit&& visit) const {
        alignas(64) double values[kTile];
        long long t = lo;
        while (t < hi) {
            const long long i = t / mk;
            const int j = static_cast<int>(t - i * mk);
            const int w = static_cast<int>(std::min<long long>({kTile, mk - j, hi - t}));
            plan_row_entries(fma, pc, static_cast<int>(i), gamma[i], gamma + pc.n, reg, j, w, values);
            visit(t, values, w);
            t += w;
        }
    }
};

// Consecutive chunks of the entries, one loop iteration each: every chunk is
// counted and gathered whatever team OpenMP grants.
struct Chunks {
    long long total;
    int count;
    long long lo(int c) const { return total * c / count; }
    long long hi(int c) const { return total * (c + 1) / count; }
};

// The region of the order keys that holds the Ks-th largest: keys whose top
// bits (prefix_bits of them) equal prefix; with prefix_bits 0, every key.
struct Region {
    int prefix_bits = 0;
    std::uint64_t prefix = 0;
    bool holds(std::uint64_t key) const { return prefix_bits == 0 || (key >> (64 - prefix_bits)) == prefix; }
    bool above(std::uint64_t key) const { return prefix_bits > 0 && (key >> (64 - prefix_bits)) > prefix; }
};

// What the first pass may gather: the sample aims at about 1.5 Ks.
long long speculation_budget(long long Ks) { return Ks + std::max(Ks / 2, kGatherCap); }

// A bin of the first pass's histogram (bits) from which that pass gathers
// the entries, so that it needs no second: the boundary bin of a sample of
// the entries (every few tiles) for a count well above the sample's share
// of Ks. bins (2^bits, no gathering) when the sample is too small to tell
// or Ks too large a share of the entries.
size_t estimated_gather_bin(const EligibleEntries& entries, long long Ks, int bits) {
    const long long Te = entries.count();
    const long long tiles = Te / kTile;
    const long long samples = std::min(tiles, std::max<long long>(kSampleTiles, Te / (kSampleStride * kTile)));
    const size_t bins = size_t{1} << bits;
    if (samples < kSampleTiles) return bins;
    const int chunks = threads_for(samples * kTile);
    std::vector<std::vector<long long>> histograms(chunks);
#pragma omp parallel for schedule(static) num_threads(chunks)
    for (int c = 0; c < chunks; ++c) {
        histograms[c].assign(bins, 0);
        std::uint64_t lowest = 0, highest = 0;
        long long zeros = 0;
        for (long long k = samples * c / chunks; k < samples * (c + 1) / chunks; ++k) {
            const long long t0 = tiles * k / samples * kTile;
            entries.for_tiles(t0, t0 + kTile, [&](long long, const double* v, int w) {
                count_tile(entries.fma, v, w, 0, 64 - bits, histograms[c].data(), 0, nullptr, lowest, highest, zeros);
            });
        }
    }
    const long long count = samples * kTile;
    const double share = static_cast<double>(Ks) * count / Te;
    const double margin = 1.5 * share + 4.0 * std::sqrt(share) + 16.0;
    if (margin >= count) return bins;
    return velmora::host::splr::boundary_bin(histograms, bins, static_cast<long long>(margin)).bin;
}

// The selection from the entries the first pass gathered, when they hold
// the boundary bin (bin, of the keys' top 64 - shift bits) and all above it.
std::vector<Entry> select_gathered(std::vector<std::vector<Candidate>>& gathered, int shift, size_t bin,
                                   long long bin_count, long long Ks, int n, int mk) {
    std::vector<Entry> chosen(Ks);
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<size_t>(bin_count));
    long long sure = 0;
    for (std::vector<Candidate>& part : gathered) {
        for (const Candidate& g : part) {
            const size_t b = g.key >> shift;
            if (b > bin)
                chosen[sure++] = Entry{velmora::kept_entry_position(g.index, n, mk), value_of_order_key(g.key)};
            else if (b == bin)
                candidates.push_back(g);
        }
        std::vector<Candidate>().swap(part);
    }
    const long long need = Ks - sure;  // 1 <= need <= candidates.size()
    if (need < static_cast<long long>(candidates.size()))
        std::nth_element(candidates.begin(), candidates.begin() + (need - 1), candidates.end(),
                         velmora::host::splr::larger_candidate);
    for (long long k = 0; k < need; ++k)
        chosen[sure + k] = Entry{velmora::kept_entry_position(candidates[k].index, n, mk),
                                 value_of_order_key(candidates[k].key)};
    return chosen;
}

// The Ks largest entries (Ks < the eligible count), as (position, value).
std::vector<Entry> select_online(const EligibleEntries& entries, int n, long long Ks) {
    const long long Te = entries.count();
    const Chunks chunks{Te, threads_for(Te)};
    const long long cap = std::max(Ks, kGatherCap);
    const int mk = entries.mk;

    // The first pass also gathers the entries of the bins from gather_from
    // up, within a budget; when the boundary bin is among them
    // the selection ends there. Otherwise (the sample misled, or the
    // budget ran out) the passes below go on from its histogram.
    const size_t gather_from = estimated_gather_bin(entries, Ks, velmora::host::splr::histogram_bits(Te));
    const long long budget = speculation_budget(Ks);
    std::vector<std::vector<Candidate>> gathered(chunks.count);
    std::atomic<long long> gathered_count{0};
    std::atomic<bool> overflow{false};

    // Per chunk: its entries above the region, its entries in the region.
    std::vector<long long> chunk_above(chunks.count, 0), chunk_region(chunks.count);
    for (int c = 0; c < chunks.count; ++c) chunk_region[c] = chunks.hi(c) - chunks.lo(c);
    long long above = 0, region_count = Te;
    Region region;
    bool all_equal = false;  // every key in the region is the same
    std::vector<std::vector<long long>> histograms(chunks.count);
    std::vector<std::uint64_t> low(chunks.count), high(chunks.count);
    // Exact zeros, the plan's underflowed entries, are often the largest
    // group of equal keys, and a boundary can fall among them; subnormals
    // share their bins, so zeros are counted apart, which ends the narrowing
    // there at once.
    const std::uint64_t zero_key = velmora::radix_order_key(0.0);
    std::vector<long long> zeros(chunks.count);

    do {
        const int bits = region.prefix_bits == 0 ? velmora::host::splr::histogram_bits(Te)
                                                 : std::min(kNarrowBits, 64 - region.prefix_bits);
        const size_t bins = size_t{1} << bits;
        const int shift = 64 - bits;
        const int skip = region.prefix_bits;
        const bool first = skip == 0;
        const bool gather = first && gather_from < bins;
        const std::uint64_t gather_key = gather ? std::uint64_t{gather_from} << shift : 0;
#pragma omp parallel for schedule(static) num_threads(chunks.count)
        for (int c = 0; c < chunks.count; ++c) {
            std::vector<long long>& h = histograms[c];
            h.assign(bins, 0);
            std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max(), highest = 0;
            long long zero_count = 0;
            std::vector<Candidate>& mine = gathered[c];
            size_t reported = 0;  // of mine, in gathered_count
            entries.for_tiles(chunks.lo(c), chunks.hi(c), [&](long long t0, const double* v, int w) {
                if (first) {
                    const bool gathering = gather && !overflow.load(std::memory_order_relaxed);
                    count_tile(entries.fma, v, w, t0, shift, h.data(), gather_key, gathering ? &mine : nullptr,
                               lowest, highest, zero_count);
                } else {
                    for (int l = 0; l < w; ++l) {
                        const std::uint64_t key = velmora::radix_order_key(v[l]);
                        if (!region.holds(key)) continue;
                        ++h[(key << skip) >> shift];
                        lowest = std::min(lowest, key);
                        highest = std::max(highest, key);
                        zero_count += key == zero_key;
                    }
                }
                // The shared count is told in batches (an atomic per tile
                // would make the chunks' cores contend for it).
                if (!gather || mine.size() - reported < kGatherBatch) return;
                const long long batch = static_cast<long long>(mine.size() - reported);
                reported = mine.size();
                if (overflow.load(std::memory_order_relaxed) || gathered_count.fetch_add(batch) + batch > budget) {
                    overflow.store(true, std::memory_order_relaxed);
                    std::vector<Candidate>().swap(mine);
                    reported = 0;
                }
            });
            low[c] = lowest;
            high[c] = highest;
            zeros[c] = zero_count;
        }
        const std::uint64_t lowest = *std::min_element(low.begin(), low.end());
        const std::uint64_t highest = *std::max_element(high.begin(), high.end());

        const auto [bin, over] = velmora::host::splr::boundary_bin(histograms, bins, Ks - above);
        if (gather && !overflow.load() && bin >= gather_from) {
            long long bin_count = 0;
            for (const std::vector<long long>& h : histograms) bin_count += h[bin];
            return select_gathered(gathered, shift, bin, bin_count, Ks, n, mk);
        }
        for (std::vector<Candidate>& part : gathered) std::vector<Candidate>().swap(part);
        region_count = 0;
        long long zero_total = 0;
        for (int c = 0; c < chunks.count; ++c) {
            const std::vector<long long>& h = histograms[c];
            for (size_t b = bin + 1; b < bins; ++b) chunk_above[c] += h[b];
            chunk_region[c] = h[bin];
            region_count += h[bin];
            zero_total += zeros[c];
        }
        above += over;
        region.prefix = (region.prefix_bits == 0 ? 0 : region.prefix << bits) | bin;
        region.prefix_bits += bits;
        all_equal = lowest == highest;
        if (!all_equal && region.holds(zero_key) && Ks - above > region_count - zero_total) {
            // The boundary is among the zeros: the region's other entries
            // (subnormals) are above it, and the zeros are the region.
            for (int c = 0; c < chunks.count; ++c) {
                chunk_above[c] += chunk_region[c] - zeros[c];
                chunk_region[c] = zeros[c];
            }
            above += region_count - zero_total;
            region_count = zero_total;
            region.prefix = zero_key;
            region.prefix_bits = 64;
            all_equal = true;
        }
    } while (region_count > cap && !all_equal && region.prefix_bits < 64);
    if (region.prefix_bits == 64) all_equal = true;

    // Equal keys are taken by index: each chunk gathers the first of its
    // region's entries up to the count still missing before it. Otherwise
    // the whole region is gathered and selected below.
    const long long need = Ks - above;  // 1 <= need <= region_count
    std::vector<long long> quota(chunk_region);
    if (all_equal) {
        long long missing = need;
        for (int c = 0; c < chunks.count; ++c) {
            quota[c] = std::min(quota[c], missing);
            missing -= quota[c];
        }
    }
    std::vector<long long> sure_offset(chunks.count + 1, 0), cand_offset(chunks.count + 1, 0);
    for (int c = 0; c < chunks.count; ++c) {
        sure_offset[c + 1] = sure_offset[c] + chunk_above[c];
        cand_offset[c + 1] = cand_offset[c] + quota[c];
    }
    std::vector<Entry> chosen(Ks);
    std::vector<Candidate> candidates(cand_offset[chunks.count]);

#pragma omp parallel for schedule(static) num_threads(chunks.count)
    for (int c = 0; c < chunks.count; ++c) {
        long long s = sure_offset[c], k = cand_offset[c];
        const long long k_end = cand_offset[c + 1];
        entries.for_tiles(chunks.lo(c), chunks.hi(c), [&](long long t0, const double* v, int w) {
            for (int l = 0; l < w; ++l) {
                const std::uint64_t key = velmora::radix_order_key(v[l]);
                if (region.above(key)) {
                    chosen[s++] = Entry{velmora::kept_entry_position(t0 + l, n, mk), v[l]};
                } else if (k < k_end && region.holds(key)) {
                    candidates[k++] = Candidate{key, t0 + l};
                }
            }
        });
    }

    if (need < static_cast<long long>(candidates.size()))
        std::nth_element(candidates.begin(), candidates.begin() + (need - 1), candidates.end(),
                         velmora::host::splr::larger_candidate);
    for (long long k = 0; k < need; ++k)
        chosen[above + k] = Entry{velmora::kept_entry_position(candidates[k].index, n, mk),
                                  value_of_order_key(candidates[k].key)};
    return chosen;
}

// Every eligible entry (Ks equal to their count), as (position, value).
std::vector<Entry> all_entries(const EligibleEntries& entries, int n) {
    const long long Te = entries.count();
    const Chunks chunks{Te, threads_for(Te)};
    std::vector<Entry> chosen(Te);
    const int mk = entries.mk;
#pragma omp parallel for schedule(static) num_threads(chunks.count)
    for (int c = 0; c < chunks.count; ++c)
        entries.for_tiles(chunks.lo(c), chunks.hi(c), [&](long long t0, const double* v, int w) {
            for (int l = 0; l < w; ++l) chosen[t0 + l] = Entry{velmora::kept_entry_position(t0 + l, n, mk), v[l]};
        });
    return chosen;
}

}  // namespace

void launch_T_objfn_grad_online_for(const double* gamma, const PointClouds& pc, const double* ab, double reg,
                                    bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                    double* /*host_partials*/, cudaStream_t /*stream*/,
                                    const SplrMarginalTerms& terms) {
    const int n = pc.n, m = pc.m;
    const bool fma = fma_costs();
    velmora::host::splr::plan_sums(n, m, T_scratch, [&](int i, double* row, double* columns) {
        plan_row_entries(fma, pc, i, gamma[i], gamma + n, reg, 0, m, row);
        return accumulate_row(row, columns, m);
    });
    velmora::host::splr::finish_objective_gradient(gamma, ab, reg, n, m, with_gnorm, grad, objfn, gnorm, T_scratch,
                                                   terms);
}

void launch_line_search_online_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                              const PointClouds& pc, const double* ab, double reg, double* gamma,
                                              double* grad, double& objfn, double& dg, double& gnorm,
                                              double* T_scratch, double* host_partials, cudaStream_t stream,
                                              const SplrMarginalTerms& terms) {
    const int n = pc.n, m = pc.m;
    if (n > 0 && m > 0) {
        velmora::host::splr::line_search_trial_iterate(gamma_prev, direc, step, gamma, n, m, terms);
        double unused_gnorm = 0.0;
        launch_T_objfn_grad_online_for(gamma, pc, ab, reg, false, grad, objfn, unused_gnorm, T_scratch, host_partials,
                                       stream, terms);
        dg = velmora::host::splr::line_search_slope(grad, direc, n, m, terms);
    } else {
        // An empty problem has no plan to evaluate.
        objfn = 0.0;
        dg = 0.0;
    }
    gnorm = compute_l2_norm_cuda(grad, n + splr_kept_columns(m, terms), stream);
}

void launch_sphess_online_for(const double* gamma, const PointClouds& pc, const double* T_scratch, double reg,
                              double shift, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                              bool reuse_pattern, cudaStream_t /*stream*/, const SplrMarginalTerms& terms) {
    const int n = pc.n, m = pc.m;
    if (n <= 0 || m <= 0) return;
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    const HessianDiagonal diagonal{T_scratch, T_scratch + n, n, shift, reg, &terms};
    const bool fma = fma_costs();

    if (!reuse_pattern) {
        const EligibleEntries entries{pc, gamma, reg, mk, fma};
        std::vector<Entry> offdiagonal;
        if (Ks > 0) offdiagonal = Ks == entries.count() ? all_entries(entries, n) : select_online(entries, n, Ks);
        velmora::host::splr::assemble_pattern(offdiagonal, n, mk, val, Hflatind, diagonal);
        // The row counts are gathered in rowptr itself and summed in place.
        velmora::host::splr::csr_conversion(Hflatind, colind, rowptr, rowptr + 1, nnz, Hsize);
        return;
    }

    // A kept pattern: the diagonal from the sums, the plan entries from their
    // points, a tile at a time (the entries' exponents exponentiated together,
    // as the dense refresh does), and the CSR index arrays left as they are.
    const double* alpha = gamma;
    const double* beta = gamma + n;
    constexpr long long kRefreshTile = 512;
#pragma omp parallel for schedule(static) num_threads(threads_for(nnz * (pc.d + 1)))
    for (long long start = 0; start < nnz; start += kRefreshTile) {
        const long long stop = std::min(start + kRefreshTile, nnz);
        double x[kRefreshTile];
        long long where[kRefreshTile], pi[kRefreshTile], pj[kRefreshTile];
        long long count = 0;
        for (long long k = start; k < stop; ++k) {
            const long long p = Hflatind[k];
            const long long row = p / Hsize;
            const long long col = p - row * Hsize;
            if (row == col) {
                val[k] = velmora::host::splr::diagonal_entry(row, diagonal);
            } else {
                pi[count] = col;  // the plan entry (i, j) sits at (n + j, i)
                pj[count] = row - n;
                where[count++] = k;
            }
        }
        costs_of_pairs(fma, pc, pi, pj, count, x);
        for (long long c = 0; c < count; ++c) x[c] = velmora::plan_exponent(alpha[pi[c]], beta[pj[c]], x[c], reg);
        exp_in_place(x, count);
        for (long long c = 0; c < count; ++c) val[where[c]] = x[c];
    }
}

size_t sparse_hessian_online_bytes_for(int n, int m, int K, const SplrMarginalTerms& terms) {
    if (n <= 0 || m <= 0) return 0;
    const int mk = splr_kept_columns(m, terms);
    const long long Ks = kept_offdiagonal_count_of(K, n, mk);
    const long long Te = static_cast<long long>(n) * mk;
    if (Ks == 0) return 0;
    // The chosen entries, then the sort's buffer; for a selection, while the
    // chosen entries are filled, the histograms, what the first pass gathers
    // (its budget, and per chunk a batch and a tile past it) and the boundary bin's
    // candidates copied from it (the later passes' gathering needs less).
    const size_t chosen = static_cast<size_t>(Ks) * sizeof(Entry);
    if (Ks == Te) return 2 * chosen;
    const int chunks = threads_for(Te);
    const size_t bins = size_t{1} << std::max(velmora::host::splr::histogram_bits(Te), kNarrowBits);
    const size_t gathered =
        static_cast<size_t>(speculation_budget(Ks)) + static_cast<size_t>(chunks) * (kGatherBatch + kTile);
    const size_t selecting = static_cast<size_t>(chunks) * bins * sizeof(long long) + 2 * gathered * sizeof(Candidate);
    return chosen + std::max(chosen, selecting);
}
