// Host launchers of the sparse Hessian pipeline (declared in
// sinkhorn_splr_kernel.h).
//
// The plan pass splits rows among the OpenMP threads: a row's sum needs no
// atomics, and each thread keeps its own column sums, added at the end. Every
// plan entry, in the plan pass and in the value refresh, goes through the one
// exp_in_place() below, so a refresh at the same iterate reproduces the stored
// values bit for bit. The top-K selection is a radix-style threshold search:
// a histogram of the top bits of the order keys finds the bin holding the
// K-th largest value; entries above it are taken outright and only that bin is
// searched with std::nth_element (equal values by index). Two passes over the
// values, no sort of them.
// The passes that the launchers on point clouds share (splr_passes.h) are
// defined here.
#include "sinkhorn_splr_kernel.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ot_math.h"
#include "host/splr_passes.h"
#include "host/vec_math.h"
#include "platform/algorithms/topk.h"

using velmora::host::Isa;
using velmora::host::quotient;
using velmora::host::vexp;
using velmora::host::splr::accumulate_row;
using velmora::host::splr::Candidate;
using velmora::host::splr::csr_conversion;
using velmora::host::splr::diagonal_entry;
using velmora::host::splr::Entry;
using velmora::host::splr::exp_in_place;
using velmora::host::splr::finish_objective_gradient;
using velmora::host::splr::HessianDiagonal;
using velmora::host::splr::histogram_bits;
using velmora::host::splr::plan_row_exponents;
using velmora::host::splr::plan_sums;
using velmora::host::splr::threads_for;

namespace {

// x[k] = exp(x[k]), the same bits for a value wherever it sits in x. The
// compiler may give a vectorised loop's remainder other code than its body
// (other vector widths, other fused multiply-adds), so every element goes
// through one fixed-width chunk: the remainder is padded to a full chunk (on
// AVX-512, masked). One body per instruction set, chosen at run time.
constexpr int kExpChunk = 8;

inline __attribute__((always_inline)) void exp_in_place_portable(double* x, long long count) {
    long long k = 0;
    for (; k + kExpChunk <= count; k += kExpChunk) {
#pragma omp simd
        for (int l = 0; l < kExpChunk; ++l) x[k + l] = vexp(x[k + l]);
    }
    if (k < count) {
        alignas(64) double remainder[kExpChunk] = {};
        std::copy(x + k, x + count, remainder);
#pragma omp simd
        for (int l = 0; l < kExpChunk; ++l) remainder[l] = vexp(remainder[l]);
        std::copy(remainder, remainder + (count - k), x + k);
    }
}

// out[j] = ((alpha_i + beta_j) - M_ij) / reg, the exact quotient (see
// quotient() in vec_math.h: the bits of the division).
template <bool kFma>
inline __attribute__((always_inline)) void plan_row_exponents_portable(const double* Mi, double alpha_i,
                                                                       const double* beta, double* out, int m,
                                                                       double reg, double inv) {
#pragma omp simd
    for (int j = 0; j < m; ++j) out[j] = quotient<kFma>((alpha_i + beta[j]) - Mi[j], reg, inv);
}

void exp_in_place_baseline(double* x, long long count) { exp_in_place_portable(x, count); }
void plan_row_exponents_baseline(const double* Mi, double alpha_i, const double* beta, double* out, int m, double reg,
                                 double inv) {
    plan_row_exponents_portable<false>(Mi, alpha_i, beta, out, m, reg, inv);
}

#if VELMORA_X86_DISPATCH
VELMORA_TARGET_AVX2 void exp_in_place_avx2(double* x, long long count) { exp_in_place_portable(x, count); }
VELMORA_TARGET_AVX2 void plan_row_exponents_avx2(const double* Mi, double alpha_i, const double* beta, double* out,
                                                 int m, double reg, double inv) {
    plan_row_exponents_portable<true>(Mi, alpha_i, beta, out, m, reg, inv);
}

VELMORA_TARGET_AVX512 void exp_in_place_avx512(double* x, long long count) {
    long long k = 0;
    for (; k + 8 <= count; k += 8) _mm512_storeu_pd(x + k, velmora::host::exp8(_mm512_loadu_pd(x + k)));
    if (k < count) {
        const __mmask8 mask = velmora::host::tail_mask(static_cast<int>(count - k));
        _mm512_mask_storeu_pd(x + k, mask, velmora::host::exp8(_mm512_maskz_loadu_pd(mask, x + k)));
    }
}

VELMORA_TARGET_AVX512 void plan_row_exponents_avx512(const double* Mi, double alpha_i, const double* beta,
                                                     double* out, int m, double reg, double inv) {
    const __m512d vreg = _mm512_set1_pd(reg), vinv = _mm512_set1_pd(inv), va = _mm512_set1_pd(alpha_i);
    for (int j = 0; j < m; j += 8) {
        const __mmask8 k = m - j >= 8 ? 0xFF : velmora::host::tail_mask(m - j);
        const __m512d x = _mm512_sub_pd(_mm512_add_pd(va, _mm512_maskz_loadu_pd(k, beta + j)),
                                        _mm512_maskz_loadu_pd(k, Mi + j));
        _mm512_mask_storeu_pd(out + j, k, velmora::host::quot8(x, vreg, vinv));
    }
}
#endif

}  // namespace

