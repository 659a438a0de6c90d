// Cross-check of the launchers: the host build (native C++) against the
// emulated build (the CUDA kernels run by the emulator), on the same random
// inputs, and both against a long-double reference written here. This file:
// the vector primitives and the Sinkhorn BCD launchers; xcheck_splr_test.cpp:
// the sparse Hessian launchers; xcheck_low_rank_line_search_test.cpp: the
// low-rank correction and the line-search trial. Loading, tolerances and
// comparisons are in xcheck_support.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "xcheck_support.h"

namespace xcheck {
namespace {

// ---------------------------------------------------------------------------
// Vector primitives.

class VectorCrossCheck : public CrossCheck, public ::testing::WithParamInterface<int> {};

// Element-wise launchers compute one expression per entry: both builds must
// match the C library's value to the bit, including IEEE special cases.
TEST_P(VectorCrossCheck, ElementwiseMatchTheLibraryToTheBit) {
    const int n = GetParam();
    std::vector<double> x = uniform(n, 1e-3, 10.0, 1);
    const std::vector<double> y = uniform(n, -5.0, 5.0, 2);
    const double specials[] = {0.0, -0.0, -1.0, kInf, kNaN, 4.9e-324, 1.0};
    for (size_t k = 0; k < std::size(specials) && k < x.size(); ++k) x[(k * 7919) % n] = specials[k];

    std::vector<double> log_ref(n), scale_ref(n), axpy_ref(n);
    for (int i = 0; i < n; ++i) {
        log_ref[i] = std::log(x[i]);
        scale_ref[i] = x[i] * -0.37;
        axpy_ref[i] = std::fma(x[i], 1.75, y[i]);
    }
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        std::vector<double> out(n, 123.0);
        t->log_vector(x.data(), out.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(out, log_ref));

        std::vector<double> s = x;
        t->scaling_inplace(-0.37, s.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(s, scale_ref));

        t->axpy(x.data(), y.data(), 1.75, out.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(out, axpy_ref));
        // In place on either operand: each entry is read before it is written.
        std::vector<double> into_x = x, into_y = y;
        t->axpy(into_x.data(), y.data(), 1.75, into_x.data(), n, t->per_thread_stream);
        t->axpy(x.data(), into_y.data(), 1.75, into_y.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(into_x, axpy_ref));
        EXPECT_TRUE(same_values(into_y, axpy_ref));
    }
}

// The relaxed marginals' targets w exp((c - x) / lambda) and the damped
// update c + tau (x - c), to the bit, in place too; an infinite lambda gives
// the weights themselves.
TEST_P(VectorCrossCheck, RelaxedMarginalPrimitivesMatchTheLibraryToTheBit) {
    const int n = GetParam();
    const std::vector<double> w = uniform(n, 1e-6, 1.0, 3);
    const std::vector<double> c = uniform(n, -30.0, 0.0, 4);
    const std::vector<double> x = uniform(n, -40.0, 40.0, 5);
    const double lambda = 0.37, tau = 0.37 / (0.37 + 1e-3);
    std::vector<double> target_ref(n), damped_ref(n);
    for (int i = 0; i < n; ++i) {
        target_ref[i] = w[i] * std::exp((c[i] - x[i]) / lambda);
        damped_ref[i] = std::fma(tau, x[i] - c[i], c[i]);
    }
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        std::vector<double> out(n, 123.0);
        t->relaxed_targets(w.data(), c.data(), x.data(), lambda, out.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(out, target_ref));
        t->relaxed_targets(w.data(), c.data(), x.data(), kInf, out.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(out, w));
        std::vector<double> in_place = x;
        t->damped_update(in_place.data(), c.data(), tau, in_place.data(), n, t->per_thread_stream);
        finish(t);
        EXPECT_TRUE(same_values(in_place, damped_ref));
    }
}

