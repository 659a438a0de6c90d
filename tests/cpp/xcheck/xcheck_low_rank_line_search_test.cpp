// Cross-check of the low-rank correction (low_rank_kernel.h) and of the
// line-search trial (line_search_kernel.h): host build against emulated
// build, both against a reference written here (sums in long double).
//
// Expected agreement: element-wise results that are one expression in both
// builds (the differences y and s, the trial iterate, a one-entry corrected
// direction) to the bit; sums, objective, derivative, gradient, marginals and
// the corrected direction to kSumTol relative to the sum of the magnitudes of
// the terms behind them; plan entries to kExpUlps (the emulated build to the
// bit). Every partial-sum slot starts as NaN, so a sum that reads a slot no
// block wrote shows up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "xcheck_support.h"

namespace xcheck {
namespace {

// A sum in long double with the sum of the magnitudes of its terms, the
// scale its double-precision versions are compared on.
struct RefSum {
    long double value = 0, magnitude = 0;
    void add(long double term) {
        value += term;
        magnitude += std::fabs(term);
    }
};

void poison(const Partials& partials, size_t slots) { std::fill(partials.get(), partials.get() + slots, kNaN); }

// ---------------------------------------------------------------------------
// launch_low_rank and launch_low_rank_search_direc.

class LowRankCrossCheck : public CrossCheck, public ::testing::WithParamInterface<int> {};

std::string size_name(const ::testing::TestParamInfo<int>& info) { return "n" + std::to_string(info.param); }

// The previous point of a step, as the driver meets it.
enum class Previous { Random, Zero, SameIterate };

// y = grad - grad_prev and s = gamma - gamma_prev to the bit; ys and yy
// against the reference, and host against emulated.
TEST_P(LowRankCrossCheck, DifferencesAndTheirSums) {
    const int n = GetParam();
    const std::vector<double> grad = uniform(n, -2.0, 2.0, 31 + n), gamma = uniform(n, -3.0, 3.0, 32 + n);
    const struct {
        const char* name;
        Previous previous;
    } cases[] = {
        {"random previous point", Previous::Random},
        {"first iteration: zero previous point", Previous::Zero},
        {"no step: gamma equals gamma_prev", Previous::SameIterate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> grad_prev(n, 0.0), gamma_prev(n, 0.0);
        if (c.previous == Previous::Random) {
            grad_prev = uniform(n, -2.0, 2.0, 33 + n);
            gamma_prev = uniform(n, -3.0, 3.0, 34 + n);
        } else if (c.previous == Previous::SameIterate) {
            grad_prev = uniform(n, -2.0, 2.0, 35 + n);
            gamma_prev = gamma;
        }
        std::vector<double> y(n), s(n);
        RefSum ys_ref, yy_ref;
        for (int i = 0; i < n; ++i) {
            y[i] = grad[i] - grad_prev[i];
            s[i] = gamma[i] - gamma_prev[i];
            ys_ref.add((long double)y[i] * s[i]);
            yy_ref.add((long double)y[i] * y[i]);
        }

        double ys[2], yy[2];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            SCOPED_TRACE(t->target);
            Partials partials(t, 512);
            poison(partials, 512);
            std::vector<double> y_out(n, kNaN), s_out(n, kNaN);
            ys[k] = yy[k] = kNaN;
            t->low_rank(grad.data(), grad_prev.data(), gamma.data(), gamma_prev.data(), y_out.data(), s_out.data(),
                        ys[k], yy[k], n, partials.get(), t->per_thread_stream);
            EXPECT_TRUE(no_error_after(t, "launch_low_rank"));
            EXPECT_TRUE(same_values(y_out, y)) << "y";
            EXPECT_TRUE(same_values(s_out, s)) << "s";
            EXPECT_TRUE(close(ys[k], (double)ys_ref.value, (double)ys_ref.magnitude)) << "ys";
            EXPECT_TRUE(close(yy[k], (double)yy_ref.value, (double)yy_ref.magnitude)) << "yy";
            if (c.previous == Previous::SameIterate) EXPECT_EQ(ys[k], 0.0) << "ys without a step";
            if (n == 1) {
                // One term each: a single rounding of the product.
                EXPECT_EQ(ys[k], y[0] * s[0]);
                EXPECT_EQ(yy[k], y[0] * y[0]);
            }
        }
        EXPECT_TRUE(close(ys[0], ys[1], (double)ys_ref.magnitude)) << "ys, host vs emulated";
        EXPECT_TRUE(close(yy[0], yy[1], (double)yy_ref.magnitude)) << "yy, host vs emulated";
    }
}

// Inputs of the direction correction: y and s with every y_i * s_i > 0, so
// that ys is positive, as whenever the driver applies the correction.
struct CorrectionInputs {
    std::vector<double> grad, y, s, sol_y, direc;
    double ys, reg;
};

CorrectionInputs make_correction_inputs(int n, bool zero_sol_y_and_direc, std::uint64_t seed) {
    CorrectionInputs in;
    in.grad = uniform(n, -2.0, 2.0, seed);
    in.y = uniform(n, -1.0, 1.0, seed + 1);
    const std::vector<double> ratio = uniform(n, 0.5, 1.5, seed + 2);
    in.s.resize(n);
    long double ys = 0;
    for (int i = 0; i < n; ++i) {
        in.s[i] = in.y[i] * ratio[i];
        ys += (long double)in.y[i] * in.s[i];
    }
    in.ys = (double)ys;
    in.reg = 0.37;
    if (zero_sol_y_and_direc) {
        in.sol_y.assign(n, 0.0);
        in.direc.assign(n, 0.0);
    } else {
        in.sol_y = uniform(n, -1.5, 1.5, seed + 3);
        in.direc = uniform(n, -1.5, 1.5, seed + 4);
    }
    return in;
}

// The corrected direction against the reference, entry by entry, on the
// scale that the rounding of the three dot products can reach:
// |direc_i| + |s_i| * (bound of coef_s) + |sol_y_i| * (bound of coef_sol_y).
TEST_P(LowRankCrossCheck, CorrectedSearchDirection) {
    const int n = GetParam();
    for (const bool zero : {false, true}) {
        // With sol_y = 0 and direc = 0 only the s term is left:
        // direc = (1 / reg) * (s.grad / ys) * s.
        SCOPED_TRACE(zero ? "sol_y = 0 and direc = 0" : "random sol_y and direc");
        const CorrectionInputs in = make_correction_inputs(n, zero, 40 + n);
        RefSum sg, ysoly, yd;
        for (int i = 0; i < n; ++i) {
            sg.add((long double)in.s[i] * in.grad[i]);
            ysoly.add((long double)in.y[i] * in.sol_y[i]);
            yd.add((long double)in.y[i] * in.direc[i]);
        }
        const long double rho = 1.0L / in.ys, inv_reg = 1.0L / in.reg;
        const long double coef_s = (inv_reg + rho * ysoly.value) * rho * sg.value - rho * yd.value;
        const long double coef_soly = rho * sg.value;
        const long double bound_s = (inv_reg + rho * ysoly.magnitude) * rho * sg.magnitude + rho * yd.magnitude;
        const long double bound_soly = rho * sg.magnitude;
        std::vector<double> expected(n), scale(n);
        for (int i = 0; i < n; ++i) {
            expected[i] = (double)(in.direc[i] + coef_s * in.s[i] - coef_soly * in.sol_y[i]);
            scale[i] = (double)(std::fabs(in.direc[i]) + std::fabs(in.s[i]) * bound_s +
                                std::fabs(in.sol_y[i]) * bound_soly);
        }

        std::vector<double> result[2];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            SCOPED_TRACE(t->target);
            Partials partials(t, 768);
            poison(partials, 768);
            result[k] = in.direc;
            t->low_rank_search_direc(result[k].data(), in.sol_y.data(), in.grad.data(), in.y.data(), in.s.data(),
                                     in.ys, in.reg, n, partials.get(), t->per_thread_stream);
            EXPECT_EQ(t->stream_synchronize(t->per_thread_stream), 0);  // the update is not waited for
            EXPECT_TRUE(no_error_after(t, "launch_low_rank_search_direc"));
            for (int i = 0; i < n; ++i) EXPECT_TRUE(close(result[k][i], expected[i], scale[i])) << "entry " << i;
        }
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(close(result[0][i], result[1][i], scale[i])) << "entry " << i << ", host vs emulated";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LowRankCrossCheck,
                         // 70001 > 65536: the grid stops at 256 blocks and
                         // threads cover several entries.
                         ::testing::Values(1, 7, 65, 300, 70001), size_name);

// One entry: every sum is one rounded product, so the coefficients and the
// update have exactly one value, evaluated in the documented order.
TEST_F(CrossCheck, CorrectionOfASingleEntryToTheBit) {
    const double grad = 0.8125, y = -0.3, s = -0.7, sol_y = 1.1, direc = 0.45, reg = 0.37;
    const double ys = y * s;
    const double S_sg = grad * s, S_ysoly = sol_y * y, S_yd = y * direc;
    const double t1 = 1.0 / reg, t2 = S_ysoly / ys, t3 = S_sg / ys, t4 = S_yd / ys;
    const double coef_s = (t1 + t2) * t3 - t4, coef_soly = t3;
    const double expected = std::fma(s, coef_s, -(sol_y * coef_soly)) + direc;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        Partials partials(t, 768);
        poison(partials, 768);
        double d = direc;
        t->low_rank_search_direc(&d, &sol_y, &grad, &y, &s, ys, reg, 1, partials.get(), t->per_thread_stream);
        EXPECT_EQ(t->stream_synchronize(t->per_thread_stream), 0);
        EXPECT_TRUE(no_error_after(t, "launch_low_rank_search_direc"));
        EXPECT_TRUE(same_values({d}, {expected}));
    }
}

// ---------------------------------------------------------------------------
// launch_line_search_computation.

struct TrialProblem {
    int n, m;
    long long Hsize, Te;
    double reg;
    std::vector<double> M, gamma_prev, direc, ab;
};

// Costs in [0, 2), base point in [-1, 1] (its last entry too, which the trial
// must still set to 0), direction in [-0.5, 0.5], weights in (0.1, 1].
TrialProblem make_trial_problem(Shape s, std::uint64_t seed) {
    const long long total = (long long)s.n + s.m;
    return TrialProblem{s.n,
                        s.m,
                        total - 1,
                        (long long)s.n * (s.m - 1),
                        0.37,
                        uniform((size_t)s.n * s.m, 0.0, 2.0, seed),
                        uniform(total, -1.0, 1.0, seed + 1),
                        uniform(total - 1, -0.5, 0.5, seed + 2),
                        uniform(total, 0.1, 1.0, seed + 3)};
}

struct TrialReference {
    std::vector<double> gamma;  // the trial iterate, formed as the launchers do
    std::vector<double> rowsums, colsums, grad, grad_scale;
    double objfn, obj_scale, dg, dg_scale;
    std::vector<double> Tvalues;
};

TrialReference reference_trial(const TrialProblem& p, double step) {
    const int n = p.n, m = p.m;
    TrialReference r;
    r.gamma.resize(p.Hsize + 1);
    for (long long k = 0; k < p.Hsize; ++k) r.gamma[k] = std::fma(p.direc[k], step, p.gamma_prev[k]);
    r.gamma[p.Hsize] = 0.0;

    std::vector<long double> rows(n, 0), cols(m, 0);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < m; ++j) {
            const double t = std::exp(((r.gamma[i] + r.gamma[n + j]) - p.M[i * m + j]) / p.reg);
            rows[i] += t;
            cols[j] += t;
            if (j + 1 < m) r.Tvalues.push_back(t);
        }
    r.rowsums.assign(rows.begin(), rows.end());
    r.colsums.assign(cols.begin(), cols.end());

