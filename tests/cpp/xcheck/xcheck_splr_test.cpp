// Cross-check of the sparse Hessian launchers (sinkhorn_splr_kernel.h): host
// build against emulated build, both against a reference written here (plan
// entries with the C library's exp, sums in long double, top-K by a full sort).
//
// Expected agreement: flat positions and CSR index arrays exactly; the
// selected top-K set exactly (the data are random and continuous, so there
// are no ties at the selection boundary); plan entries to kExpUlps (the
// kernels' exp is the C library's, so the emulated ones to the bit); sums,
// objective, gradient and its norm to kSumTol relative to the sum of the
// magnitudes of their terms; shift_gamma to the bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "xcheck_support.h"

namespace xcheck {
namespace {

// Off-diagonal entries the sparsified Hessian keeps for a requested K.
long long kept_count(long long K, long long Te) { return std::min(std::max(K, 1LL), Te); }

// Requested K: non-positive, 1, moderate, every entry, more than every entry.
std::vector<int> k_values(long long Te) {
    const int te = static_cast<int>(Te);
    return {-3, 0, 1, std::max(2, te / 3), te, te + 3};
}

struct SplrProblem {
    int n, m;
    long long Hsize, Te;
    double reg;
    std::vector<double> M, gamma, ab;
};

// Costs in [0, 2), duals in [-1, 1], weights in (0.1, 1]: plan entries
// between e^-11 and e^6, all distinct. With this reg, x / reg and
// x * (1 / reg) differ for about a quarter of all x (with 0.5 or 0.3 never).
SplrProblem make_splr_problem(Shape s, std::uint64_t seed) {
    SplrProblem p{s.n, s.m, (long long)s.n + s.m - 1, (long long)s.n * (s.m - 1), 0.37,
                  uniform((size_t)s.n * s.m, 0.0, 2.0, seed), uniform((size_t)s.n + s.m, -1.0, 1.0, seed + 1),
                  uniform((size_t)s.n + s.m, 0.1, 1.0, seed + 2)};
    return p;
}

// The launchers' exponent, ((alpha_i + beta_j) - M_ij) / reg, in this order.
double plan_entry(const SplrProblem& p, const std::vector<double>& gamma, long long i, long long j) {
    return std::exp(((gamma[i] + gamma[p.n + j]) - p.M[i * p.m + j]) / p.reg);
}

struct PlanReference {
    std::vector<double> plan;  // n * m
    std::vector<double> rowsums, colsums;
    std::vector<double> grad, grad_scale;  // scale: |marginal| + |weight|
    double objfn, obj_scale, gnorm, gnorm_scale;
    std::vector<double> Tvalues;     // compact layout: (i, j < m - 1) at i * (m - 1) + j
    std::vector<long long> Tflatind;  // (n + j) * Hsize + i
};

PlanReference reference_plan(const SplrProblem& p, const std::vector<double>& gamma) {
    const int n = p.n, m = p.m;
    PlanReference r;
    r.plan.resize((size_t)n * m);
    std::vector<long double> rows(n, 0), cols(m, 0);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < m; ++j) {
            const double t = plan_entry(p, gamma, i, j);
            r.plan[i * m + j] = t;
            rows[i] += t;
            cols[j] += t;
        }
    r.rowsums.assign(rows.begin(), rows.end());
    r.colsums.assign(cols.begin(), cols.end());

    long double mass = 0, dot = 0, abs_dot = 0, gsq = 0, scale_sq = 0;
    for (int i = 0; i < n; ++i) mass += rows[i];
    for (long long k = 0; k < n + m; ++k) {
        dot += (long double)gamma[k] * p.ab[k];
        abs_dot += std::fabs((long double)gamma[k] * p.ab[k]);
    }
    for (long long k = 0; k < p.Hsize; ++k) {
        const long double s = k < n ? rows[k] : cols[k - n];
        const long double g = s - p.ab[k];
        r.grad.push_back((double)g);
        r.grad_scale.push_back((double)(s + p.ab[k]));
        gsq += g * g;
        scale_sq += (s + p.ab[k]) * (s + p.ab[k]);
    }
    r.objfn = (double)(p.reg * mass - dot);
    r.obj_scale = (double)(p.reg * mass + abs_dot);
    r.gnorm = std::sqrt((double)gsq);
    r.gnorm_scale = std::sqrt((double)scale_sq);

    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j + 1 < m; ++j) {
            r.Tvalues.push_back(r.plan[i * m + j]);
            r.Tflatind.push_back((n + j) * p.Hsize + i);
        }
    return r;
}

// A sparse Hessian pattern: the Ks largest plan entries of the first m - 1
// columns plus the diagonal, sorted by flat position, and its CSR indices.
struct Pattern {
    std::vector<long long> position;
    std::vector<int> colind, rowptr;
};

Pattern reference_pattern(const PlanReference& r, long long Hsize, long long Ks) {
    std::vector<long long> order(r.Tvalues.size());
    std::iota(order.begin(), order.end(), 0LL);
    std::sort(order.begin(), order.end(), [&](long long x, long long y) { return r.Tvalues[x] > r.Tvalues[y]; });
    Pattern pat;
    for (long long k = 0; k < Ks; ++k) pat.position.push_back(r.Tflatind[order[k]]);
    for (long long d = 0; d < Hsize; ++d) pat.position.push_back(d * (Hsize + 1));
    std::sort(pat.position.begin(), pat.position.end());
    pat.rowptr.assign(Hsize + 1, 0);
    for (const long long p : pat.position) {
        pat.colind.push_back((int)(p % Hsize));
        ++pat.rowptr[p / Hsize + 1];
    }
    for (long long row = 0; row < Hsize; ++row) pat.rowptr[row + 1] += pat.rowptr[row];
    return pat;
}