// The six reductions against a long-double reference and against each other.
TEST_P(VectorCrossCheck, ReductionsAgree) {
    const int n = GetParam();
    const std::vector<double> x = uniform(n, -1.0, 1.0, 10 + n);
    const std::vector<double> y = uniform(n, -1.0, 1.0, 20 + n);
    long double sq = 0, dot = 0, abs_dot = 0, dist = 0;
    for (int i = 0; i < n; ++i) {
        sq += (long double)x[i] * x[i];
        dot += (long double)x[i] * y[i];
        abs_dot += std::fabs((long double)x[i] * y[i]);
        const long double d = (long double)x[i] - y[i];
        dist += d * d;
    }
    const double norm_ref = std::sqrt((double)sq), dot_ref = (double)dot, dist_ref = std::sqrt((double)dist);

    double results[2][6];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        const VelmoraLauncherTable* t = tables[k];
        SCOPED_TRACE(t->target);
        Partials partials(t, 256);
        // Slots a call does not write must not be read: poison them all.
        for (int s = 0; s < 256; ++s) partials.get()[s] = kNaN;
        CUstream_st* st = t->per_thread_stream;
        results[k][0] = t->l2_norm_partials(x.data(), partials.get(), n, st);
        results[k][1] = t->dot_prod_partials(x.data(), y.data(), partials.get(), n, st);
        results[k][2] = t->l2_norm(x.data(), n, st);
        results[k][3] = t->dot_prod(x.data(), y.data(), n, st);
        results[k][4] = t->l2_distance(x.data(), y.data(), n, st);
        // A later, smaller call on the same buffer reads only its own slots.
        const int small = n > 7 ? 7 : n;
        long double small_sq = 0;
        for (int i = 0; i < small; ++i) small_sq += (long double)x[i] * x[i];
        results[k][5] = t->l2_norm_partials(x.data(), partials.get(), small, st);
        EXPECT_TRUE(close(results[k][5], std::sqrt((double)small_sq), std::sqrt((double)small_sq)));

        EXPECT_TRUE(close(results[k][0], norm_ref, norm_ref)) << "norm, partials scheme";
        EXPECT_TRUE(close(results[k][1], dot_ref, (double)abs_dot)) << "dot product, partials scheme";
        EXPECT_TRUE(close(results[k][2], norm_ref, norm_ref)) << "norm, single scalar";
        EXPECT_TRUE(close(results[k][3], dot_ref, (double)abs_dot)) << "dot product, single scalar";
        EXPECT_TRUE(close(results[k][4], dist_ref, dist_ref)) << "distance";
    }
    const double scales[6] = {norm_ref, (double)abs_dot, norm_ref, (double)abs_dot, dist_ref, norm_ref};
    for (int r = 0; r < 6; ++r) EXPECT_TRUE(close(results[0][r], results[1][r], scales[r])) << "result " << r;
}

// Block caps (65536 = 256 blocks of 256), one past them, and sizes that are
// not multiples of a warp or a block.
INSTANTIATE_TEST_SUITE_P(Sizes, VectorCrossCheck,
                         ::testing::Values(1, 7, 32, 65, 255, 256, 257, 1000, 65536, 65537),
                         [](const ::testing::TestParamInfo<int>& info) { return "n" + std::to_string(info.param); });

TEST_F(CrossCheck, ReductionsOfOneEntry) {
    const double x = -3.25, y = 0.5;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        Partials partials(t, 256);
        CUstream_st* st = t->per_thread_stream;
        EXPECT_EQ(t->l2_norm_partials(&x, partials.get(), 1, st), 3.25);
        EXPECT_EQ(t->l2_norm(&x, 1, st), 3.25);
        EXPECT_EQ(t->dot_prod_partials(&x, &y, partials.get(), 1, st), -1.625);
        EXPECT_EQ(t->dot_prod(&x, &y, 1, st), -1.625);
        EXPECT_EQ(t->l2_distance(&x, &y, 1, st), 3.75);
    }
}