namespace velmora::host::splr {

void exp_in_place(double* x, long long count) {
#if VELMORA_X86_DISPATCH
    const Isa level = velmora::host::isa();
    if (level == Isa::kAvx512) return exp_in_place_avx512(x, count);
    if (level == Isa::kAvx2) return exp_in_place_avx2(x, count);
#endif
    exp_in_place_baseline(x, count);
}

void plan_row_exponents(const double* Mi, double alpha_i, const double* beta, double* out, int m, double reg) {
    const double inv = 1.0 / reg;
#if VELMORA_X86_DISPATCH
    const Isa level = velmora::host::quotient_by_reciprocal_ok(reg) ? velmora::host::isa() : Isa::kBaseline;
    if (level == Isa::kAvx512) return plan_row_exponents_avx512(Mi, alpha_i, beta, out, m, reg, inv);
    if (level == Isa::kAvx2) return plan_row_exponents_avx2(Mi, alpha_i, beta, out, m, reg, inv);
#endif
    plan_row_exponents_baseline(Mi, alpha_i, beta, out, m, reg, inv);
}

VELMORA_SIMD_CLONES double accumulate_row(const double* Ti, double* column_sums, int m) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < m; ++j) {
        sum += Ti[j];
        column_sums[j] += Ti[j];
    }
    return sum;
}

int histogram_bits(long long Te) {
    int bits = 8;
    while (bits < 16 && (Te >> (bits + 4)) != 0) ++bits;
    return bits;
}

BoundaryBin boundary_bin(const std::vector<std::vector<long long>>& histograms, size_t bins, long long need) {
    long long above = 0;
    size_t boundary = bins;
    while (boundary > 0) {
        --boundary;
        long long count = 0;
        for (const std::vector<long long>& h : histograms) count += h[boundary];
        if (above + count >= need) break;
        above += count;
    }
    return BoundaryBin{boundary, above};
}

}  // namespace velmora::host::splr

namespace {

// Indices of the Ks largest Tvalues; among equal values at the boundary those
// of the smaller indices.
std::vector<long long> select_largest(const double* Tvalues, long long Te, long long Ks) {
    std::vector<long long> chosen(Ks);
    if (Ks == Te) {
        for (long long t = 0; t < Te; ++t) chosen[t] = t;
        return chosen;
    }
    const int threads = threads_for(Te);
    const int bits = histogram_bits(Te);
    const int key_shift = 64 - bits;
    const size_t bins = size_t{1} << bits;
    std::vector<std::vector<long long>> histograms(threads, std::vector<long long>(bins, 0));
    auto chunk = [&](int tid, long long& lo, long long& hi) {
        lo = Te * tid / threads;
        hi = Te * (tid + 1) / threads;
    };

    // Chunks are loop iterations, not thread numbers: OpenMP may run the
    // region with fewer threads than asked (thread limits, dynamic teams,
    // nesting), and every chunk must still be counted and collected.
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int tid = 0; tid < threads; ++tid) {
        long long lo, hi;
        chunk(tid, lo, hi);
        long long* h = histograms[tid].data();
        for (long long t = lo; t < hi; ++t) ++h[velmora::radix_order_key(Tvalues[t]) >> key_shift];
    }

    const auto [boundary, above] = velmora::host::splr::boundary_bin(histograms, bins, Ks);