    RefSum obj;
    for (int i = 0; i < n; ++i) obj.add(p.reg * rows[i]);
    for (long long k = 0; k <= p.Hsize; ++k) obj.add(-(long double)r.gamma[k] * p.ab[k]);
    // Each gradient entry carries errors on the scale of marginal + weight,
    // and so does its term of the derivative.
    long double dg = 0, dg_scale = 0;
    for (long long k = 0; k < p.Hsize; ++k) {
        const long double marginal = k < n ? rows[k] : cols[k - n];
        const long double g = marginal - p.ab[k];
        r.grad.push_back((double)g);
        r.grad_scale.push_back((double)(marginal + p.ab[k]));
        dg += g * p.direc[k];
        dg_scale += (marginal + p.ab[k]) * std::fabs(p.direc[k]);
    }
    r.objfn = (double)obj.value;
    r.obj_scale = (double)obj.magnitude;
    r.dg = (double)dg;
    r.dg_scale = (double)dg_scale;
    return r;
}

// What one call of a build left behind.
struct TrialResult {
    std::vector<double> gamma, grad, scratch;  // scratch: sums | stored entries | guard
    double objfn, dg;
};

constexpr double kUntouched = 7.25;
constexpr long long kGuardSlots = 3;

// Runs one trial in build t on poisoned buffers: gamma, grad and the
// marginals NaN (all written by the launcher), the stored plan area and a
// guard after it a sentinel, every partial slot NaN.
TrialResult run_trial(const VelmoraLauncherTable* t, const TrialProblem& p, double step, bool store_T) {
    const long long total = p.Hsize + 1;
    TrialResult out{std::vector<double>(total, kNaN), std::vector<double>(p.Hsize, kNaN),
                    std::vector<double>(total + p.Te + kGuardSlots, kUntouched), kNaN, kNaN};
    std::fill(out.scratch.begin(), out.scratch.begin() + total, kNaN);
    Partials partials(t, 512);
    poison(partials, 512);
    t->line_search_computation(p.gamma_prev.data(), p.direc.data(), step, p.M.data(), p.ab.data(), p.reg, p.n, p.m,
                               out.gamma.data(), out.grad.data(), out.objfn, out.dg, out.scratch.data(),
                               out.scratch.data() + total, partials.get(), store_T, t->per_thread_stream);
    EXPECT_TRUE(no_error_after(t, "launch_line_search_computation"));
    return out;
}