// A NaN in the last block's range reaches every reduction's result.
TEST_F(CrossCheck, NaNPropagatesThroughReductions) {
    const int n = 65537;
    std::vector<double> x = uniform(n, -1.0, 1.0, 3);
    const std::vector<double> y = uniform(n, -1.0, 1.0, 4);
    x[n - 1] = kNaN;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        Partials partials(t, 256);
        CUstream_st* st = t->per_thread_stream;
        EXPECT_TRUE(std::isnan(t->l2_norm_partials(x.data(), partials.get(), n, st)));
        EXPECT_TRUE(std::isnan(t->dot_prod_partials(x.data(), y.data(), partials.get(), n, st)));
        EXPECT_TRUE(std::isnan(t->l2_norm(x.data(), n, st)));
        EXPECT_TRUE(std::isnan(t->dot_prod(x.data(), y.data(), n, st)));
        EXPECT_TRUE(std::isnan(t->l2_distance(x.data(), y.data(), n, st)));
    }
}

// Empty (and negative) lengths: reductions give 0, element-wise launchers
// touch nothing, and no launch error is left behind (checked in TearDown).
TEST_F(CrossCheck, EmptyVectors) {
    for (const int n : {0, -1, -300}) {
        for (const VelmoraLauncherTable* t : {host_, emu_}) {
            SCOPED_TRACE(std::string(t->target) + ", n = " + std::to_string(n));
            double x[2] = {2.0, 3.0}, out[2] = {7.0, 7.0};
            Partials partials(t, 256);
            CUstream_st* st = t->per_thread_stream;
            EXPECT_EQ(t->l2_norm_partials(x, partials.get(), n, st), 0.0);
            EXPECT_EQ(t->dot_prod_partials(x, x, partials.get(), n, st), 0.0);
            EXPECT_EQ(t->l2_norm(x, n, st), 0.0);
            EXPECT_EQ(t->dot_prod(x, x, n, st), 0.0);
            EXPECT_EQ(t->l2_distance(x, out, n, st), 0.0);
            t->log_vector(x, out, n, st);
            t->scaling_inplace(5.0, out, n, st);
            t->axpy(x, x, 2.0, out, n, st);
            EXPECT_EQ(out[0], 7.0);
            EXPECT_EQ(out[1], 7.0);
        }
    }
}

// ---------------------------------------------------------------------------
// Sinkhorn BCD launchers.

struct BcdProblem {
    int n, m;
    double reg;
    std::vector<double> M, alpha, beta, log_a, log_b;
};

// Costs in [0, 2), potentials in [-1, 1], log-weights of weights in (0.1, 1],
// with a forbidden pair (+inf cost) and a zero weight where the shape allows.
BcdProblem make_problem(Shape s, double reg, std::uint64_t seed) {
    BcdProblem p{s.n, s.m, reg, uniform((size_t)s.n * s.m, 0.0, 2.0, seed), uniform(s.n, -1.0, 1.0, seed + 1),
                 uniform(s.m, -1.0, 1.0, seed + 2), uniform(s.n, 0.1, 1.0, seed + 3), uniform(s.m, 0.1, 1.0, seed + 4)};
    for (double& w : p.log_a) w = std::log(w);
    for (double& w : p.log_b) w = std::log(w);
    if (s.n >= 3 && s.m >= 3) {
        p.M[1 * (size_t)s.m + 2] = kInf;
        p.log_a[2] = -kInf;
        p.log_b[1] = -kInf;
    }
    return p;
}

// log sum_k exp(t_k) in long double, with t_k = (other_k - cost_k) / reg.
struct UpdateReference {
    double value, scale;
};

UpdateReference reference_update(const double* cost, size_t stride, const std::vector<double>& other, double log_w,
                                 double reg) {
    long double mx = -INFINITY, sum = 0;
    double max_abs = 0;
    for (size_t k = 0; k < other.size(); ++k) {
        const long double t = ((long double)other[k] - cost[k * stride]) / reg;
        if (t > mx) mx = t;
        if (std::isfinite(cost[k * stride])) max_abs = std::fmax(max_abs, std::fabs(other[k] - cost[k * stride]));
    }
    for (size_t k = 0; k < other.size(); ++k) sum += std::exp(((long double)other[k] - cost[k * stride]) / reg - mx);
    const double value = (double)((log_w - (mx + std::log(sum))) * reg);
    // Rounding of the final expression scales with its operands.
    return {value, std::fabs(value) + max_abs + reg * (1.0 + std::fabs(log_w) + std::log(1.0 + other.size()))};
}