    // Each thread writes its sure entries and its boundary candidates at
    // offsets known from the histograms.
    std::vector<long long> sure_offset(threads + 1, 0), cand_offset(threads + 1, 0);
    for (int tid = 0; tid < threads; ++tid) {
        long long sure = 0;
        for (size_t b = boundary + 1; b < bins; ++b) sure += histograms[tid][b];
        sure_offset[tid + 1] = sure_offset[tid] + sure;
        cand_offset[tid + 1] = cand_offset[tid] + histograms[tid][boundary];
    }
    std::vector<Candidate> candidates(cand_offset[threads]);

#pragma omp parallel for schedule(static) num_threads(threads)
    for (int tid = 0; tid < threads; ++tid) {
        long long lo, hi;
        chunk(tid, lo, hi);
        long long s = sure_offset[tid], c = cand_offset[tid];
        for (long long t = lo; t < hi; ++t) {
            const std::uint64_t key = velmora::radix_order_key(Tvalues[t]);
            const size_t bin = key >> key_shift;
            if (bin > boundary) {
                chosen[s++] = t;
            } else if (bin == boundary) {
                candidates[c++] = Candidate{key, t};
            }
        }
    }

    const long long need = Ks - above;  // 1 <= need <= candidates.size()
    if (need < static_cast<long long>(candidates.size()))
        std::nth_element(candidates.begin(), candidates.begin() + (need - 1), candidates.end(),
                         velmora::host::splr::larger_candidate);
    for (long long c = 0; c < need; ++c) chosen[above + c] = candidates[c].index;
    return chosen;
}

// Sorts entries by position, all of which lie in [0, 2^bits): a least
// significant digit radix sort, a few linear passes where a comparison sort
// of millions of entries (K near n * (m - 1)) would take much longer.
void sort_by_position(std::vector<Entry>& entries, int bits) {
    auto by_position = [](const Entry& x, const Entry& y) { return x.position < y.position; };
    if (entries.size() < 1024) {
        std::sort(entries.begin(), entries.end(), by_position);
        return;
    }
    constexpr int kDigitBits = 11;
    constexpr size_t kBuckets = size_t{1} << kDigitBits;
    std::vector<Entry> buffer(entries.size());
    Entry* from = entries.data();
    Entry* to = buffer.data();
    std::vector<size_t> offset(kBuckets + 1);
    for (int shift = 0; shift < bits; shift += kDigitBits) {
        std::fill(offset.begin(), offset.end(), 0);
        for (size_t k = 0; k < entries.size(); ++k) ++offset[((from[k].position >> shift) & (kBuckets - 1)) + 1];
        for (size_t b = 0; b < kBuckets; ++b) offset[b + 1] += offset[b];
        for (size_t k = 0; k < entries.size(); ++k) to[offset[(from[k].position >> shift) & (kBuckets - 1)]++] = from[k];
        std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + entries.size(), entries.data());
}

// Number of low bits that hold every flat position below Hsize^2.
int position_bits(long long Hsize) {
    const unsigned long long largest = static_cast<unsigned long long>(Hsize) * Hsize - 1;
    int bits = 1;
    while (bits < 63 && (largest >> bits) != 0) ++bits;
    return bits;
}

}  // namespace

namespace velmora::host::splr {

void assemble_pattern(std::vector<Entry>& offdiagonal, int n, int mk, double* val, long long* Hflatind,
                      const HessianDiagonal& diagonal) {
    const long long Hsize = static_cast<long long>(n) + mk;
    if (!offdiagonal.empty()) sort_by_position(offdiagonal, position_bits(Hsize));

    // Merge with the diagonal (position d * (Hsize + 1)), itself ascending.
    long long out = 0, d = 0;
    for (const Entry& e : offdiagonal) {
        for (; d * (Hsize + 1) < e.position; ++d, ++out) {
            val[out] = diagonal_entry(d, diagonal);
            Hflatind[out] = d * (Hsize + 1);
        }
        val[out] = e.value;
        Hflatind[out] = e.position;
        ++out;
    }
    for (; d < Hsize; ++d, ++out) {
        val[out] = diagonal_entry(d, diagonal);
        Hflatind[out] = d * (Hsize + 1);
    }
}

double diagonal_entry(long long d, const HessianDiagonal& diagonal) {
    const int n = diagonal.n;
    const double sum = d < n ? diagonal.Trowsums[d] : diagonal.Tcolsums[d - n];
    if (diagonal.terms == nullptr || !diagonal.terms->relaxed()) return sum + diagonal.shift;
    const SplrMarginalTerms& terms = *diagonal.terms;
    return velmora::relaxed_diagonal(sum, diagonal.shift, terms.targets[d], d < n ? terms.lambda_a : terms.lambda_b,
                                     diagonal.reg);
}

}  // namespace velmora::host::splr

