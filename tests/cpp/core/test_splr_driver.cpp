// The SPLR driver and solver object on small problems, every candidate mode:
// the result is checked against the optimality conditions (the plan's
// marginals), not against another run. These are also the tests the
// ThreadSanitizer build runs (make tsan): the candidate thread of modes 3 and
// -1 runs beside the driver in every cycle's first iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sinkhorn_splr.h"
#include "solvers.h"

namespace {

struct Problem {
    int n, m;
    std::vector<double> M, a, b;
};

// Squared distances between random points of the unit square, scaled to max
// 1; random positive weights summing to 1.
Problem make_problem(int n, int m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(2 * n), y(2 * m);
    for (double& v : x) v = u(rng);
    for (double& v : y) v = u(rng);
    Problem p{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
    double largest = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
            p.M[static_cast<size_t>(i) * m + j] = dx * dx + dy * dy;
            largest = std::max(largest, dx * dx + dy * dy);
        }
    for (double& c : p.M) c /= largest > 0.0 ? largest : 1.0;
    auto weights = [&](std::vector<double>& w) {
        double s = 0.0;
        for (double& v : w) s += (v = 0.2 + u(rng));
        for (double& v : w) v /= s;
    };
    weights(p.a);
    weights(p.b);
    return p;
}

struct Solution {
    int niter = 0;
    std::vector<double> plan, dual;
    SplrRunInfo info;
};

struct Options {
    double density = 1.0, shift = 0.001;
    int cycle = 30, candidate = 3, max_iter = 500;
    double tol = 1e-8;
};

Solution solve(const Problem& p, double reg, const Options& o, const double* x0 = nullptr) {
    Solution r;
    r.plan.assign(static_cast<size_t>(p.n) * p.m, std::numeric_limits<double>::quiet_NaN());
    r.dual.assign(static_cast<size_t>(p.n) + p.m, std::numeric_limits<double>::quiet_NaN());
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), reg, o.max_iter, o.tol, p.n, p.m,
                       &r.niter, o.density, o.shift, o.cycle, o.candidate, 0, x0, r.dual.data(), false, false,
                       &r.info);
    return r;
}

// Norm of the reduced gradient at the returned plan: row sums - a (all rows),
// column sums - b (all but the last column).
double reduced_gradient_norm(const Problem& p, const Solution& r) {
    double sq = 0.0;
    for (int i = 0; i < p.n; ++i) {
        double s = 0.0;
        for (int j = 0; j < p.m; ++j) s += r.plan[static_cast<size_t>(i) * p.m + j];
        sq += (s - p.a[i]) * (s - p.a[i]);
    }
    for (int j = 0; j + 1 < p.m; ++j) {
        double s = 0.0;
        for (int i = 0; i < p.n; ++i) s += r.plan[static_cast<size_t>(i) * p.m + j];
        sq += (s - p.b[j]) * (s - p.b[j]);
    }
    return std::sqrt(sq);
}

// The plan must be the one of the returned dual.
void expect_plan_of_dual(const Problem& p, const Solution& r, double reg) {
    for (int i = 0; i < p.n; ++i)
        for (int j = 0; j < p.m; ++j) {
            const double t = std::exp(((r.dual[i] + r.dual[p.n + j]) - p.M[static_cast<size_t>(i) * p.m + j]) / reg);
            ASSERT_NEAR(r.plan[static_cast<size_t>(i) * p.m + j], t, 1e-12 * (1.0 + t)) << i << "," << j;
        }
}

struct Case {
    int n, m;
    double reg;
    int candidate, cycle;
};

class SplrDriver : public ::testing::TestWithParam<Case> {};

TEST_P(SplrDriver, ConvergesToTheOptimalityConditions) {
    const Case c = GetParam();
    const bool emulated = std::string(VELMORA_TEST_TARGET) == "emulated";
    const int n = emulated ? std::min(c.n, 24) : c.n, m = emulated ? std::min(c.m, 24) : c.m;
    const Problem p = make_problem(n, m, 7 + n * 31 + m);
    Options o;
    o.candidate = c.candidate;
    o.cycle = c.cycle;
    o.density = 0.3;
    const Solution r = solve(p, c.reg, o);
    // With one column the cold start (exact alpha for beta = 0) is optimal.
    if (m > 1) ASSERT_GT(r.niter, 0);
    ASSERT_LT(r.niter, o.max_iter);
    EXPECT_LT(reduced_gradient_norm(p, r), 2e-8);
    EXPECT_FALSE(r.info.stalled);
    EXPECT_EQ(r.dual[n + m - 1], 0.0);
    expect_plan_of_dual(p, r, c.reg);
}