class LineSearchCrossCheck : public CrossCheck, public ::testing::WithParamInterface<Shape> {};

// The trial iterate to the bit, its last entry 0; marginals, gradient,
// objective and derivative against the reference; stored plan entries and
// positions with store_T, untouched without.
TEST_P(LineSearchCrossCheck, TrialEvaluation) {
    const Shape s = GetParam();
    const TrialProblem p = make_trial_problem(s, 1000 + s.n * 7 + s.m);
    const long long total = p.Hsize + 1;

    for (const double step : {0.0, 0.6})
        for (const bool store_T : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(step) + ", store_T " + (store_T ? "on" : "off"));
            const TrialReference r = reference_trial(p, step);
            TrialResult res[2];
            const VelmoraLauncherTable* tables[2] = {host_, emu_};
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                SCOPED_TRACE(t->target);
                res[k] = run_trial(t, p, step, store_T);
                const TrialResult& o = res[k];

                EXPECT_TRUE(same_values(o.gamma, r.gamma)) << "trial iterate";
                EXPECT_TRUE(close(o.objfn, r.objfn, r.obj_scale)) << "objective";
                EXPECT_TRUE(close(o.dg, r.dg, r.dg_scale)) << "directional derivative";
                for (long long i = 0; i < p.Hsize; ++i)
                    EXPECT_TRUE(close(o.grad[i], r.grad[i], r.grad_scale[i])) << "gradient " << i;
                for (int i = 0; i < s.n; ++i)
                    EXPECT_TRUE(close(o.scratch[i], r.rowsums[i], r.rowsums[i])) << "row sum " << i;
                for (int j = 0; j < s.m; ++j)
                    EXPECT_TRUE(close(o.scratch[s.n + j], r.colsums[j], r.colsums[j])) << "column sum " << j;

                const std::vector<double> Tvalues(o.scratch.begin() + total, o.scratch.begin() + total + p.Te);
                if (store_T) {
                    EXPECT_TRUE(within_ulps(Tvalues, r.Tvalues, k == 0 ? kExpUlps : 0)) << "stored plan entries";
                } else {
                    EXPECT_TRUE(same_values(Tvalues, std::vector<double>(p.Te, kUntouched)))
                        << "plan entries written without store_T";
                }
                for (long long e = total + p.Te; e < (long long)o.scratch.size(); ++e)
                    ASSERT_EQ(o.scratch[e], kUntouched) << "slot " << e << " past the stored entries";
            }
            EXPECT_TRUE(close(res[0].objfn, res[1].objfn, r.obj_scale)) << "objective, host vs emulated";
            EXPECT_TRUE(close(res[0].dg, res[1].dg, r.dg_scale)) << "derivative, host vs emulated";
            for (long long i = 0; i < p.Hsize; ++i)
                EXPECT_TRUE(close(res[0].grad[i], res[1].grad[i], r.grad_scale[i]))
                    << "gradient " << i << ", host vs emulated";
        }
}