// Values of the shifted Hessian at the pattern's positions, against the
// reference at the same iterate: diagonal entries (marginal + shift) to
// kSumTol, plan entries to `plan_ulps`.
::testing::AssertionResult values_match(const std::vector<double>& val, const Pattern& pat, const PlanReference& r,
                                        const SplrProblem& p, double shift, std::int64_t plan_ulps) {
    if (val.size() < pat.position.size()) return ::testing::AssertionFailure() << "too few values";
    for (size_t k = 0; k < pat.position.size(); ++k) {
        const long long row = pat.position[k] / p.Hsize, col = pat.position[k] % p.Hsize;
        if (row == col) {
            const double sum = row < p.n ? r.rowsums[row] : r.colsums[row - p.n];
            auto res = close(val[k], sum + shift, sum + shift);
            if (!res) return res << " (diagonal " << row << ")";
        } else {
            const double t = r.plan[col * p.m + (row - p.n)];
            if (ulp_distance(val[k], t) > plan_ulps)
                return ::testing::AssertionFailure() << std::setprecision(17) << "entry " << k << " at (" << row << ", "
                                                     << col << "): " << val[k] << " vs " << t << " ("
                                                     << ulp_distance(val[k], t) << " ulp)";
        }
    }
    return ::testing::AssertionSuccess();
}

// Poisoned output buffers of one build, with guard entries past the end.
constexpr int kGuard = 2;
constexpr double kGuardValue = -4321.0;
constexpr long long kGuardIndex = -77;

struct HessianBuffers {
    std::vector<double> val;
    std::vector<long long> Hflatind;
    std::vector<int> colind, rowptr;

    HessianBuffers(long long nnz, long long Hsize)
        : val(nnz + kGuard, kGuardValue),
          Hflatind(nnz + kGuard, kGuardIndex),
          colind(nnz + kGuard, -5),
          rowptr(Hsize + 1 + kGuard, -5) {}

    // The first `count` entries of each array as written.
    std::vector<double> values(long long count) const { return {val.begin(), val.begin() + count}; }
    std::vector<long long> positions(long long count) const { return {Hflatind.begin(), Hflatind.begin() + count}; }
    std::vector<int> columns(long long count) const { return {colind.begin(), colind.begin() + count}; }
    std::vector<int> rows(long long Hsize) const { return {rowptr.begin(), rowptr.begin() + Hsize + 1}; }

    ::testing::AssertionResult guards_intact(long long nnz, long long Hsize) const {
        for (int g = 0; g < kGuard; ++g) {
            if (val[nnz + g] != kGuardValue || Hflatind[nnz + g] != kGuardIndex || colind[nnz + g] != -5 ||
                rowptr[Hsize + 1 + g] != -5)
                return ::testing::AssertionFailure() << "written past the end (guard " << g << ")";
        }
        return ::testing::AssertionSuccess();
    }
};

class SplrCrossCheck : public CrossCheck, public ::testing::WithParamInterface<Shape> {};

// Plan, marginals, objective, gradient and norm under every flag
// combination. Outputs a flag switches off must keep their old contents.
TEST_P(SplrCrossCheck, PlanObjectiveAndGradient) {
    const Shape s = GetParam();
    const SplrProblem p = make_splr_problem(s, 500 + s.n * 7 + s.m);
    const PlanReference r = reference_plan(p, p.gamma);
    const long long total = (long long)s.n + s.m;
    const double kUntouched = 7.25, kUntouchedNorm = -1.0;

    for (const bool store_T : {false, true})
        for (const bool with_gnorm : {false, true}) {
            SCOPED_TRACE(std::string("store_T ") + (store_T ? "on" : "off") + ", with_gnorm " +
                         (with_gnorm ? "on" : "off"));
            std::vector<double> scratch[2], grad[2];
            double objfn[2], gnorm[2];
            const VelmoraLauncherTable* tables[2] = {host_, emu_};
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                Partials partials(t, 512);
                // Slots beyond the launch's blocks must not be read.
                std::fill(partials.get(), partials.get() + 512, kNaN);
                // Sums, then the stored entries, then a guard of untouched slots.
                scratch[k].assign(total + p.Te + kGuard, kUntouched);
                std::fill(scratch[k].begin(), scratch[k].begin() + total, kNaN);  // zeroed by the launcher
                grad[k].assign(p.Hsize, kNaN);
                objfn[k] = kNaN;
                gnorm[k] = kUntouchedNorm;
                t->T_objfn_grad(p.gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, store_T, with_gnorm,
                                grad[k].data(), objfn[k], gnorm[k], scratch[k].data(), scratch[k].data() + total,
                                partials.get(),
                                t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad"));

                SCOPED_TRACE(t->target);
                EXPECT_TRUE(close(objfn[k], r.objfn, r.obj_scale)) << "objective";
                if (with_gnorm) {
                    EXPECT_TRUE(close(gnorm[k], r.gnorm, r.gnorm_scale)) << "gradient norm";
                } else {
                    EXPECT_EQ(gnorm[k], kUntouchedNorm) << "gnorm written without with_gnorm";
                }
                for (long long i = 0; i < p.Hsize; ++i)
                    EXPECT_TRUE(close(grad[k][i], r.grad[i], r.grad_scale[i])) << "gradient " << i;
                for (int i = 0; i < s.n; ++i)
                    EXPECT_TRUE(close(scratch[k][i], r.rowsums[i], r.rowsums[i])) << "row sum " << i;
                for (int j = 0; j < s.m; ++j)
                    EXPECT_TRUE(close(scratch[k][s.n + j], r.colsums[j], r.colsums[j])) << "column sum " << j;

                const std::vector<double> Tvalues(scratch[k].begin() + total, scratch[k].begin() + total + p.Te);
                if (store_T) {
                    EXPECT_TRUE(within_ulps(Tvalues, r.Tvalues, k == 0 ? kExpUlps : 0)) << "stored plan entries";
                } else {
                    EXPECT_TRUE(same_values(Tvalues, std::vector<double>(p.Te, kUntouched)))
                        << "plan entries written without store_T";
                }
                // Never past n * (m - 1) entries, even when the buffer is longer.
                for (long long e = total + p.Te; e < (long long)scratch[k].size(); ++e)
                    ASSERT_EQ(scratch[k][e], kUntouched) << "slot " << e << " past the stored entries";
            }
            EXPECT_TRUE(close(objfn[0], objfn[1], r.obj_scale)) << "objective, host vs emulated";
            if (with_gnorm) {
                EXPECT_TRUE(close(gnorm[0], gnorm[1], r.gnorm_scale)) << "norm, host vs emulated";
            }
            for (long long i = 0; i < p.Hsize; ++i)
                EXPECT_TRUE(close(grad[0][i], grad[1][i], r.grad_scale[i])) << "gradient " << i << ", host vs emulated";
        }
}