// Tolerances double precision can resolve are reached, whatever the
// candidate's timing; an unreachable one ends the run at the limit with its
// best iterate, long before max_iter. A run that never comes near the limit
// takes no step on the approximate conditions, so its iterates are those of
// the plain strong-Wolfe search.
TEST_P(SplrDriver, ReachesThePrecisionLimitAndStopsThere) {
    const Case c = GetParam();
    const bool emulated = std::string(VELMORA_TEST_TARGET) == "emulated";
    const int n = emulated ? std::min(c.n, 24) : c.n, m = emulated ? std::min(c.m, 24) : c.m;
    if (m == 1) GTEST_SKIP() << "one column: the cold start is already optimal";
    const Problem p = make_problem(n, m, 7 + n * 31 + m);
    Options o;
    o.candidate = c.candidate;
    o.cycle = c.cycle;
    o.density = 0.3;
    o.max_iter = 1500;

    o.tol = 1e-6;
    const Solution coarse = solve(p, c.reg, o);
    EXPECT_EQ(coarse.info.rounding_steps, 0);
    EXPECT_EQ(coarse.info.rounding_decisions, 0);
    EXPECT_FALSE(coarse.info.stalled);

    // A candidate signalled in every iteration (cycle 1) sweeps as long as
    // the analysis takes: on the emulator often only once, and its iterate,
    // ranked by objectives that still resolve, can then replace the
    // quasi-Newton step every time. Where the run ends is then a matter of
    // timing; it still ends, with its best iterate (below).
    const bool timed = c.candidate < 0 && c.cycle == 1;
    o.tol = 1e-12;
    const Solution fine = solve(p, c.reg, o);
    EXPECT_LT(fine.niter, o.max_iter);
    if (!timed) {
        EXPECT_FALSE(fine.info.stalled) << "stopped at " << fine.info.gnorm;
        EXPECT_LT(reduced_gradient_norm(p, fine), 2e-12);
    } else if (fine.info.stalled) {
        EXPECT_NEAR(reduced_gradient_norm(p, fine), fine.info.gnorm, 0.1 * fine.info.gnorm + 1e-15);
    }

    o.tol = 0.0;
    o.max_iter = 3000;
    const Solution exact = solve(p, c.reg, o);
    EXPECT_TRUE(exact.info.stalled);
    EXPECT_LT(exact.niter, o.max_iter / 2);
    // Spinning to max_iter would cost the search's budget, 20 evaluations,
    // in every iteration.
    EXPECT_LT(exact.info.evaluations, 20LL * o.max_iter / 5);
    // The iterate returned is the one whose norm it reports.
    if (!timed) EXPECT_LT(exact.info.gnorm, 1e-10);
    EXPECT_NEAR(reduced_gradient_norm(p, exact), exact.info.gnorm, 0.1 * exact.info.gnorm + 1e-15);
    expect_plan_of_dual(p, exact, c.reg);
}

// Candidate modes none, fixed 3 and signalled; the pattern refreshed every
// iteration or every 30; a single row, a single column, a 2 x 2.
INSTANTIATE_TEST_SUITE_P(Modes, SplrDriver,
                         ::testing::Values(Case{40, 30, 0.01, 0, 30}, Case{40, 30, 0.01, 3, 30},
                                           Case{40, 30, 0.01, -1, 30}, Case{40, 30, 0.01, 3, 1},
                                           Case{40, 30, 0.01, -1, 1}, Case{35, 50, 0.003, -1, 4},
                                           Case{1, 12, 0.05, 3, 30}, Case{12, 1, 0.05, -1, 1},
                                           Case{2, 2, 0.1, 3, 1}));