// A zero step evaluates the base point (its last entry zeroed) exactly as
// launch_T_objfn_grad of the same build does.
TEST_P(LineSearchCrossCheck, ZeroStepMatchesThePlanLauncher) {
    const Shape s = GetParam();
    const TrialProblem p = make_trial_problem(s, 1100 + s.n * 7 + s.m);
    const TrialReference r = reference_trial(p, 0.0);
    const long long total = p.Hsize + 1;
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        const TrialResult trial = run_trial(t, p, 0.0, true);

        std::vector<double> grad(p.Hsize, kNaN), scratch(total + p.Te + kGuardSlots, kUntouched);
        double objfn = kNaN, gnorm = 0.0;
        Partials partials(t, 512);
        t->T_objfn_grad(r.gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m, true, false, grad.data(), objfn,
                        gnorm, scratch.data(), scratch.data() + total, partials.get(), t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "launch_T_objfn_grad"));

        // The plan entries are one expression of the same inputs; the sums
        // may differ in their last bits (atomic accumulation order).
        EXPECT_TRUE(same_values(std::vector<double>(trial.scratch.begin() + total, trial.scratch.end()),
                                std::vector<double>(scratch.begin() + total, scratch.end())))
            << "stored plan entries";
        EXPECT_TRUE(close(trial.objfn, objfn, r.obj_scale)) << "objective";
        for (long long i = 0; i < p.Hsize; ++i)
            EXPECT_TRUE(close(trial.grad[i], grad[i], r.grad_scale[i])) << "gradient " << i;
        for (long long k = 0; k < total; ++k)
            EXPECT_TRUE(close(trial.scratch[k], scratch[k], std::fabs(scratch[k]))) << "marginal " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LineSearchCrossCheck,
                         ::testing::Values(Shape{1, 1}, Shape{1, 5}, Shape{5, 1}, Shape{7, 9}, Shape{33, 65},
                                           // n + m past 65280: kernels 1 and 3 on 256 blocks
                                           Shape{70001, 2},
                                           // few rows: the plan pass splits its rows into chunks
                                           Shape{3, 2500}),
                         shape_name);