class BcdCrossCheck : public CrossCheck, public ::testing::WithParamInterface<Shape> {};

// The host updates read their output's previous content as the shift of a
// one-pass sum: whatever it holds (nothing usable, the converged potential,
// values far enough off to send every line to the two-pass form), the result
// is the same update.
enum class Previous { kNaN, kNear, kFarOff };

TEST_P(BcdCrossCheck, DualUpdatesAgree) {
    const Shape s = GetParam();
    for (const Previous previous : {Previous::kNaN, Previous::kNear, Previous::kFarOff})
    for (const double reg : {1.0, 0.01}) {
        SCOPED_TRACE("reg = " + std::to_string(reg) + ", previous content " + std::to_string(int(previous)));
        const BcdProblem p = make_problem(s, reg, 100 + s.n * 7 + s.m);
        std::vector<double> alpha[2], beta[2];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            alpha[k].assign(s.n, kNaN);
            beta[k].assign(s.m, kNaN);
            if (previous == Previous::kNear) {
                // An update at a nearby point: the shift is almost the log-sum-exp.
                alpha[k] = p.alpha;
                beta[k] = p.beta;
                t->optimal_alpha(p.M.data(), p.beta.data(), p.log_a.data(), alpha[k].data(), reg * 1.01, s.n, s.m,
                                 kLegacyStream);
                t->optimal_beta(p.M.data(), p.alpha.data(), p.log_b.data(), beta[k].data(), reg * 1.01, s.n, s.m,
                                kLegacyStream);
                finish(t);
            } else if (previous == Previous::kFarOff) {
                alpha[k].assign(s.n, -1000.0 * reg * 1000.0);
                beta[k].assign(s.m, 1000.0 * reg * 1000.0);
            }
            t->optimal_alpha(p.M.data(), p.beta.data(), p.log_a.data(), alpha[k].data(), reg, s.n, s.m, kLegacyStream);
            t->optimal_beta(p.M.data(), p.alpha.data(), p.log_b.data(), beta[k].data(), reg, s.n, s.m,
                            t->per_thread_stream);
            finish(t);
        }
        for (int i = 0; i < s.n; ++i) {
            const UpdateReference r = reference_update(&p.M[(size_t)i * s.m], 1, p.beta, p.log_a[i], reg);
            EXPECT_TRUE(close(alpha[0][i], r.value, r.scale)) << "host alpha " << i;
            EXPECT_TRUE(close(alpha[1][i], r.value, r.scale)) << "emulated alpha " << i;
            EXPECT_TRUE(close(alpha[0][i], alpha[1][i], r.scale)) << "alpha " << i;
        }
        for (int j = 0; j < s.m; ++j) {
            const UpdateReference r = reference_update(&p.M[j], s.m, p.alpha, p.log_b[j], reg);
            EXPECT_TRUE(close(beta[0][j], r.value, r.scale)) << "host beta " << j;
            EXPECT_TRUE(close(beta[1][j], r.value, r.scale)) << "emulated beta " << j;
            EXPECT_TRUE(close(beta[0][j], beta[1][j], r.scale)) << "beta " << j;
        }
    }
}