// Top-K sparsification and CSR assembly on identical inputs: only
// selection, copying, one addition and integer work remain, so both builds
// must give the reference's result to the bit.
TEST_P(SplrCrossCheck, SparsificationAndCsrMatchTheReference) {
    const Shape s = GetParam();
    const SplrProblem p = make_splr_problem(s, 600 + s.n * 7 + s.m);
    const PlanReference r = reference_plan(p, p.gamma);

    for (const int K : k_values(p.Te))
        for (const double shift : {0.0, 0.375}) {
            SCOPED_TRACE("K = " + std::to_string(K) + ", shift = " + std::to_string(shift));
            const long long Ks = kept_count(K, p.Te), nnz = Ks + p.Hsize;
            const Pattern pat = reference_pattern(r, p.Hsize, Ks);
            std::vector<double> expected(nnz);
            for (long long k = 0; k < nnz; ++k) {
                const long long row = pat.position[k] / p.Hsize, col = pat.position[k] % p.Hsize;
                expected[k] = row != col ? r.plan[col * s.m + (row - s.n)]
                                         : (row < s.n ? r.rowsums[row] : r.colsums[row - s.n]) + shift;
            }
            for (const VelmoraLauncherTable* t : {host_, emu_}) {
                SCOPED_TRACE(t->target);
                HessianBuffers h(nnz, p.Hsize);
                t->H_sparsification(r.Tvalues.data(), r.rowsums.data(), r.colsums.data(), s.n, s.m, K, shift, h.val.data(), h.Hflatind.data(), t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_H_sparsification"));
                EXPECT_EQ(h.positions(nnz), pat.position);
                EXPECT_TRUE(same_values(h.values(nnz), expected));

                // A scratch full of garbage must not leak into the counts.
                std::vector<int> row_counts(p.Hsize, 1 << 20);
                t->csr_conversion(h.Hflatind.data(), h.colind.data(), h.rowptr.data(), row_counts.data(), (int)Ks, s.n,
                                  s.m, t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_csr_conversion"));
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(p.Hsize), pat.rowptr);
                EXPECT_TRUE(h.guards_intact(nnz, p.Hsize));
            }
        }
}

// The driver's sequence in each build, from its own plan: a new pattern,
// a refresh at the same iterate, a refresh at a new iterate. The pattern and
// CSR indices must agree exactly; values to the plan entries' tolerance.
TEST_P(SplrCrossCheck, SparseHessianBuildAndRefresh) {
    const Shape s = GetParam();
    const SplrProblem p = make_splr_problem(s, 700 + s.n * 7 + s.m);
    std::vector<double> gamma2 = uniform((size_t)s.n + s.m, -0.25, 0.25, 800 + s.n);
    for (size_t k = 0; k < gamma2.size(); ++k) gamma2[k] += p.gamma[k];
    const PlanReference r1 = reference_plan(p, p.gamma), r2 = reference_plan(p, gamma2);
    const long long total = (long long)s.n + s.m;

    // Each build's plan pass at both iterates, run once. Restoring these
    // buffers before a build is the state a fresh plan pass would leave.
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    std::vector<double> scratch1[2], scratch2[2];
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables[k];
        Partials partials(t, 512);
        std::vector<double> grad(p.Hsize);
        double objfn = 0, gnorm = 0;
        scratch1[k].assign(total + p.Te, kNaN);
        t->T_objfn_grad(p.gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, true, false, grad.data(), objfn,
                        gnorm, scratch1[k].data(), scratch1[k].data() + total, partials.get(), t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad"));
        // The second pass stores nothing: the refresh does not need it.
        scratch2[k] = scratch1[k];
        t->T_objfn_grad(gamma2.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, false, true, grad.data(), objfn,
                        gnorm, scratch2[k].data(), scratch2[k].data() + total, partials.get(), t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad"));
    }

    for (const int K : k_values(p.Te))
        for (const double shift : {0.0, 0.375}) {
            SCOPED_TRACE("K = " + std::to_string(K) + ", shift = " + std::to_string(shift));
            const long long Ks = kept_count(K, p.Te), nnz = Ks + p.Hsize;
            const Pattern pat = reference_pattern(r1, p.Hsize, Ks);
            std::vector<double> built[2], same[2], moved[2];
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                SCOPED_TRACE(t->target);
                const std::int64_t ulps = k == 0 ? kExpUlps : 0;
                HessianBuffers h(nnz, p.Hsize);
                std::vector<double> scratch = scratch1[k];

                t->sphess(p.gamma.data(), p.M.data(), scratch.data(), scratch.data() + total, p.reg, shift, s.n, s.m, K,
                          h.val.data(), h.Hflatind.data(), h.colind.data(), h.rowptr.data(), false,
                          t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_sphess (new pattern)"));
                ASSERT_EQ(t->stream_synchronize(t->per_thread_stream), 0);  // the launcher may return first
                EXPECT_EQ(h.positions(nnz), pat.position) << "selected pattern";
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(p.Hsize), pat.rowptr);
                built[k] = h.values(nnz);
                EXPECT_TRUE(values_match(built[k], pat, r1, p, shift, ulps)) << "new pattern";

                // Same iterate: the refresh repeats the plan pass's arithmetic,
                // and leaves the pattern's CSR index arrays as they are (the
                // checks below find them unchanged).
                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                t->sphess(p.gamma.data(), p.M.data(), scratch.data(), scratch.data() + total, p.reg, shift, s.n, s.m, K,
                          h.val.data(), h.Hflatind.data(), h.colind.data(), h.rowptr.data(), true,
                          t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_sphess (refresh, same iterate)"));
                ASSERT_EQ(t->stream_synchronize(t->per_thread_stream), 0);  // the launcher may return first
                same[k] = h.values(nnz);
                EXPECT_TRUE(same_values(same[k], built[k])) << "refresh at the same iterate";
                EXPECT_EQ(h.positions(nnz), pat.position);
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(p.Hsize), pat.rowptr);

                // New iterate, old pattern.
                scratch = scratch2[k];
                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                t->sphess(gamma2.data(), p.M.data(), scratch.data(), scratch.data() + total, p.reg, shift, s.n, s.m, K,
                          h.val.data(), h.Hflatind.data(), h.colind.data(), h.rowptr.data(), true,
                          t->per_thread_stream);
                EXPECT_TRUE(no_error_after(t, "launch_sphess (refresh, new iterate)"));
                ASSERT_EQ(t->stream_synchronize(t->per_thread_stream), 0);  // the launcher may return first
                moved[k] = h.values(nnz);
                EXPECT_TRUE(values_match(moved[k], pat, r2, p, shift, ulps)) << "refresh at a new iterate";
                EXPECT_EQ(h.positions(nnz), pat.position);
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(p.Hsize), pat.rowptr);
                EXPECT_TRUE(h.guards_intact(nnz, p.Hsize));
            }
            // Host against emulated, entry by entry.
            for (const auto* v : {&built, &moved}) {
                const std::vector<double>& a = (*v)[0];
                const std::vector<double>& b = (*v)[1];
                for (long long k = 0; k < nnz; ++k) {
                    const long long row = pat.position[k] / p.Hsize, col = pat.position[k] % p.Hsize;
                    if (row == col)
                        EXPECT_TRUE(close(a[k], b[k], std::fabs(a[k]))) << "diagonal " << row << ", host vs emulated";
                    else
                        EXPECT_LE(ulp_distance(a[k], b[k]), kExpUlps) << "entry " << k << ", host vs emulated";
                }
            }
        }
}