namespace {

// The exact entries of row i at gamma: exp(((alpha_i + beta_j) - M_ij) / reg).
void exact_row(const double* gamma, const double* M, double reg, int n, int m, int i, double* row) {
    const long long r = i;
    plan_row_exponents(M + r * m, gamma[i], gamma + n, row, m, reg);
    exp_in_place(row, m);
}

// Row i from the stored plan, (Tref_ij * v_j) * u_i over the first mk
// columns (the factors u, then v, in scale), the others exact: its sum, its
// entries added into columns. One pass, no row written.
VELMORA_SIMD_CLONES double stored_row_sum(const double* gamma, const double* M, double reg, int n, int m, int mk,
                                          const StoredPlan& stored, int i, double* row, double* columns) {
    const double* Ti = stored.Tref + static_cast<long long>(i) * mk;
    const double* v = stored.scale + n;
    const double u = stored.scale[i];
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < mk; ++j) {
        const double t = (Ti[j] * v[j]) * u;
        sum += t;
        columns[j] += t;
    }
    if (mk < m) {
        const long long r = i;
        plan_row_exponents(M + r * m + mk, gamma[i], gamma + n + mk, row, m - mk, reg);
        exp_in_place(row, m - mk);
        sum += accumulate_row(row, columns + mk, m - mk);
    }
    return sum;
}

// The factors exp((gamma_k - ref_k) / reg) of a plan from the stored one
// into stored.scale (1 beyond the kept entries), and whether gamma lies
// within kStoredPlanReach of the reference; a NaN distance fails the test as
// an infinite one does.
bool stored_factors(const double* gamma, const StoredPlan& stored, double reg, int n, int m, int mk) {
    const long long total = static_cast<long long>(n) + m;
    double reach = 0.0;
    for (long long k = 0; k < total; ++k) {
        const bool kept = k < n || k - n < mk;
        const double x = kept ? (gamma[k] - stored.gamma_ref[k]) / reg : 0.0;
        const double d = std::fabs(x);
        if (!(d <= reach)) reach = d != d ? INFINITY : d;
        stored.scale[k] = kept ? std::exp(x) : 1.0;
    }
    return reach <= kStoredPlanReach;
}

// Row groups of the column sums from a stored plan: a fixed number, so that
// the sums do not depend on how many threads run them.
constexpr int kColumnGroups = 16;

// Column sums (columns, m) of the plan at gamma from the stored one: fixed
// row groups, each with sums of its own, added in group order.
void stored_column_sums(const double* gamma, const double* M, double reg, int n, int m, int mk,
                        const StoredPlan& stored, double* columns) {
    const int groups = std::max(1, std::min(n, kColumnGroups));
    std::vector<double> group_sums(static_cast<size_t>(groups) * m, 0.0);
    const double* v = stored.scale + n;
    const int threads = std::min(threads_for(static_cast<long long>(n) * m), groups);
#pragma omp parallel num_threads(threads)
    {
        std::vector<double> row(static_cast<size_t>(m - mk) + 1);
#pragma omp for schedule(static)
        for (int g = 0; g < groups; ++g) {
            double* sums = group_sums.data() + static_cast<size_t>(g) * m;
            const int lo = static_cast<int>(static_cast<long long>(n) * g / groups);
            const int hi = static_cast<int>(static_cast<long long>(n) * (g + 1) / groups);
            for (int i = lo; i < hi; ++i) {
                const double* Ti = stored.Tref + static_cast<long long>(i) * mk;
                const double u = stored.scale[i];
#pragma omp simd
                for (int j = 0; j < mk; ++j) sums[j] += (Ti[j] * v[j]) * u;
                if (mk < m) {
                    plan_row_exponents(M + static_cast<long long>(i) * m + mk, gamma[i], gamma + n + mk, row.data(),
                                       m - mk, reg);
                    exp_in_place(row.data(), m - mk);
                    for (int j = mk; j < m; ++j) sums[j] += row[j - mk];
                }
            }
        }
    }
    for (int j = 0; j < m; ++j) {
        double s = 0.0;
        for (int g = 0; g < groups; ++g) s += group_sums[static_cast<size_t>(g) * m + j];
        columns[j] = s;
    }
}