// Runs of alternating updates through the run's update object, from zero
// potentials as in a solve. Both builds keep a kernel matrix in the scratch
// buffer and update by products with it, forming it again when the
// potentials move out of its range (often in the first iterations and at
// small reg), by the same rules: the matrices they hold at the end were
// formed at the same updates, so they agree to the rounding of the
// potentials they were formed at. Each update is non-expansive in the
// largest difference of potentials, so after k updates the two may differ by
// k roundings. A zero weight keeps both on the launchers: their scratch
// buffers are then never written.
TEST_P(BcdCrossCheck, RunsOfUpdatesAgree) {
    const Shape s = GetParam();
    // The emulated beta update takes up to a second per update of the tall
    // shapes; the host's row chunks are already at their most from 256 rows.
    if (s.n > 400) GTEST_SKIP() << "long runs are checked on shapes of at most 400 rows";
    for (const bool zero_weight : {false, true})
    for (const double reg : {0.1, 0.01, 1e-3}) {
        SCOPED_TRACE("reg = " + std::to_string(reg) + (zero_weight ? ", a zero weight" : ""));
        BcdProblem p = make_problem(s, reg, 500 + s.n * 7 + s.m);
        const bool has_zero = s.n >= 3 && s.m >= 3;
        if (!zero_weight) {
            for (double& w : p.log_a) w = std::isfinite(w) ? w : std::log(0.3);
            for (double& w : p.log_b) w = std::isfinite(w) ? w : std::log(0.3);
        } else if (!has_zero) {
            continue;
        }
        double max_cost = 0.0;
        for (const double c : p.M)
            if (std::isfinite(c)) max_cost = std::fmax(max_cost, c);
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        std::vector<double> alpha[2], beta[2], scratch[2];
        void* updates[2];
        for (int k = 0; k < 2; ++k) {
            alpha[k].assign(s.n, 0.0);
            beta[k].assign(s.m, 0.0);
            scratch[k].assign((size_t)s.n * s.m, kNaN);
            updates[k] = tables[k]->bcd_updates_begin(p.M.data(), p.log_a.data(), p.log_b.data(), scratch[k].data(),
                                                      reg, s.n, s.m, kLegacyStream);
        }
        constexpr int kIterations = 40;
        for (int it = 1; it <= kIterations; ++it) {
            for (int k = 0; k < 2; ++k) {
                tables[k]->bcd_update_alpha(updates[k], beta[k].data(), alpha[k].data());
                tables[k]->bcd_update_beta(updates[k], alpha[k].data(), beta[k].data());
                finish(tables[k]);
            }
            const double tol = kSumTol * 2 * it;
            bool agree = true;
            for (int i = 0; i < s.n; ++i) {
                const double scale = std::fabs(alpha[1][i]) + max_cost + reg * (1.0 + std::log(1.0 + s.m));
                agree = agree && close(alpha[0][i], alpha[1][i], scale, tol);
                EXPECT_TRUE(close(alpha[0][i], alpha[1][i], scale, tol)) << "iteration " << it << ", alpha " << i;
            }
            for (int j = 0; j < s.m; ++j) {
                const double scale = std::fabs(beta[1][j]) + max_cost + reg * (1.0 + std::log(1.0 + s.n));
                agree = agree && close(beta[0][j], beta[1][j], scale, tol);
                EXPECT_TRUE(close(beta[0][j], beta[1][j], scale, tol)) << "iteration " << it << ", beta " << j;
            }
            if (!agree) break;
        }
        for (int k = 0; k < 2; ++k) tables[k]->bcd_updates_end(updates[k]);
        for (int k = 0; k < 2; ++k) {
            const char* target = tables[k]->target;
            const bool wrote = std::all_of(scratch[k].begin(), scratch[k].end(), [](double x) { return !std::isnan(x); });
            const bool untouched =
                std::all_of(scratch[k].begin(), scratch[k].end(), [](double x) { return std::isnan(x); });
            if (zero_weight)
                EXPECT_TRUE(untouched) << target << " used its kernel matrix with a zero weight";
            else
                EXPECT_TRUE(wrote) << target << " never formed its kernel matrix";
        }
        if (!zero_weight) {
            // Entries exp(x) with x off by the potentials' rounding over reg
            // (about 1e-13 relative), or flushed to 0 in one build at the
            // flush threshold (below 1e-300).
            size_t differing = 0, first = 0;
            for (size_t e = 0; e < scratch[0].size(); ++e) {
                const double h = scratch[0][e], d = scratch[1][e];
                if (!(std::fabs(h - d) <= 1e-9 * std::fmax(std::fabs(h), std::fabs(d)) + 1e-290) && differing++ == 0)
                    first = e;
            }
            EXPECT_EQ(differing, 0u) << "kernel matrices differ (formed at other updates?), first at " << first << ": "
                                     << scratch[0][first] << " vs " << scratch[1][first];
        }
    }
}