// The trial from a plan stored at another iterate: the entries of the
// first m - 1 columns are Tref scaled by exp((gamma - ref) / reg), so the
// trial agrees with the exact evaluation (the reference above) to the sums'
// tolerance; a trial beyond the stored plan's reach, or a reference with a
// NaN, is refused and computes nothing but the iterate.
TEST_P(LineSearchCrossCheck, TrialFromAStoredPlan) {
    const Shape s = GetParam();
    const TrialProblem p = make_trial_problem(s, 1200 + s.n * 7 + s.m);
    const long long total = p.Hsize + 1;
    // The reference: 0.3 of the way along the direction, its plan entries
    // as the exact trial there stores them.
    const TrialReference at_ref = reference_trial(p, 0.3);
    for (const double step : {0.0, 0.3, 0.6}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const TrialReference r = reference_trial(p, step);
        TrialResult res[2];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            SCOPED_TRACE(t->target);
            TrialResult& o = res[k];
            o = TrialResult{std::vector<double>(total, kNaN), std::vector<double>(p.Hsize, kNaN),
                            std::vector<double>(total, kNaN), kNaN, kNaN};
            std::vector<double> scale(total, kNaN);
            Partials partials(t, 768);
            poison(partials, 768);
            double gnorm = kNaN;
            ASSERT_TRUE(t->line_search_from_stored(p.gamma_prev.data(), p.direc.data(), step, p.M.data(), p.ab.data(),
                                                   p.reg, p.n, p.m, o.gamma.data(), o.grad.data(), o.objfn, o.dg,
                                                   gnorm, o.scratch.data(), at_ref.gamma.data(),
                                                   at_ref.Tvalues.data(), scale.data(), partials.get(),
                                                   t->per_thread_stream, nullptr, 0.0, 0.0, nullptr));
            EXPECT_TRUE(no_error_after(t, "launch_line_search_from_stored_with_gnorm_for"));
            EXPECT_TRUE(same_values(o.gamma, r.gamma)) << "trial iterate";
            EXPECT_TRUE(close(o.objfn, r.objfn, r.obj_scale)) << "objective";
            EXPECT_TRUE(close(o.dg, r.dg, r.dg_scale)) << "directional derivative";
            double gsq = 0.0;
            for (long long i = 0; i < p.Hsize; ++i) {
                EXPECT_TRUE(close(o.grad[i], r.grad[i], r.grad_scale[i])) << "gradient " << i;
                gsq += r.grad[i] * r.grad[i];
            }
            EXPECT_NEAR(gnorm, std::sqrt(gsq), 1e-12 * (1.0 + std::sqrt(gsq))) << "gradient norm";
            for (int i = 0; i < s.n; ++i)
                EXPECT_TRUE(close(o.scratch[i], r.rowsums[i], r.rowsums[i])) << "row sum " << i;
            for (int j = 0; j < s.m; ++j)
                EXPECT_TRUE(close(o.scratch[s.n + j], r.colsums[j], r.colsums[j])) << "column sum " << j;
        }
        EXPECT_TRUE(close(res[0].objfn, res[1].objfn, r.obj_scale)) << "objective, host vs emulated";
        for (long long i = 0; i < p.Hsize; ++i)
            EXPECT_TRUE(close(res[0].grad[i], res[1].grad[i], r.grad_scale[i])) << "gradient " << i << ", host vs emulated";
    }

    // Refusals: a step that takes an entry 60 reg from the reference, and a
    // NaN in the reference.
    std::vector<double> far_direc(p.direc);
    far_direc[0] = p.direc[0] + 100.0 * p.reg;  // 0.6 * that from gamma_prev, 0.3 * d_0 + 60 reg from ref
    std::vector<double> nan_ref(at_ref.gamma);
    nan_ref[total - 2] = kNaN;
    const struct {
        const char* name;
        const std::vector<double>& direc;
        const std::vector<double>& ref;
    } refusals[] = {{"beyond the reach", far_direc, at_ref.gamma}, {"NaN reference", p.direc, nan_ref}};
    for (const auto& c : refusals)
        for (const VelmoraLauncherTable* t : {host_, emu_}) {
            SCOPED_TRACE(std::string(c.name) + ", " + t->target);
            std::vector<double> gamma(total, kNaN), grad(p.Hsize, kNaN), scratch(total, kNaN), scale(total, kNaN);
            Partials partials(t, 768);
            double objfn = kNaN, dg = kNaN, gnorm = kNaN;
            EXPECT_FALSE(t->line_search_from_stored(p.gamma_prev.data(), c.direc.data(), 0.6, p.M.data(), p.ab.data(),
                                                    p.reg, p.n, p.m, gamma.data(), grad.data(), objfn, dg, gnorm,
                                                    scratch.data(), c.ref.data(), at_ref.Tvalues.data(), scale.data(),
                                                    partials.get(), t->per_thread_stream, nullptr, 0.0, 0.0, nullptr));
            EXPECT_TRUE(no_error_after(t, "launch_line_search_from_stored_with_gnorm_for"));
            EXPECT_TRUE(std::isnan(objfn) && std::isnan(dg)) << "a refused trial reports nothing";
            EXPECT_TRUE(std::all_of(grad.begin(), grad.end(), [](double g) { return std::isnan(g); }))
                << "a refused trial writes no gradient";
        }
}

// The Sinkhorn half-update from a stored plan: gamma near the reference
// (every entry within 3 reg), its side moved by reg log(w / s) with s the
// exact sums at gamma (long double), the other side left to the bit; host
// and emulated to kSumTol of reg + |x|. Balanced problems store the first
// m - 1 columns (the last is computed exactly, which a stored-only sum
// would miss), relaxed ones all m.
struct StoredUpdateProblem {
    std::vector<double> ref, gamma, Tref;
    std::vector<long double> rows, cols;  // the exact sums at gamma
};