TEST(SplrDriver, EveryCandidateModeReachesTheSameDual) {
    const Problem p = make_problem(20, 16, 3);
    Options o;
    std::vector<Solution> runs;
    for (int candidate : {0, 3, -1, 50}) {
        o.candidate = candidate;
        runs.push_back(solve(p, 0.02, o));
    }
    for (size_t r = 1; r < runs.size(); ++r)
        for (size_t k = 0; k < runs[0].dual.size(); ++k) EXPECT_NEAR(runs[r].dual[k], runs[0].dual[k], 1e-7) << r;
}

TEST(SplrDriver, MaxIterZeroReturnsTheShiftedStart) {
    const Problem p = make_problem(5, 4, 11);
    std::vector<double> x0 = {0.1, -0.2, 0.3, 0.05, 0.0, 0.2, -0.1, 0.4, 0.25};
    Options o;
    o.max_iter = 0;
    Solution r;
    r.niter = -7;  // must stay untouched
    r.plan.resize(20);
    r.dual.resize(9);
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), 0.1, 0, 1e-9, 5, 4, &r.niter, 1.0, 0.001,
                       30, 3, 0, x0.data(), r.dual.data(), false, false);
    EXPECT_EQ(r.niter, -7);
    const double last = x0[8];
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(r.dual[i], x0[i] + last);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(r.dual[5 + j], x0[5 + j] - last);
    EXPECT_EQ(r.dual[8], 0.0);
    expect_plan_of_dual(p, r, 0.1);
}

TEST(SplrDriver, NullOutputsAreAllowed) {
    const Problem p = make_problem(6, 5, 2);
    int niter = 0;
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), nullptr, 0.05, 100, 1e-8, 6, 5, &niter, 1.0, 0.001, 30, 3,
                       0, nullptr, nullptr, false, false);
    EXPECT_GT(niter, 0);
    EXPECT_LT(niter, 100);
}

TEST(SplrDriver, RepeatedCallsReleaseTheirStreams) {
    const int before = velmora::host_runtime::live_stream_count();
    const Problem p = make_problem(8, 7, 5);
    Options o;
    for (int k = 0; k < 3; ++k) solve(p, 0.05, o);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), before);
}

TEST(SplrSolverObject, StartsIdleWithZeroPreviousGradient) {
    const Problem p = make_problem(4, 3, 9);
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), 0.1, 4, 3, 5, false);
    cudaDeviceSynchronize();
    EXPECT_TRUE(s.sinkhorn_stop.load());
    EXPECT_FALSE(s.sinkhorn_thread.joinable());
    std::vector<double> grad_prev(s.Hsize, 1.0);
    cudaMemcpy(grad_prev.data(), s.grad_prev, s.Hsize * sizeof(double), cudaMemcpyDeviceToHost);
    for (double g : grad_prev) EXPECT_EQ(g, 0.0);
    EXPECT_NE(s.M, p.M.data()) << "a host matrix is copied";
    EXPECT_EQ(s.Hsize, 6u);
    EXPECT_EQ(s.Te, 8u);
}

// A candidate that makes no sweep is evaluated at the driver's beta with its exact alpha, never at
// whatever gamma_sinkhorn held before.
TEST(SplrSolverObject, CandidateWithoutSweepsStartsFromTheDriversBeta) {
    const Problem p = make_problem(5, 4, 13);
    const double reg = 0.1;
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), reg, 5, 4, 8, false);
    const std::vector<double> gamma = {0.0, 0.0, 0.0, 0.0, 0.0, 0.3, -0.2, 0.1, 0.0};
    const std::vector<double> garbage(9, std::numeric_limits<double>::quiet_NaN());
    cudaMemcpy(s.gamma, gamma.data(), 9 * sizeof(double), cudaMemcpyHostToDevice);
    cudaMemcpy(s.gamma_sinkhorn, garbage.data(), 9 * sizeof(double), cudaMemcpyHostToDevice);
    s.start_candidate(0);
    s.join_candidate();
    ASSERT_TRUE(std::isfinite(s.objfn_bcd));
    ASSERT_TRUE(std::isfinite(s.gnorm_bcd));
    std::vector<double> cand(9);
    cudaMemcpy(cand.data(), s.gamma_sinkhorn, 9 * sizeof(double), cudaMemcpyDeviceToHost);
    // beta unchanged (its last entry is already 0); alpha exact for it, so
    // every row sum of the candidate's plan equals a.
    for (int j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(cand[5 + j], gamma[5 + j]);
    for (int i = 0; i < 5; ++i) {
        double row = 0.0;
        for (int j = 0; j < 4; ++j) row += std::exp(((cand[i] + cand[5 + j]) - p.M[i * 4 + j]) / reg);
        EXPECT_NEAR(row, p.a[i], 1e-12);
    }
}