// Every alpha_i + beta_j is kept and beta_{m-1} becomes 0, with the same
// additions in both builds. Past n + m = 65536 the kernel's grid is capped.
TEST_P(SplrCrossCheck, ShiftGammaToTheBit) {
    const Shape s = GetParam();
    const long long total = (long long)s.n + s.m;
    const std::vector<double> gamma = uniform(total, -3.0, 3.0, 900 + s.n * 7 + s.m);
    std::vector<double> expected = gamma;
    const double g = gamma[total - 1];
    for (long long i = 0; i < total - 1; ++i) expected[i] = gamma[i] + (i < s.n ? g : -g);
    expected[total - 1] = 0.0;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        std::vector<double> v = gamma;
        t->shift_gamma(v.data(), s.n, s.m, t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "shift_gamma"));
        finish(t);
        EXPECT_TRUE(same_values(v, expected));
        // Already normalised: unchanged.
        t->shift_gamma(v.data(), s.n, s.m, kLegacyStream);
        EXPECT_TRUE(no_error_after(t, "shift_gamma"));
        finish(t);
        EXPECT_TRUE(same_values(v, expected)) << "second shift";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SplrCrossCheck,
                         ::testing::Values(Shape{1, 1}, Shape{1, 7}, Shape{7, 1}, Shape{2, 3}, Shape{33, 65},
                                           Shape{256, 256}, Shape{300, 17},
                                           // n + m past the objective grid's 256 blocks of 256
                                           Shape{70001, 2},
                                           // few rows: the kernels' plan pass splits its rows into chunks
                                           Shape{3, 2500}),
                         shape_name);