// Row sums (rows, n) of the plan at gamma from the stored one.
void stored_row_sums(const double* gamma, const double* M, double reg, int n, int m, int mk, const StoredPlan& stored,
                     double* rows) {
    const double* v = stored.scale + n;
#pragma omp parallel num_threads(threads_for(static_cast<long long>(n) * m))
    {
        std::vector<double> row(static_cast<size_t>(m - mk) + 1);
#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i) {
            const double* Ti = stored.Tref + static_cast<long long>(i) * mk;
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            for (int j = 0; j < mk; ++j) sum += Ti[j] * v[j];
            sum *= stored.scale[i];
            if (mk < m) {
                plan_row_exponents(M + static_cast<long long>(i) * m + mk, gamma[i], gamma + n + mk, row.data(),
                                   m - mk, reg);
                exp_in_place(row.data(), m - mk);
                for (int j = 0; j < m - mk; ++j) sum += row[j];
            }
            rows[i] = sum;
        }
    }
}

}  // namespace

namespace velmora::host::splr {

void finish_objective_gradient(const double* gamma, const double* ab, double reg, int n, int m, bool with_gnorm,
                               double* grad, double& objfn, double& gnorm, const double* T_scratch,
                               const SplrMarginalTerms& terms) {
    const long long total = static_cast<long long>(n) + m;
    const double* Trowsums = T_scratch;
    double mass = 0.0, dot = 0.0, gsq = 0.0;
#pragma omp simd reduction(+ : mass)
    for (int i = 0; i < n; ++i) mass += Trowsums[i];
    if (!terms.relaxed()) {
#pragma omp simd reduction(+ : dot)
        for (long long k = 0; k < total; ++k) dot += gamma[k] * ab[k];
#pragma omp simd reduction(+ : gsq)
        for (long long k = 0; k < total - 1; ++k) {
            const double g = T_scratch[k] - ab[k];  // Trowsums then Tcolsums, contiguous
            grad[k] = g;
            gsq += g * g;
        }
        objfn = std::fma(mass, reg, -dot);
    } else {
        // O(n + m): the targets, the relaxed sides' lambda * t and the held
        // sides' <x, w>, and the full gradient.
        double relaxed = 0.0;
        double balance[kSplrBalanceSums] = {};
        for (long long k = 0; k < total; ++k) {
            const double lambda = k < n ? terms.lambda_a : terms.lambda_b;
            const double t = velmora::relaxed_target(ab[k], terms.offsets[k], gamma[k], lambda);
            terms.targets[k] = t;
            if (velmora::holds_exactly(lambda))
                dot += gamma[k] * ab[k];
            else
                relaxed += lambda * t;
            const double g = T_scratch[k] - t;
            grad[k] = g;
            gsq += g * g;
            if (terms.balance != nullptr) {
                double* side = balance + (k < n ? 0 : 4);
                side[kBalanceTargetSum] += t;
                side[kBalanceGradSquares] = std::fma(g, g, side[kBalanceGradSquares]);
                side[kBalanceGradTarget] = std::fma(g, t, side[kBalanceGradTarget]);
                side[kBalanceTargetSquares] = std::fma(t, t, side[kBalanceTargetSquares]);
            }
        }
        objfn = std::fma(mass, reg, -dot) + relaxed;
        if (terms.balance != nullptr) std::copy(balance, balance + kSplrBalanceSums, terms.balance);
    }
    if (with_gnorm) gnorm = std::sqrt(gsq);
}

}  // namespace velmora::host::splr