// A signalled candidate stopped before its thread can start still makes a
// sweep: its beta moves off the driver's. With no sweep, on a loaded machine,
// its iterate (the driver's beta with exact alpha) could win every ranking
// near the precision limit and stall a run at tolerances it can reach.
TEST(SplrSolverObject, SignalledCandidateStoppedAtOnceStillSweeps) {
    const Problem p = make_problem(5, 4, 13);
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), 0.1, 5, 4, 8, false);
    const std::vector<double> gamma = {0.0, 0.0, 0.0, 0.0, 0.0, 0.3, -0.2, 0.1, 0.0};
    cudaMemcpy(s.gamma, gamma.data(), 9 * sizeof(double), cudaMemcpyHostToDevice);
    for (int k = 0; k < 20; ++k) {
        s.start_candidate(-1);
        s.sinkhorn_stop.store(true);
        s.join_candidate();
        cudaDeviceSynchronize();
        std::vector<double> cand(9);
        cudaMemcpy(cand.data(), s.gamma_sinkhorn, 9 * sizeof(double), cudaMemcpyDeviceToHost);
        double moved = 0.0;
        for (int j = 0; j < 3; ++j) moved = std::max(moved, std::fabs(cand[5 + j] - gamma[5 + j]));
        ASSERT_GT(moved, 1e-6) << "round " << k;
        ASSERT_TRUE(std::isfinite(s.gnorm_bcd));
    }
}

// The candidate from a plan stored near its start computes the exact
// candidate's sweeps and evaluation up to the rounding of the factors, every
// half-update and the evaluation from the stored plan; from a plan stored
// beyond its reach it is the exact candidate to the bit and takes nothing
// from it. Balanced (the last column exact) and relaxed (all columns stored,
// each half-update damped).
struct StoredCandidateCase {
    const char* name;
    double lambda_a, lambda_b;  // 0: balanced
    double ref_offset;          // of one alpha entry of the reference, in reg
};

class StoredPlanCandidate : public ::testing::TestWithParam<StoredCandidateCase> {};