// The row marginal from an alpha update equals the row sums of the plan.
TEST_P(BcdCrossCheck, MarginalFromUpdateIsThePlansRowSums) {
    const Shape s = GetParam();
    const double reg = 0.37;
    const BcdProblem p = make_problem(s, reg, 300 + s.n * 7 + s.m);
    std::vector<double> a(s.n);
    for (int i = 0; i < s.n; ++i) a[i] = std::exp(p.log_a[i]);
    std::vector<double> out[2];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        std::vector<double> alpha = p.alpha, alpha_next(s.n, kNaN);
        tables[k]->optimal_alpha(p.M.data(), p.beta.data(), p.log_a.data(), alpha_next.data(), reg, s.n, s.m,
                                 kLegacyStream);
        finish(tables[k]);
        // Rows of zero weight have potential -inf in a solve.
        for (int i = 0; i < s.n; ++i)
            if (a[i] == 0.0) alpha[i] = -kInf;
        out[k].assign(s.n, kNaN);
        tables[k]->marginal_from_update(a.data(), alpha.data(), alpha_next.data(), out[k].data(), reg, s.n);
        finish(tables[k]);
    }
    for (int i = 0; i < s.n; ++i) {
        long double sum = 0;
        for (int j = 0; j < s.m; ++j)
            sum += std::exp(((long double)p.alpha[i] + p.beta[j] - p.M[(size_t)i * s.m + j]) / reg);
        if (a[i] == 0.0) sum = 0;
        // The update's rounding, of the size of the potentials' ulps over reg.
        const double tol = 1e-13 * (1.0 + (double)sum);
        EXPECT_TRUE(close(out[0][i], (double)sum, 1.0, tol)) << "host " << i;
        EXPECT_TRUE(close(out[1][i], (double)sum, 1.0, tol)) << "emulated " << i;
    }
}

TEST_P(BcdCrossCheck, PlanAndRowMarginalAgree) {
    const Shape s = GetParam();
    // Not 0.5: dividing by a power of two rounds like multiplying by its
    // inverse, which would hide a kernel that does the latter.
    const double reg = 0.37;
    const BcdProblem p = make_problem(s, reg, 200 + s.n * 7 + s.m);
    std::vector<double> plan[2], marginal[2];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        plan[k].assign((size_t)s.n * s.m, kNaN);
        marginal[k].assign(s.n, kNaN);
        tables[k]->transport_plan(p.M.data(), p.alpha.data(), p.beta.data(), plan[k].data(), reg, s.n, s.m);
        tables[k]->marginal_a(p.M.data(), p.alpha.data(), p.beta.data(), marginal[k].data(), reg, s.n, s.m);
        finish(tables[k]);
    }
    // The exponent is the shared expression ((alpha + beta) - M) / reg; only
    // the exp routine differs.
    std::vector<double> plan_ref(plan[0].size());
    for (int i = 0; i < s.n; ++i)
        for (int j = 0; j < s.m; ++j) {
            const size_t idx = (size_t)i * s.m + j;
            plan_ref[idx] = std::exp(((p.alpha[i] + p.beta[j]) - p.M[idx]) / reg);
        }
    EXPECT_TRUE(same_values(plan[1], plan_ref)) << "emulated plan";
    EXPECT_TRUE(within_ulps(plan[0], plan_ref, kExpUlps)) << "host plan";
    for (int i = 0; i < s.n; ++i) {
        long double sum = 0;
        for (int j = 0; j < s.m; ++j) sum += plan_ref[(size_t)i * s.m + j];
        EXPECT_TRUE(close(marginal[0][i], (double)sum, (double)sum)) << "host marginal " << i;
        EXPECT_TRUE(close(marginal[1][i], (double)sum, (double)sum)) << "emulated marginal " << i;
    }
}