void launch_T_objfn_grad_for(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                             bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm,
                             double* T_scratch, double* Tvalues, double* /*host_partials*/, cudaStream_t /*stream*/,
                             const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const bool stored = store_T && mk > 0;
    plan_sums(n, m, T_scratch, [&](int i, double* row, double* columns) {
        exact_row(gamma, M, reg, n, m, i, row);
        if (stored)
            std::memcpy(Tvalues + static_cast<long long>(i) * mk, row, static_cast<size_t>(mk) * sizeof(double));
        return accumulate_row(row, columns, m);
    });
    finish_objective_gradient(gamma, ab, reg, n, m, with_gnorm, grad, objfn, gnorm, T_scratch, terms);
}

bool launch_T_objfn_grad_from_stored_for(const double* gamma, const double* M, const double* ab, double reg, int n,
                                         int m, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                         const StoredPlan& stored, double* /*host_partials*/,
                                         cudaStream_t /*stream*/, const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    if (!stored_factors(gamma, stored, reg, n, m, mk)) return false;
    plan_sums(n, m, T_scratch, [&](int i, double* row, double* columns) {
        return stored_row_sum(gamma, M, reg, n, m, mk, stored, i, row, columns);
    });
    finish_objective_gradient(gamma, ab, reg, n, m, true, grad, objfn, gnorm, T_scratch, terms);
    return true;
}

bool launch_sinkhorn_update_from_stored_for(double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                            bool columns, const StoredPlan& stored, double* scratch,
                                            double* /*host_partials*/, cudaStream_t /*stream*/,
                                            const SplrMarginalTerms& terms) {
    if (n <= 0 || m <= 0) return false;
    const int mk = splr_kept_columns(m, terms);
    if (!stored_factors(gamma, stored, reg, n, m, mk)) return false;
    const int count = columns ? m : n;
    const long long offset = columns ? n : 0;
    double* sums = scratch + offset;
    double* next = scratch + n + m;
    if (columns)
        stored_column_sums(gamma, M, reg, n, m, mk, stored, sums);
    else
        stored_row_sums(gamma, M, reg, n, m, mk, stored, sums);
    bool usable = true;
    for (int k = 0; k < count; ++k) {
        const double s = sums[k];
        if (!(s > 0.0 && s <= 1.7976931348623157e308)) usable = false;
        next[k] = gamma[offset + k] + reg * std::log(ab[offset + k] / s);
    }
    if (!usable) return false;
    std::copy(next, next + count, gamma + offset);
    return true;
}

namespace {

// The selection and the merge with the diagonal for mk kept columns.
void sparsify(const double* Tvalues, int n, int mk, int Ks, double* val, long long* Hflatind,
              const HessianDiagonal& diagonal) {
    const long long Te = static_cast<long long>(n) * mk;
    std::vector<Entry> offdiagonal(Ks);
    if (Ks > 0) {
        const std::vector<long long> chosen = select_largest(Tvalues, Te, Ks);
        for (int k = 0; k < Ks; ++k)
            offdiagonal[k] = Entry{velmora::kept_entry_position(chosen[k], n, mk), Tvalues[chosen[k]]};
    }
    velmora::host::splr::assemble_pattern(offdiagonal, n, mk, val, Hflatind, diagonal);
}

}  // namespace

void launch_H_sparsification(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m, int K,
                             double shift, double* val, long long* Hflatind, cudaStream_t /*stream*/) {
    const int Ks = kept_offdiagonal_count(K, n, m);
    sparsify(Tvalues, n, m - 1, Ks, val, Hflatind, HessianDiagonal{Trowsums, Tcolsums, n, shift, 0.0, nullptr});
}

void launch_H_sparsification_for(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m,
                                 int K, double shift, double* val, long long* Hflatind, cudaStream_t stream, double reg,
                                 const SplrMarginalTerms& terms) {
    if (!terms.relaxed())
        return launch_H_sparsification(Tvalues, Trowsums, Tcolsums, n, m, K, shift, val, Hflatind, stream);
    const int Ks = kept_offdiagonal_count_of(K, n, m);
    sparsify(Tvalues, n, m, Ks, val, Hflatind, HessianDiagonal{Trowsums, Tcolsums, n, shift, reg, &terms});
}