// Hand-worked case: n = 2, m = 3, K = 2, T_00 and T_11 the two largest of
// the four eligible entries.
TEST_F(CrossCheck, SparsificationOfATwoByThreePlan) {
    const double Tvalues[4] = {0.9, 0.1, 0.2, 0.8};     // (0,0) (0,1) (1,0) (1,1)
    // Their flat positions (2 + j) * 4 + i are 8, 12, 9 and 13.
    const double rowsums[2] = {1.5, 2.5}, colsums[3] = {1.25, 2.0, 3.0};
    const std::vector<long long> positions = {0, 5, 8, 10, 13, 15};
    const std::vector<double> values = {2.0, 3.0, 0.9, 1.75, 0.8, 2.5};  // shift 0.5 on the diagonal
    const std::vector<int> colind = {0, 1, 0, 2, 1, 3}, rowptr = {0, 1, 2, 4, 6};
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        HessianBuffers h(6, 4);
        std::vector<int> row_counts(4, 99);
        t->H_sparsification(Tvalues, rowsums, colsums, 2, 3, 2, 0.5, h.val.data(), h.Hflatind.data(),
                            kLegacyStream);
        EXPECT_TRUE(no_error_after(t, "launch_H_sparsification"));
        t->csr_conversion(h.Hflatind.data(), h.colind.data(), h.rowptr.data(), row_counts.data(), 2, 2, 3,
                          kLegacyStream);
        EXPECT_TRUE(no_error_after(t, "launch_csr_conversion"));
        EXPECT_EQ(h.positions(6), positions);
        EXPECT_TRUE(same_values(h.values(6), values));
        EXPECT_EQ(h.columns(6), colind);
        EXPECT_EQ(h.rows(4), rowptr);
        EXPECT_EQ(row_counts, std::vector<int>({1, 1, 2, 2}));
        EXPECT_TRUE(h.guards_intact(6, 4));
    }
}

// Plan entries from a few values, so that many are equal at the selection
// boundary: both builds keep, of the equal ones, those of the smallest
// indices (the same set in every run and on every target). Large enough for
// the host's selection to run on several threads.
TEST_F(CrossCheck, SparsificationKeepsTheFirstOfEqualValues) {
    const int n = 200, m = 201;
    const long long Te = static_cast<long long>(n) * (m - 1), Hsize = n + m - 1;
    const double levels[4] = {0.125, 0.25, 0.5, 0.75};
    std::mt19937_64 gen(5);
    std::vector<double> Tvalues(Te);
    for (double& v : Tvalues) v = levels[gen() % 4];
    const std::vector<double> rowsums(n, 2.0), colsums(m, 3.0);
    std::vector<long long> order(Te);
    std::iota(order.begin(), order.end(), 0LL);
    std::stable_sort(order.begin(), order.end(), [&](long long x, long long y) { return Tvalues[x] > Tvalues[y]; });
    for (const int K : {1, 777, 10000, 25000}) {
        SCOPED_TRACE("K = " + std::to_string(K));
        const long long nnz = K + Hsize;
        std::vector<long long> expected;
        for (long long k = 0; k < K; ++k) {
            const long long t = order[k], i = t / (m - 1), j = t % (m - 1);
            expected.push_back((n + j) * Hsize + i);
        }
        for (long long d = 0; d < Hsize; ++d) expected.push_back(d * (Hsize + 1));
        std::sort(expected.begin(), expected.end());
        for (const VelmoraLauncherTable* t : {host_, emu_}) {
            SCOPED_TRACE(t->target);
            HessianBuffers h(nnz, Hsize);
            t->H_sparsification(Tvalues.data(), rowsums.data(), colsums.data(), n, m, K, 0.0, h.val.data(),
                                h.Hflatind.data(), t->per_thread_stream);
            EXPECT_TRUE(no_error_after(t, "launch_H_sparsification"));
            EXPECT_EQ(h.positions(nnz), expected);
        }
    }
}

// A dual vector of one entry is only zeroed; an empty one is not touched.
TEST_F(CrossCheck, ShiftGammaOfOneAndNoEntries) {
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        double v[2] = {3.5, 8.0};
        t->shift_gamma(v, 0, 1, kLegacyStream);
        EXPECT_TRUE(no_error_after(t, "shift_gamma"));
        finish(t);
        EXPECT_EQ(v[0], 0.0);
        EXPECT_EQ(v[1], 8.0);
        v[0] = 3.5;
        t->shift_gamma(v, 0, 0, kLegacyStream);
        EXPECT_TRUE(no_error_after(t, "shift_gamma"));
        finish(t);
        EXPECT_EQ(v[0], 3.5);
        EXPECT_EQ(v[1], 8.0);
    }
}

// ---------------------------------------------------------------------------
// Relaxed marginals: the same launchers with the relaxed terms. Every dual
// entry is free (Hsize = n + m), the entries of all m columns are stored
// (Tvalues[i * m + j]) and eligible; a side of finite lambda has the target
// t = w exp((c - x) / lambda), adds lambda * sum t to the objective and
// reg * t / lambda to its diagonal; a held side (infinite lambda) has t = w
// and adds -<x, w>. The gradient is sums - t.

struct RelaxedCase {
    Shape shape;
    double lambda_a, lambda_b;
};

void PrintTo(const RelaxedCase& c, std::ostream* os) {
    *os << c.shape.n << "x" << c.shape.m << " lambda " << c.lambda_a << ", " << c.lambda_b;
}

struct RelaxedReference {
    std::vector<double> rowsums, colsums, targets, grad, grad_scale, Tvalues, diagonal_curvature;
    std::vector<long long> Tflatind;  // (n + j) * (n + m) + i
    double objfn, obj_scale, gnorm, gnorm_scale;
};