TEST_P(BcdCrossCheck, IterationDifferenceAgrees) {
    const Shape s = GetParam();
    const std::uint64_t seed = 300 + s.n * 7 + s.m;
    const std::vector<double> alpha = uniform(s.n, -3.0, 3.0, seed), beta = uniform(s.m, -3.0, 3.0, seed + 1);
    const std::vector<double> alpha_prev = uniform(s.n, -3.0, 3.0, seed + 2);
    const std::vector<double> beta_prev = uniform(s.m, -3.0, 3.0, seed + 3);

    // Reference: the minimum over the shift k of the shifted squared change.
    long double da = 0, db = 0;
    for (int i = 0; i < s.n; ++i) da += (long double)alpha[i] - alpha_prev[i];
    for (int j = 0; j < s.m; ++j) db += (long double)beta[j] - beta_prev[j];
    const long double c = (db - da) / (s.n + s.m);
    long double d2 = 0;
    for (int i = 0; i < s.n; ++i) d2 += std::pow((long double)alpha[i] - alpha_prev[i] + c, 2);
    for (int j = 0; j < s.m; ++j) d2 += std::pow((long double)beta[j] - beta_prev[j] - c, 2);
    const double ref = std::sqrt((double)d2);

    double d[2];
    const VelmoraLauncherTable* tables[2] = {host_, emu_};
    for (int k = 0; k < 2; ++k) {
        d[k] = tables[k]->iter_difference(alpha.data(), beta.data(), alpha_prev.data(), beta_prev.data(), s.n, s.m);
        EXPECT_TRUE(close(d[k], ref, ref)) << tables[k]->target;
    }
    EXPECT_TRUE(close(d[0], d[1], ref));

    // The one-kernel difference the driver uses: the same value, its sums
    // associated in another order (block-strided, then a tree), to the same
    // tolerance.
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        void* partials = nullptr;
        ASSERT_EQ(t->host_alloc_mapped(&partials, 256 * sizeof(double)), 0);
        const double fused = t->iter_difference_fused(alpha.data(), beta.data(), alpha_prev.data(), beta_prev.data(),
                                                      s.n, s.m, static_cast<double*>(partials), t->per_thread_stream);
        EXPECT_TRUE(close(fused, ref, ref)) << t->target;
        ASSERT_EQ(t->free_host(partials), 0);
    }

    // The shift (alpha + k, beta - k) leaves the plan unchanged: no change.
    std::vector<double> alpha_shifted = alpha, beta_shifted = beta;
    for (double& v : alpha_shifted) v += 1.5;
    for (double& v : beta_shifted) v -= 1.5;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        const double zero = t->iter_difference(alpha_shifted.data(), beta_shifted.data(), alpha.data(), beta.data(),
                                               s.n, s.m);
        EXPECT_LE(zero, 1e-13 * std::sqrt(double(s.n + s.m)) * 4.5) << t->target;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BcdCrossCheck,
                         ::testing::Values(Shape{1, 1}, Shape{1, 7}, Shape{7, 1}, Shape{33, 65}, Shape{256, 256},
                                           Shape{300, 17},
                                           // more rows / columns than the update grids' 320-block cap
                                           Shape{700, 5}, Shape{5, 700},
                                           // beyond the plan grid's 64 x 16 rows and columns
                                           Shape{1030, 3}, Shape{3, 1100},
                                           // many rows, few columns: the host's beta update splits the rows
                                           // (and the kernels' beta update its columns into row chunks)
                                           Shape{2100, 4}, Shape{8200, 3},
                                           // few rows: the kernels' alpha update splits its rows into chunks
                                           Shape{2, 9000}),
                         shape_name);