namespace velmora::host::splr {

void csr_conversion(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, long long nnz,
                    long long Hsize) {
    std::fill(row_counts, row_counts + Hsize, 0);
#pragma omp parallel for schedule(static) num_threads(threads_for(nnz))
    for (long long k = 0; k < nnz; ++k) {
        const long long p = Hflatind[k];
        const long long row = p / Hsize;
        colind[k] = static_cast<int>(p - row * Hsize);
#pragma omp atomic update
        ++row_counts[row];
    }
    int running = 0;
    rowptr[0] = 0;
    for (long long r = 0; r < Hsize; ++r) {
        running += row_counts[r];
        rowptr[r + 1] = running;
    }
}

}  // namespace velmora::host::splr

void launch_csr_conversion(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n, int m,
                           cudaStream_t /*stream*/) {
    const long long Hsize = static_cast<long long>(n) + m - 1;
    csr_conversion(Hflatind, colind, rowptr, row_counts, Ks + Hsize, Hsize);
}

void launch_csr_conversion_for(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n,
                               int m, cudaStream_t /*stream*/, const SplrMarginalTerms& terms) {
    const long long Hsize = static_cast<long long>(n) + splr_kept_columns(m, terms);
    csr_conversion(Hflatind, colind, rowptr, row_counts, Ks + Hsize, Hsize);
}

void launch_sphess_for(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                       double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                       bool reuse_pattern, cudaStream_t stream, const SplrMarginalTerms& terms) {
    const bool relaxed = terms.relaxed();
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    const double* Trowsums = T_scratch;
    const double* Tcolsums = T_scratch + n;
    if (!reuse_pattern) {
        launch_H_sparsification_for(Tvalues, Trowsums, Tcolsums, n, m, Ks, shift, val, Hflatind, stream, reg, terms);
    } else {
        const double* alpha = gamma;
        const double* beta = gamma + n;
        const HessianDiagonal relaxed_diagonal{Trowsums, Tcolsums, n, shift, reg, &terms};
        // Tiles: the diagonal values directly, the plan entries' exponents
        // gathered and exponentiated together.
        constexpr long long kTile = 512;
#pragma omp parallel for schedule(static) num_threads(threads_for(nnz))
        for (long long start = 0; start < nnz; start += kTile) {
            const long long stop = std::min(start + kTile, nnz);
            double x[kTile];
            long long where[kTile];
            long long count = 0;
            for (long long k = start; k < stop; ++k) {
                const long long p = Hflatind[k];
                const long long row = p / Hsize;
                const long long col = p - row * Hsize;
                if (row == col && relaxed) {
                    val[k] = diagonal_entry(row, relaxed_diagonal);
                } else if (row < n) {
                    val[k] = Trowsums[row] + shift;
                } else if (col >= n) {
                    val[k] = Tcolsums[col - n] + shift;
                } else {
                    const long long i = col, j = row - n;
                    x[count] = velmora::plan_exponent(alpha[i], beta[j], M[i * m + j], reg);
                    where[count++] = k;
                }
            }
            exp_in_place(x, count);
            for (long long c = 0; c < count; ++c) val[where[c]] = x[c];
        }
    }
    // A kept pattern keeps its CSR index arrays. For a new one the row
    // counts are gathered in rowptr itself and summed in place.
    if (!reuse_pattern) launch_csr_conversion_for(Hflatind, colind, rowptr, rowptr + 1, Ks, n, m, stream, terms);
}

void shift_gamma(double* gamma, int n, int m, cudaStream_t /*stream*/) {
    const long long last = static_cast<long long>(n) + m - 1;
    if (last < 0) return;
    const double g = gamma[last];
    for (long long i = 0; i < n; ++i) gamma[i] = gamma[i] + g;
    for (long long i = n; i < last; ++i) gamma[i] = gamma[i] + (-g);
    gamma[last] = 0.0;
}

void launch_relaxed_translation(double* gamma, const double* T_scratch, double k, double scale_a, double scale_b,
                                int n, int m, double* targets, double* grad, cudaStream_t /*stream*/) {
    const long long total = static_cast<long long>(n) + m;
    for (long long i = 0; i < total; ++i) {
        const bool row = i < n;
        gamma[i] = gamma[i] + (row ? k : -k);
        const double t = targets[i] * (row ? scale_a : scale_b);
        targets[i] = t;
        grad[i] = T_scratch[i] - t;
    }
}

// The host launchers borrow no scratch.
size_t sparse_hessian_scratch_bytes(int, int, int) { return 0; }
size_t sparse_hessian_scratch_bytes_for(int, int, int, const SplrMarginalTerms&) { return 0; }