// In long double from the plan entries of reference_plan (the launchers'
// exponent with the C library's exp).
RelaxedReference reference_relaxed(const SplrProblem& p, const std::vector<double>& gamma, const std::vector<double>& c,
                                   double la, double lb) {
    const int n = p.n, m = p.m;
    const long long total = (long long)n + m;
    const PlanReference plan = reference_plan(p, gamma);
    RelaxedReference r;
    r.rowsums = plan.rowsums;
    r.colsums = plan.colsums;
    long double mass = 0, obj_abs = 0, linear = 0, gsq = 0, scale_sq = 0;
    for (int i = 0; i < n; ++i) mass += plan.rowsums[i];
    for (long long k = 0; k < total; ++k) {
        const double lambda = k < n ? la : lb;
        long double t = p.ab[k];
        if (std::isinf(lambda)) {
            linear -= (long double)gamma[k] * p.ab[k];
            obj_abs += std::fabs((long double)gamma[k] * p.ab[k]);
            r.diagonal_curvature.push_back(0.0);
        } else {
            t = p.ab[k] * std::exp(((long double)c[k] - gamma[k]) / lambda);
            linear += lambda * t;
            obj_abs += lambda * t;
            r.diagonal_curvature.push_back((double)(p.reg * t / lambda));
        }
        r.targets.push_back((double)t);
        const long double sum = k < n ? plan.rowsums[k] : plan.colsums[k - n];
        const long double g = sum - t;
        r.grad.push_back((double)g);
        r.grad_scale.push_back((double)(sum + t));
        gsq += g * g;
        scale_sq += (sum + t) * (sum + t);
    }
    r.objfn = (double)(p.reg * mass + linear);
    r.obj_scale = (double)(p.reg * mass + obj_abs);
    r.gnorm = std::sqrt((double)gsq);
    r.gnorm_scale = std::sqrt((double)scale_sq);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < m; ++j) {
            r.Tvalues.push_back(plan.plan[i * m + j]);
            r.Tflatind.push_back((n + j) * total + i);
        }
    return r;
}

// Offsets near the duals, so that the targets lie between e^-2 and e^2 of
// the weights at the lambdas below.
std::vector<double> relaxed_offsets(const SplrProblem& p, std::uint64_t seed) {
    std::vector<double> c = uniform(p.gamma.size(), -0.3, 0.3, seed);
    for (size_t k = 0; k < c.size(); ++k) c[k] += p.gamma[k];
    return c;
}

class SplrRelaxedCrossCheck : public CrossCheck, public ::testing::WithParamInterface<RelaxedCase> {};

// Plan, sums, targets, objective, full gradient and its norm; the entries of
// every column stored, none past n * m.
TEST_P(SplrRelaxedCrossCheck, PlanObjectiveAndGradient) {
    const RelaxedCase rc = GetParam();
    const Shape s = rc.shape;
    const SplrProblem p = make_splr_problem(s, 1500 + s.n * 7 + s.m);
    const std::vector<double> c = relaxed_offsets(p, 1600 + s.n);
    const RelaxedReference r = reference_relaxed(p, p.gamma, c, rc.lambda_a, rc.lambda_b);
    const long long total = (long long)s.n + s.m, Te = (long long)s.n * s.m;
    const double kUntouched = 7.25;

    std::vector<double> grad[2], targets[2];
    double objfn[2], gnorm[2];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables[k];
        SCOPED_TRACE(t->target);
        Partials partials(t, 512);
        std::fill(partials.get(), partials.get() + 512, kNaN);
        std::vector<double> scratch(total + Te + kGuard, kUntouched);
        grad[k].assign(total, kNaN);
        targets[k].assign(total, kNaN);
        objfn[k] = gnorm[k] = kNaN;
        t->T_objfn_grad_relaxed(p.gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, true, true, grad[k].data(),
                                objfn[k], gnorm[k], scratch.data(), scratch.data() + total, partials.get(),
                                t->per_thread_stream, c.data(), rc.lambda_a, rc.lambda_b, targets[k].data());
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad (relaxed)"));
        EXPECT_TRUE(close(objfn[k], r.objfn, r.obj_scale)) << "objective";
        EXPECT_TRUE(close(gnorm[k], r.gnorm, r.gnorm_scale)) << "gradient norm";
        for (long long i = 0; i < total; ++i) {
            EXPECT_TRUE(close(targets[k][i], r.targets[i], r.targets[i])) << "target " << i;
            EXPECT_TRUE(close(grad[k][i], r.grad[i], r.grad_scale[i])) << "gradient " << i;
        }
        for (int i = 0; i < s.n; ++i) EXPECT_TRUE(close(scratch[i], r.rowsums[i], r.rowsums[i])) << "row sum " << i;
        for (int j = 0; j < s.m; ++j)
            EXPECT_TRUE(close(scratch[s.n + j], r.colsums[j], r.colsums[j])) << "column sum " << j;
        const std::vector<double> Tvalues(scratch.begin() + total, scratch.begin() + total + Te);
        EXPECT_TRUE(within_ulps(Tvalues, r.Tvalues, k == 0 ? kExpUlps : 0)) << "stored plan entries";
        for (long long e = total + Te; e < (long long)scratch.size(); ++e)
            ASSERT_EQ(scratch[e], kUntouched) << "slot " << e << " past the stored entries";
    }
    EXPECT_TRUE(close(objfn[0], objfn[1], r.obj_scale)) << "objective, host vs emulated";
    EXPECT_TRUE(close(gnorm[0], gnorm[1], r.gnorm_scale)) << "norm, host vs emulated";
    for (long long i = 0; i < total; ++i) {
        EXPECT_TRUE(close(grad[0][i], grad[1][i], r.grad_scale[i])) << "gradient " << i << ", host vs emulated";
        EXPECT_TRUE(close(targets[0][i], targets[1][i], r.targets[i])) << "target " << i << ", host vs emulated";
    }
}