StoredUpdateProblem stored_update_problem(const TrialProblem& p, int mk, std::uint64_t seed) {
    const int n = p.n, m = p.m;
    const long long total = (long long)n + m;
    StoredUpdateProblem q;
    q.ref = uniform(total, -1.0, 1.0, seed);
    const std::vector<double> move = uniform(total, -3.0, 3.0, seed + 1);
    for (long long k = 0; k < total; ++k) q.gamma.push_back(q.ref[k] + move[k] * p.reg);
    q.rows.assign(n, 0);
    q.cols.assign(m, 0);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < m; ++j) {
            const long double M = p.M[i * m + j];
            if (j < mk) q.Tref.push_back((double)std::exp(((long double)q.ref[i] + q.ref[n + j] - M) / p.reg));
            const long double t = std::exp(((long double)q.gamma[i] + q.gamma[n + j] - M) / p.reg);
            q.rows[i] += t;
            q.cols[j] += t;
        }
    return q;
}

class StoredSinkhornUpdateCrossCheck : public CrossCheck, public ::testing::WithParamInterface<Shape> {};

TEST_P(StoredSinkhornUpdateCrossCheck, HalfUpdateFromAStoredPlan) {
    const Shape s = GetParam();
    const TrialProblem p = make_trial_problem(s, 1300 + s.n * 7 + s.m);
    const long long total = (long long)s.n + s.m;
    const size_t scratch_size = (size_t)total + std::max(s.n, s.m);
    const std::vector<double> offsets(total, 0.0);
    for (const bool relaxed : {false, true})
        for (const bool columns : {true, false}) {
            SCOPED_TRACE(std::string(relaxed ? "relaxed" : "balanced") + (columns ? ", columns" : ", rows"));
            const int mk = relaxed ? s.m : s.m - 1;
            const StoredUpdateProblem q = stored_update_problem(p, mk, 1400 + s.n + s.m);
            const long long lo = columns ? s.n : 0, hi = columns ? total : s.n;
            std::vector<double> out[2];
            const VelmoraLauncherTable* tables[2] = {host_, emu_};
            for (int k = 0; k < 2; ++k) {
                const VelmoraLauncherTable* t = tables[k];
                SCOPED_TRACE(t->target);
                std::vector<double> gamma(q.gamma), scale(total, kNaN), scratch(scratch_size, kNaN);
                Partials partials(t, 512);
                poison(partials, 512);
                ASSERT_TRUE(t->sinkhorn_update_from_stored(gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m,
                                                           columns, q.ref.data(), q.Tref.data(), scale.data(),
                                                           scratch.data(), partials.get(), t->per_thread_stream,
                                                           relaxed ? offsets.data() : nullptr));
                EXPECT_TRUE(no_error_after(t, "launch_sinkhorn_update_from_stored_for"));
                t->stream_synchronize(t->per_thread_stream);
                for (long long k2 = 0; k2 < total; ++k2) {
                    if (k2 < lo || k2 >= hi) {
                        EXPECT_TRUE(same_values({gamma[k2]}, {q.gamma[k2]})) << "entry " << k2 << " of the other side";
                        continue;
                    }
                    const long double sum = columns ? q.cols[k2 - s.n] : q.rows[k2];
                    const double expected = (double)(q.gamma[k2] + p.reg * std::log((long double)p.ab[k2] / sum));
                    EXPECT_TRUE(close(gamma[k2], expected, p.reg + std::fabs(expected))) << "entry " << k2;
                }
                out[k] = gamma;
            }
            for (long long k2 = lo; k2 < hi; ++k2)
                EXPECT_TRUE(close(out[0][k2], out[1][k2], p.reg + std::fabs(out[0][k2])))
                    << "entry " << k2 << ", host vs emulated";
        }
}