TEST_P(StoredPlanCandidate, MatchesTheExactCandidate) {
    const StoredCandidateCase c = GetParam();
    const int n = 9, m = 7, sweeps = 3;
    const double reg = 0.05;
    const Problem p = make_problem(n, m, 23);
    const bool relaxed = c.lambda_a > 0.0;
    const size_t total = static_cast<size_t>(n) + m;
    std::vector<double> offsets(total);
    for (int i = 0; i < n; ++i) offsets[i] = reg * std::log(p.a[i]);
    for (int j = 0; j < m; ++j) offsets[n + j] = reg * std::log(p.b[j]);
    double* offsets_dev = nullptr;
    double* ref_dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&offsets_dev), total * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&ref_dev), total * sizeof(double)), cudaSuccess);
    cudaMemcpy(offsets_dev, offsets.data(), total * sizeof(double), cudaMemcpyHostToDevice);
    const SplrMarginalTerms relaxation =
        relaxed ? SplrMarginalTerms{offsets_dev, c.lambda_a, c.lambda_b} : SplrMarginalTerms{};
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), reg, n, m, 8, false, nullptr, relaxation);

    // A start some sweeps from the optimum; the reference a little apart
    // from it (entries within 2 reg), and one alpha entry ref_offset reg.
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> gamma(total), ref(total);
    for (size_t k = 0; k < total; ++k) gamma[k] = 0.1 * u(rng);
    if (!relaxed) gamma[total - 1] = 0.0;
    for (size_t k = 0; k < total; ++k) ref[k] = gamma[k] + 2.0 * reg * u(rng);
    ref[1] = gamma[1] + c.ref_offset * reg;
    cudaMemcpy(ref_dev, ref.data(), total * sizeof(double), cudaMemcpyHostToDevice);
    // The plan at the reference, stored as the driver's evaluations store it.
    double objfn = 0.0, gnorm = 0.0;
    double* grad_dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&grad_dev), total * sizeof(double)), cudaSuccess);
    launch_T_objfn_grad_for(ref_dev, s.M, s.ab, reg, n, m, true, true, grad_dev, objfn, gnorm, s.T_scratch, s.Tvalues,
                            s.host_partials, cudaStreamPerThread, s.terms);
    cudaMemcpy(s.gamma, gamma.data(), total * sizeof(double), cudaMemcpyHostToDevice);
    cudaDeviceSynchronize();

    struct Run {
        std::vector<double> cand;
        double objfn, gnorm;
        long long updates, evaluations;
    } runs[2];
    const StoredPlan plan{ref_dev, s.Tvalues, nullptr};
    for (const bool stored : {false, true}) {
        const long long updates = s.candidate_stored_updates, evaluations = s.candidate_stored_evaluations;
        // The host's exact updates read their output's old content as a
        // hint: the same one for both runs.
        cudaMemset(s.gamma_sinkhorn, 0, total * sizeof(double));
        s.start_candidate(sweeps, stored ? &plan : nullptr);
        s.join_candidate();
        cudaDeviceSynchronize();
        Run& r = runs[stored];
        r.cand.resize(total);
        cudaMemcpy(r.cand.data(), s.gamma_sinkhorn, total * sizeof(double), cudaMemcpyDeviceToHost);
        r.objfn = s.objfn_bcd;
        r.gnorm = s.gnorm_bcd;
        r.updates = s.candidate_stored_updates - updates;
        r.evaluations = s.candidate_stored_evaluations - evaluations;
    }
    cudaFree(grad_dev);
    cudaFree(ref_dev);
    cudaFree(offsets_dev);
    EXPECT_EQ(runs[0].updates, 0);
    EXPECT_EQ(runs[0].evaluations, 0);
    ASSERT_TRUE(std::isfinite(runs[0].objfn) && std::isfinite(runs[0].gnorm));
    if (c.ref_offset > kStoredPlanReach) {
        EXPECT_EQ(runs[1].updates, 0);
        EXPECT_EQ(runs[1].evaluations, 0);
        for (size_t k = 0; k < total; ++k) EXPECT_EQ(runs[1].cand[k], runs[0].cand[k]) << "entry " << k;
        EXPECT_EQ(runs[1].objfn, runs[0].objfn);
        EXPECT_EQ(runs[1].gnorm, runs[0].gnorm);
        return;
    }
    EXPECT_EQ(runs[1].updates, 1 + 2 * sweeps) << "every half-update from the stored plan";
    EXPECT_EQ(runs[1].evaluations, 1);
    // The sweeps moved the candidate by much more than these tolerances.
    double moved = 0.0;
    for (size_t k = 0; k < total; ++k) moved = std::max(moved, std::fabs(runs[0].cand[k] - gamma[k]));
    EXPECT_GT(moved, 1e-3);
    for (size_t k = 0; k < total; ++k) EXPECT_NEAR(runs[1].cand[k], runs[0].cand[k], 1e-12) << "entry " << k;
    EXPECT_NEAR(runs[1].objfn, runs[0].objfn, 1e-12 * (1.0 + std::fabs(runs[0].objfn)));
    EXPECT_NEAR(runs[1].gnorm, runs[0].gnorm, 1e-10 * (1.0 + runs[0].gnorm));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredPlanCandidate,
    ::testing::Values(StoredCandidateCase{"balanced", 0.0, 0.0, 1.0}, StoredCandidateCase{"relaxed", 1.0, 0.5, 1.0},
                      StoredCandidateCase{"relaxed_held_rows", INFINITY, 0.2, 1.0},
                      StoredCandidateCase{"balanced_beyond_reach", 0.0, 0.0, 60.0},
                      StoredCandidateCase{"relaxed_beyond_reach", 1.0, 0.5, 60.0}),
    [](const ::testing::TestParamInfo<StoredCandidateCase>& info) { return std::string(info.param.name); });

}  // namespace