// A new pattern over all m columns, a refresh at the same iterate and one at
// a new iterate: positions and CSR indices exactly, plan entries to kExpUlps,
// the diagonal with the relaxed sides' curvature.
TEST_P(SplrRelaxedCrossCheck, SparseHessianBuildAndRefresh) {
    const RelaxedCase rc = GetParam();
    const Shape s = rc.shape;
    const SplrProblem p = make_splr_problem(s, 1700 + s.n * 7 + s.m);
    const std::vector<double> c = relaxed_offsets(p, 1800 + s.n);
    std::vector<double> gamma2 = uniform((size_t)s.n + s.m, -0.25, 0.25, 1900 + s.n);
    for (size_t k = 0; k < gamma2.size(); ++k) gamma2[k] += p.gamma[k];
    const RelaxedReference r1 = reference_relaxed(p, p.gamma, c, rc.lambda_a, rc.lambda_b);
    const RelaxedReference r2 = reference_relaxed(p, gamma2, c, rc.lambda_a, rc.lambda_b);
    const long long total = (long long)s.n + s.m, Te = (long long)s.n * s.m, Hsize = total;

    // Pattern of the Ks largest entries of r1 plus the diagonal.
    auto pattern = [&](long long Ks) {
        PlanReference as_plan;
        as_plan.Tvalues = r1.Tvalues;
        as_plan.Tflatind = r1.Tflatind;
        return reference_pattern(as_plan, Hsize, Ks);
    };
    auto expect_values = [&](const std::vector<double>& val, const Pattern& pat, const RelaxedReference& r,
                             double shift, std::int64_t ulps) {
        for (size_t k = 0; k < pat.position.size(); ++k) {
            const long long row = pat.position[k] / Hsize, col = pat.position[k] % Hsize;
            if (row == col) {
                const double sum = row < s.n ? r.rowsums[row] : r.colsums[row - s.n];
                const double expected = sum + shift + r.diagonal_curvature[row];
                ASSERT_TRUE(close(val[k], expected, expected)) << "diagonal " << row;
            } else {
                const double t = r.Tvalues[col * s.m + (row - s.n)];
                ASSERT_LE(ulp_distance(val[k], t), ulps) << "entry (" << row << ", " << col << ")";
            }
        }
    };

    for (const int K : {1, std::max(2, (int)(Te / 3)), (int)Te, (int)Te + 3})
        for (const double shift : {0.0, 0.375}) {
            SCOPED_TRACE("K = " + std::to_string(K) + ", shift = " + std::to_string(shift));
            const long long Ks = kept_count(K, Te), nnz = Ks + Hsize;
            const Pattern pat = pattern(Ks);
            std::vector<double> built[2];
            const VelmoraLauncherTable* tables[2] = {host_, emu_};
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                SCOPED_TRACE(t->target);
                const std::int64_t ulps = k == 0 ? kExpUlps : 0;
                Partials partials(t, 512);
                std::vector<double> grad(total), targets(total, kNaN), scratch(total + Te, kNaN);
                double objfn = 0, gnorm = 0;
                auto evaluate = [&](const std::vector<double>& gamma, bool store_T) {
                    t->T_objfn_grad_relaxed(gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, store_T, false,
                                            grad.data(), objfn, gnorm, scratch.data(), scratch.data() + total,
                                            partials.get(), t->per_thread_stream, c.data(), rc.lambda_a, rc.lambda_b,
                                            targets.data());
                    EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad (relaxed)"));
                };
                auto sphess = [&](HessianBuffers& h, const std::vector<double>& gamma, bool reuse) {
                    t->sphess_relaxed(gamma.data(), p.M.data(), scratch.data(), scratch.data() + total, p.reg, shift,
                                      s.n, s.m, K, h.val.data(), h.Hflatind.data(), h.colind.data(), h.rowptr.data(),
                                      reuse, t->per_thread_stream, c.data(), rc.lambda_a, rc.lambda_b, targets.data());
                    EXPECT_TRUE(no_error_after(t, "launch_sphess (relaxed)"));
                    ASSERT_EQ(t->stream_synchronize(t->per_thread_stream), 0);
                };
                HessianBuffers h(nnz, Hsize);
                evaluate(p.gamma, true);
                sphess(h, p.gamma, false);
                EXPECT_EQ(h.positions(nnz), pat.position) << "selected pattern";
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(Hsize), pat.rowptr);
                built[k] = h.values(nnz);
                expect_values(built[k], pat, r1, shift, ulps);

                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                sphess(h, p.gamma, true);
                EXPECT_TRUE(same_values(h.values(nnz), built[k])) << "refresh at the same iterate";

                evaluate(gamma2, false);
                std::fill(h.val.begin(), h.val.begin() + nnz, kNaN);
                sphess(h, gamma2, true);
                expect_values(h.values(nnz), pat, r2, shift, ulps);
                EXPECT_EQ(h.positions(nnz), pat.position);
                EXPECT_EQ(h.columns(nnz), pat.colind);
                EXPECT_EQ(h.rows(Hsize), pat.rowptr);
                EXPECT_TRUE(h.guards_intact(nnz, Hsize));
            }
            for (long long k = 0; k < nnz; ++k) {
                const long long row = pat.position[k] / Hsize, col = pat.position[k] % Hsize;
                if (row == col)
                    EXPECT_TRUE(close(built[0][k], built[1][k], std::fabs(built[0][k]))) << "diagonal " << row;
                else
                    EXPECT_LE(ulp_distance(built[0][k], built[1][k]), kExpUlps) << "entry " << k;
            }
        }
}