// The split updates and the iterate difference keep their chunk sums in a
// few workspace slots shared by every stream and thread. Threads that run
// them at once, each on its own stream, more threads than slots, must get
// the bits of a run alone: a slot handed to a second stream before the
// first has read it back would mix their sums.
TEST_F(CrossCheck, SplitReductionsOnConcurrentStreamsMatchARunAlone) {
    const BcdProblem wide = make_problem(Shape{3, 6000}, 0.05, 41);
    const BcdProblem tall = make_problem(Shape{3000, 5}, 0.05, 42);
    const std::vector<double> alpha_prev = uniform(tall.n, -1.0, 1.0, 43), beta_prev = uniform(tall.m, -1.0, 1.0, 44);
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        struct Result {
            std::vector<double> alpha, beta;
            double difference = 0.0;
        };
        auto run = [&](Result& r) {
            r.alpha.assign(wide.n, kNaN);
            r.beta.assign(tall.m, kNaN);
            CUstream_st* st = t->per_thread_stream;
            t->optimal_alpha(wide.M.data(), wide.beta.data(), wide.log_a.data(), r.alpha.data(), wide.reg, wide.n,
                             wide.m, st);
            t->optimal_beta(tall.M.data(), tall.alpha.data(), tall.log_b.data(), r.beta.data(), tall.reg, tall.n,
                            tall.m, st);
            void* partials = nullptr;
            t->host_alloc_mapped(&partials, 256 * sizeof(double));
            r.difference = t->iter_difference_fused(tall.alpha.data(), tall.beta.data(), alpha_prev.data(),
                                                    beta_prev.data(), tall.n, tall.m, static_cast<double*>(partials),
                                                    st);
            finish(t);
            t->free_host(partials);
        };
        Result alone;
        run(alone);
        constexpr int kThreads = 6, kRounds = 3;
        std::vector<Result> results(kThreads * kRounds);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back([&, k] {
                for (int r = 0; r < kRounds; ++r) run(results[k * kRounds + r]);
            });
        for (std::thread& th : threads) th.join();
        for (const Result& r : results) {
            EXPECT_TRUE(same_values(r.alpha, alone.alpha)) << "alpha";
            EXPECT_TRUE(same_values(r.beta, alone.beta)) << "beta";
            EXPECT_EQ(r.difference, alone.difference);
        }
    }
}

// A matrix without columns or rows. Potentials of the empty side are never
// written; those of the other side come out of an empty log-sum-exp (+inf)
// in both builds; the marginal of an empty row is 0.
TEST_F(CrossCheck, EmptyMatrices) {
    for (const Shape s : {Shape{3, 0}, Shape{0, 3}, Shape{0, 0}}) {
        SCOPED_TRACE(std::to_string(s.n) + "x" + std::to_string(s.m));
        const std::vector<double> log_w = {std::log(0.5), std::log(0.25), 0.0};
        const std::vector<double> other = {0.5, -0.5, 1.0};
        const double M[1] = {0.0};
        std::vector<double> results[2][3];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            std::vector<double>(3, 9.0).swap(results[k][0]);
            std::vector<double>(3, 9.0).swap(results[k][1]);
            std::vector<double>(3, 9.0).swap(results[k][2]);
            double plan[1] = {9.0};
            t->optimal_alpha(M, other.data(), log_w.data(), results[k][0].data(), 1.0, s.n, s.m, kLegacyStream);
            t->optimal_beta(M, other.data(), log_w.data(), results[k][1].data(), 1.0, s.n, s.m, kLegacyStream);
            t->marginal_a(M, other.data(), other.data(), results[k][2].data(), 1.0, s.n, s.m);
            t->transport_plan(M, other.data(), other.data(), plan, 1.0, s.n, s.m);
            finish(t);
            EXPECT_EQ(plan[0], 9.0) << t->target;
            const double expected_alpha = s.n > 0 ? kInf : 9.0;
            const double expected_beta = s.m > 0 ? kInf : 9.0;
            const double expected_marginal = s.n > 0 ? 0.0 : 9.0;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(results[k][0][i], expected_alpha) << t->target << " alpha " << i;
                EXPECT_EQ(results[k][1][i], expected_beta) << t->target << " beta " << i;
                EXPECT_EQ(results[k][2][i], expected_marginal) << t->target << " marginal " << i;
            }
        }
    }
}

}  // namespace
}  // namespace xcheck