// Refusals leave gamma as it was: an entry 60 reg from the reference, a NaN
// entry, and a column whose stored entries are all zero (its sum 0).
TEST_P(StoredSinkhornUpdateCrossCheck, Refusals) {
    const Shape s = GetParam();
    if (s.m < 2) GTEST_SKIP() << "no stored column to empty";
    const TrialProblem p = make_trial_problem(s, 1500 + s.n * 7 + s.m);
    const long long total = (long long)s.n + s.m;
    const int mk = s.m - 1;
    const StoredUpdateProblem q = stored_update_problem(p, mk, 1600 + s.n + s.m);
    std::vector<double> far(q.gamma), nan_entry(q.gamma), empty_column(q.Tref);
    far[total - 2] = q.ref[total - 2] + 60.0 * p.reg;
    nan_entry[0] = kNaN;
    for (int i = 0; i < s.n; ++i) empty_column[(size_t)i * mk] = 0.0;
    const struct {
        const char* name;
        const std::vector<double>& gamma;
        const std::vector<double>& Tref;
        bool columns;
    } refusals[] = {{"beyond the reach, columns", far, q.Tref, true},
                    {"beyond the reach, rows", far, q.Tref, false},
                    {"NaN entry", nan_entry, q.Tref, true},
                    {"zero column sum", q.gamma, empty_column, true}};
    for (const auto& c : refusals)
        for (const VelmoraLauncherTable* t : {host_, emu_}) {
            SCOPED_TRACE(std::string(c.name) + ", " + t->target);
            std::vector<double> gamma(c.gamma), scale(total, kNaN), scratch(total + std::max(s.n, s.m), kNaN);
            Partials partials(t, 512);
            poison(partials, 512);
            EXPECT_FALSE(t->sinkhorn_update_from_stored(gamma.data(), p.M.data(), p.ab.data(), p.reg, s.n, s.m,
                                                        c.columns, q.ref.data(), c.Tref.data(), scale.data(),
                                                        scratch.data(), partials.get(), t->per_thread_stream,
                                                        nullptr));
            EXPECT_TRUE(no_error_after(t, "launch_sinkhorn_update_from_stored_for"));
            t->stream_synchronize(t->per_thread_stream);
            EXPECT_TRUE(same_values(gamma, c.gamma)) << "a refused update leaves gamma";
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoredSinkhornUpdateCrossCheck,
                         ::testing::Values(Shape{1, 1}, Shape{1, 5}, Shape{5, 1}, Shape{7, 9}, Shape{33, 65},
                                           // the column pass splits its rows into chunks
                                           Shape{70001, 2},
                                           // few rows: the row pass splits its rows into chunks
                                           Shape{3, 2500}),
                         shape_name);

// The trial on relaxed marginals: every one of the n + m entries moves (the
// last one too), the evaluation has the relaxed terms (targets
// t = w exp((c - x) / lambda) on a side of finite lambda, w on a held one;
// objective reg * sum T + sum lambda t - <x, w>_held; gradient sums - t), the
// entries of all m columns are stored, and dg and the norm run over n + m.
struct RelaxedTrialCase {
    Shape shape;
    double lambda_a, lambda_b;
};

void PrintTo(const RelaxedTrialCase& c, std::ostream* os) {
    *os << c.shape.n << "x" << c.shape.m << " lambda " << c.lambda_a << ", " << c.lambda_b;
}

class RelaxedLineSearchCrossCheck : public CrossCheck, public ::testing::WithParamInterface<RelaxedTrialCase> {};

TEST_P(RelaxedLineSearchCrossCheck, TrialEvaluation) {
    const RelaxedTrialCase rc = GetParam();
    const Shape s = rc.shape;
    const int n = s.n, m = s.m;
    const long long total = (long long)n + m, Te = (long long)n * m;
    const double reg = 0.37;
    const std::vector<double> M = uniform((size_t)Te, 0.0, 2.0, 2000 + n), prev = uniform(total, -1.0, 1.0, 2001 + m),
                              direc = uniform(total, -0.5, 0.5, 2002 + n), ab = uniform(total, 0.1, 1.0, 2003 + m);
    std::vector<double> c = uniform(total, -0.3, 0.3, 2004 + n);
    for (long long k = 0; k < total; ++k) c[k] += prev[k];

    for (const double step : {0.0, 0.6}) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<double> gamma(total);
        for (long long k = 0; k < total; ++k) gamma[k] = std::fma(direc[k], step, prev[k]);
        std::vector<long double> rows(n, 0), cols(m, 0);
        std::vector<double> Tvalues;
        for (long long i = 0; i < n; ++i)
            for (long long j = 0; j < m; ++j) {
                const double t = std::exp(((gamma[i] + gamma[n + j]) - M[i * m + j]) / reg);
                rows[i] += t;
                cols[j] += t;
                Tvalues.push_back(t);
            }
        RefSum obj;
        for (int i = 0; i < n; ++i) obj.add(reg * rows[i]);
        std::vector<double> targets, grad, grad_scale;
        long double dg = 0, dg_scale = 0, gsq = 0, gsq_scale = 0;
        for (long long k = 0; k < total; ++k) {
            const double lambda = k < n ? rc.lambda_a : rc.lambda_b;
            long double t = ab[k];
            if (std::isinf(lambda)) {
                obj.add(-(long double)gamma[k] * ab[k]);
            } else {
                t = ab[k] * std::exp(((long double)c[k] - gamma[k]) / lambda);
                obj.add(lambda * t);
            }
            const long double sum = k < n ? rows[k] : cols[k - n];
            targets.push_back((double)t);
            grad.push_back((double)(sum - t));
            grad_scale.push_back((double)(sum + t));
            dg += (sum - t) * direc[k];
            dg_scale += (sum + t) * std::fabs(direc[k]);
            gsq += (sum - t) * (sum - t);
            gsq_scale += (sum + t) * (sum + t);
        }
        const double gnorm_ref = std::sqrt((double)gsq), gnorm_scale = std::sqrt((double)gsq_scale);

        double objfn[2], derivative[2], gnorm[2];
        const VelmoraLauncherTable* tables[2] = {host_, emu_};
        for (int k = 0; k < 2; ++k) {
            const VelmoraLauncherTable* t = tables[k];
            SCOPED_TRACE(t->target);
            std::vector<double> out_gamma(total, kNaN), out_grad(total, kNaN), out_targets(total, kNaN),
                scratch(total + Te + kGuardSlots, kUntouched);
            std::fill(scratch.begin(), scratch.begin() + total, kNaN);
            Partials partials(t, 768);
            poison(partials, 768);
            objfn[k] = derivative[k] = gnorm[k] = kNaN;
            t->line_search_relaxed(prev.data(), direc.data(), step, M.data(), ab.data(), reg, n, m, out_gamma.data(),
                                   out_grad.data(), objfn[k], derivative[k], gnorm[k], scratch.data(),
                                   scratch.data() + total, partials.get(), true, t->per_thread_stream, c.data(),
                                   rc.lambda_a, rc.lambda_b, out_targets.data());
            EXPECT_TRUE(no_error_after(t, "launch_line_search_computation_with_gnorm (relaxed)"));
            EXPECT_TRUE(same_values(out_gamma, gamma)) << "trial iterate";
            EXPECT_TRUE(close(objfn[k], (double)obj.value, (double)obj.magnitude)) << "objective";
            EXPECT_TRUE(close(derivative[k], (double)dg, (double)dg_scale)) << "directional derivative";
            EXPECT_TRUE(close(gnorm[k], gnorm_ref, gnorm_scale)) << "gradient norm";
            for (long long i = 0; i < total; ++i) {
                EXPECT_TRUE(close(out_grad[i], grad[i], grad_scale[i])) << "gradient " << i;
                EXPECT_TRUE(close(out_targets[i], targets[i], targets[i])) << "target " << i;
            }
            const std::vector<double> stored(scratch.begin() + total, scratch.begin() + total + Te);
            EXPECT_TRUE(within_ulps(stored, Tvalues, k == 0 ? kExpUlps : 0)) << "stored plan entries";
            for (long long e = total + Te; e < (long long)scratch.size(); ++e)
                ASSERT_EQ(scratch[e], kUntouched) << "slot " << e << " past the stored entries";
        }
        EXPECT_TRUE(close(objfn[0], objfn[1], (double)obj.magnitude)) << "objective, host vs emulated";
        EXPECT_TRUE(close(derivative[0], derivative[1], (double)dg_scale)) << "derivative, host vs emulated";
        EXPECT_TRUE(close(gnorm[0], gnorm[1], gnorm_scale)) << "norm, host vs emulated";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelaxedLineSearchCrossCheck,
                         ::testing::Values(RelaxedTrialCase{{1, 1}, 1.0, 0.5}, RelaxedTrialCase{{5, 1}, kInf, 0.3},
                                           RelaxedTrialCase{{33, 65}, 0.2, kInf}, RelaxedTrialCase{{33, 65}, 1.0, 0.5},
                                           RelaxedTrialCase{{70001, 2}, kInf, 0.3},
                                           RelaxedTrialCase{{3, 2500}, 1.0, 0.5}),
                         [](const ::testing::TestParamInfo<RelaxedTrialCase>& info) {
                             return std::to_string(info.param.shape.n) + "x" + std::to_string(info.param.shape.m) +
                                    "_" + std::to_string(info.index);
                         });

// Empty inputs launch nothing, leave no error and write only the scalars.
TEST_F(CrossCheck, EmptyInputsLaunchNothing) {
    for (const VelmoraLauncherTable* t : {host_, emu_}) {
        SCOPED_TRACE(t->target);
        Partials partials(t, 768);
        double buf[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        double stored[2] = {kUntouched, kUntouched};
        const double in[4] = {1.0, 2.0, 3.0, 4.0};

        double ys = kNaN, yy = kNaN;
        t->low_rank(in, in + 1, in + 2, in + 3, buf, buf + 1, ys, yy, 0, partials.get(), t->per_thread_stream);
        EXPECT_TRUE(no_error_after(t, "launch_low_rank"));
        EXPECT_EQ(ys, 0.0);
        EXPECT_EQ(yy, 0.0);

        t->low_rank_search_direc(buf, in, in + 1, in + 2, in + 3, 1.0, 0.5, 0, partials.get(), t->per_thread_stream);
        EXPECT_EQ(t->stream_synchronize(t->per_thread_stream), 0);
        EXPECT_TRUE(no_error_after(t, "launch_low_rank_search_direc"));

        for (const Shape shape : {Shape{0, 3}, Shape{3, 0}, Shape{0, 0}}) {
            SCOPED_TRACE(::testing::PrintToString(shape));
            double objfn = kNaN, dg = kNaN;
            t->line_search_computation(in, in, 0.5, in, in, 0.5, shape.n, shape.m, buf, buf + 1, objfn, dg, buf + 2,
                                       stored, partials.get(), true, t->per_thread_stream);
            EXPECT_TRUE(no_error_after(t, "launch_line_search_computation"));
            EXPECT_EQ(objfn, 0.0);
            EXPECT_EQ(dg, 0.0);
        }
        EXPECT_TRUE(same_values(std::vector<double>(buf, buf + 4), std::vector<double>(4, kUntouched)));
        EXPECT_TRUE(same_values(std::vector<double>(stored, stored + 2), std::vector<double>(2, kUntouched)));
    }
}

}  // namespace
}  // namespace xcheck