// The balance sums a relaxed evaluation reads back (per side: sum t, sum g^2,
// sum g t, sum t^2) against long double, a trial of step 0 giving the same
// bits as the evaluation; then the step along the mass direction on those
// sums, exactly the elementwise update, on both targets.
TEST_P(SplrRelaxedCrossCheck, BalanceSumsAndMassStep) {
    const RelaxedCase rc = GetParam();
    const Shape s = rc.shape;
    const SplrProblem p = make_splr_problem(s, 1900 + s.n * 5 + s.m);
    const std::vector<double> c = relaxed_offsets(p, 2000 + s.n);
    const RelaxedReference r = reference_relaxed(p, p.gamma, c, rc.lambda_a, rc.lambda_b);
    const long long n = s.n, total = n + s.m, Te = n * s.m;
    constexpr size_t kBalancePartials = 1024 + 8 * 256;

    long double want[8] = {}, scale[8] = {};
    for (long long k = 0; k < total; ++k) {
        const int side = k < n ? 0 : 4;
        const long double t = r.targets[k], g = r.grad[k], gs = r.grad_scale[k];
        want[side + 0] += t;
        want[side + 1] += g * g;
        want[side + 2] += g * t;
        want[side + 3] += t * t;
        scale[side + 0] += t;
        scale[side + 1] += gs * gs;
        scale[side + 2] += gs * t;
        scale[side + 3] += t * t;
    }
    const double k_step = 0.137, scale_a = 0.8125, scale_b = 1.3;
    const double kGuardValue = -3.5;

    std::vector<double> balance[2], stepped[2];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables[k];
        SCOPED_TRACE(t->target);
        Partials partials(t, kBalancePartials);
        std::fill(partials.get(), partials.get() + kBalancePartials, kNaN);
        std::vector<double> scratch(total + Te, kNaN), grad(total, kNaN), targets(total, kNaN);
        double objfn = kNaN, gnorm = kNaN, dg = kNaN;
        balance[k].assign(8, kNaN);
        t->T_objfn_grad_balance(p.gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, grad.data(), objfn, gnorm,
                                scratch.data(), scratch.data() + total, partials.get(), t->per_thread_stream, c.data(),
                                rc.lambda_a, rc.lambda_b, targets.data(), balance[k].data());
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad (balance)"));
        for (int q = 0; q < 8; ++q)
            EXPECT_TRUE(close(balance[k][q], (double)want[q], (double)scale[q])) << "balance sum " << q;

        std::vector<double> trial_gamma(total, kNaN), trial_grad(total, kNaN), trial_targets(total, kNaN),
            trial_scratch(total + Te, kNaN), trial_balance(8, kNaN);
        const std::vector<double> zero(total, 0.0);
        t->line_search_balance(p.gamma.data(), zero.data(), 0.0, p.M.data(), p.ab.data(), p.reg, s.n, s.m,
                               trial_gamma.data(), trial_grad.data(), objfn, dg, gnorm, trial_scratch.data(),
                               trial_scratch.data() + total, partials.get(), t->per_thread_stream, c.data(),
                               rc.lambda_a, rc.lambda_b, trial_targets.data(), trial_balance.data());
        EXPECT_TRUE(no_error_after(t, "launch_line_search_computation (balance)"));
        EXPECT_TRUE(same_values(trial_balance, balance[k])) << "trial of step 0 against the evaluation";

        std::vector<double> gamma(p.gamma);
        gamma.push_back(kGuardValue);
        std::vector<double> want_gamma(gamma), want_targets(targets), want_grad(total);
        for (long long i = 0; i < total; ++i) {
            want_gamma[i] = p.gamma[i] + (i < n ? k_step : -k_step);
            want_targets[i] = targets[i] * (i < n ? scale_a : scale_b);
            want_grad[i] = scratch[i] - want_targets[i];
        }
        t->relaxed_translation(gamma.data(), scratch.data(), k_step, scale_a, scale_b, s.n, s.m, targets.data(),
                               grad.data(), t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "launch_relaxed_translation"));
        finish(t);
        EXPECT_TRUE(same_values(gamma, want_gamma)) << "dual after the step (and the entry past it)";
        EXPECT_TRUE(same_values(targets, want_targets)) << "targets after the step";
        EXPECT_TRUE(same_values(grad, want_grad)) << "gradient after the step";
        stepped[k] = grad;
    }
    for (int q = 0; q < 8; ++q)
        EXPECT_TRUE(close(balance[0][q], balance[1][q], (double)scale[q])) << "balance sum " << q << ", host vs emulated";
    for (long long i = 0; i < total; ++i)
        EXPECT_TRUE(close(stepped[0][i], stepped[1][i], r.grad_scale[i])) << "stepped gradient " << i;
}

std::string relaxed_case_name(const ::testing::TestParamInfo<RelaxedCase>& info) {
    auto lambda = [](double x) { return std::isinf(x) ? std::string("held") : std::to_string((int)(x * 10)); };
    const RelaxedCase& c = info.param;
    return std::to_string(c.shape.n) + "x" + std::to_string(c.shape.m) + "_" + lambda(c.lambda_a) + "_" +
           lambda(c.lambda_b);
}

// Both sides relaxed, and each side held in turn; shapes as above, fewer.
INSTANTIATE_TEST_SUITE_P(Shapes, SplrRelaxedCrossCheck,
                         ::testing::Values(RelaxedCase{{1, 1}, 1.0, 0.5}, RelaxedCase{{1, 7}, kInf, 0.3},
                                           RelaxedCase{{7, 1}, 0.2, kInf}, RelaxedCase{{33, 65}, 1.0, 0.5},
                                           RelaxedCase{{33, 65}, kInf, 0.3}, RelaxedCase{{300, 17}, 0.2, kInf},
                                           RelaxedCase{{70001, 2}, 1.0, 0.5}, RelaxedCase{{3, 2500}, kInf, 0.3}),
                         relaxed_case_name);

}  // namespace
}  // namespace xcheck
