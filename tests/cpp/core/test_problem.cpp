// A TransportProblem across runs: a run that leaves by an exception (a
// throwing interrupt check stands in for a CUDA error) frees what the run
// allocated, keeps what the problem holds, and leaves the problem usable; the
// problem frees everything when it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/point_cost.h"
#include "core/problem.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "solvers.h"

namespace {

struct Thrown {};

int g_polls = 0;
int g_throw_at = 0;

bool throwing_check() {
    if (++g_polls == g_throw_at) throw Thrown{};
    return false;
}

long long live_device() {
    velmora::AllocationCounts c;
    EXPECT_TRUE(velmora::allocation_counts(&c));
    return c.device_live + c.pinned_live;
}

class ProblemUnwinding : public ::testing::TestWithParam<bool> {};

TEST_P(ProblemUnwinding, AThrowingRunLeavesTheProblemUsable) {
    const bool splr = GetParam();
    const int n = 15, m = 11;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> M(static_cast<size_t>(n) * m), a(n, 1.0 / n), b(m, 1.0 / m);
    for (double& c : M) c = u(rng);
    const SplrRunOptions options{0.5, 1e-3, 5, 0, 0};
    auto run = [&](velmora::TransportProblem& p, int iterations, double tol) {
        if (splr)
            p.run_splr(iterations, tol, options);
        else
            p.run_bcd(iterations, tol);
    };

    const long long before = live_device();
    {
        velmora::TransportProblem problem(velmora::DenseCosts{M.data(), false}, a.data(), b.data(), 0.05, n, m);
        const long long held = live_device();
        g_polls = 0;
        g_throw_at = 3;
        {
            velmora::ScopedInterruptCheck check(&throwing_check);
            EXPECT_THROW(run(problem, 100, 0.0), Thrown);
        }
        EXPECT_EQ(live_device(), held);
        run(problem, 1000, 1e-10);
        EXPECT_EQ(problem.info().stop, StopReason::kConverged);
        EXPECT_EQ(live_device(), held);
        EXPECT_LT(problem.full_error(), 1e-8);

        // The plan at the solution has the marginals.
        std::vector<double> P(M.size());
        CUDA_CHECK(cudaMemcpy(P.data(), problem.plan(), P.size() * sizeof(double), cudaMemcpyDeviceToHost));
        double row_error = 0.0;
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int j = 0; j < m; ++j) sum += P[static_cast<size_t>(i) * m + j];
            row_error += std::fabs(sum - a[i]);
        }
        EXPECT_LT(row_error, 1e-8);
    }
    EXPECT_EQ(live_device(), before);
}

INSTANTIATE_TEST_SUITE_P(Solvers, ProblemUnwinding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "splr" : "bcd"; });

// SPLR with its line-search trials from the stored plan reaches the exact
// run's solution, on balanced and relaxed marginals, and did take trials
// from it (and some exactly: the pattern refreshes, and the first steps of
// a cold start move the potentials by more than the stored plan reaches).
class StoredPlanTrials : public ::testing::TestWithParam<velmora::Marginals> {};

TEST_P(StoredPlanTrials, ReachTheExactRunsSolution) {
    const int n = 40, m = 31;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(n), y(m), M(static_cast<size_t>(n) * m), a(n), b(m);
    for (double& v : x) v = u(rng);
    for (double& v : y) v = u(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) M[static_cast<size_t>(i) * m + j] = (x[i] - y[j]) * (x[i] - y[j]);
    double sa = 0.0, sb = 0.0;
    for (double& v : a) sa += (v = 0.5 + u(rng));
    for (double& v : b) sb += (v = 0.5 + u(rng));
    for (double& v : a) v /= sa;
    for (double& v : b) v /= sb;

    std::vector<double> plans[2];
    velmora::ProblemInfo infos[2];
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "trials from the stored plan" : "exact trials");
        velmora::TransportProblem problem(velmora::DenseCosts{M.data(), false}, a.data(), b.data(), 1e-3, n, m,
                                          GetParam());
        SplrRunOptions options{0.5, 1e-3, 5, 3, 0};
        options.stored_plan_trials = stored;
        problem.run_splr(1000, 1e-11, options);
        infos[stored] = problem.info();
        EXPECT_EQ(problem.info().stop, StopReason::kConverged);
        EXPECT_LT(problem.full_error(), 1e-9);
        plans[stored].resize(M.size());
        CUDA_CHECK(cudaMemcpy(plans[stored].data(), problem.plan(), M.size() * sizeof(double),
                              cudaMemcpyDeviceToHost));
    }
    EXPECT_EQ(infos[0].splr.stored_plan_trials, 0);
    EXPECT_GT(infos[1].splr.stored_plan_trials, 0);
    EXPECT_LT(infos[1].splr.stored_plan_trials, infos[1].splr.evaluations);
    // The Sinkhorn candidates swept and were evaluated from the stored plan
    // too, and only with the option.
    EXPECT_EQ(infos[0].splr.stored_candidate_updates, 0);
    EXPECT_EQ(infos[0].splr.stored_candidate_evaluations, 0);
    EXPECT_GT(infos[1].splr.stored_candidate_updates, 0);
    EXPECT_GT(infos[1].splr.stored_candidate_evaluations, 0);
    double largest = 0.0, difference = 0.0;
    for (size_t k = 0; k < M.size(); ++k) {
        largest = std::max(largest, plans[0][k]);
        difference = std::max(difference, std::fabs(plans[0][k] - plans[1][k]));
    }
    EXPECT_LT(difference, 1e-7 * largest);
}

INSTANTIATE_TEST_SUITE_P(Marginals, StoredPlanTrials,
                         ::testing::Values(velmora::Marginals{}, velmora::Marginals{1.0, 0.5},
                                           velmora::Marginals{INFINITY, 0.2}),
                         [](const ::testing::TestParamInfo<velmora::Marginals>& info) {
                             return info.param.balanced() ? std::string("balanced")
                                                          : "relaxed_" + std::to_string(info.index);
                         });

// SPLR on costs computed from two point clouds follows the run on the
// matrix of the same costs: with no Sinkhorn candidate (whose online and
// dense updates sum in other orders) a balanced run's iterates are those of
// the dense run, to the rounding of the entries; with it, and relaxed, the
// solutions agree. Both metrics.
struct OnlineSplrCase {
    int n, m, d, metric;
    velmora::Marginals marginals;
    double reg;
};

class OnlineSplr : public ::testing::TestWithParam<OnlineSplrCase> {};

TEST_P(OnlineSplr, FollowsTheRunOnTheMatrixOfTheSameCosts) {
    const OnlineSplrCase c = GetParam();
    std::mt19937_64 rng(c.n * 131 + c.m);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> X(static_cast<size_t>(c.n) * c.d), Y(static_cast<size_t>(c.m) * c.d), a(c.n), b(c.m);
    for (double& v : X) v = u(rng);
    for (double& v : Y) v = u(rng) + 0.1;
    double sa = 0.0, sb = 0.0;
    for (double& v : a) sa += (v = 0.5 + u(rng));
    for (double& v : b) sb += (v = 0.5 + u(rng));
    for (double& v : a) v /= sa;
    for (double& v : b) v /= sb;
    std::vector<double> M(static_cast<size_t>(c.n) * c.m);
    for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.m; ++j) {
            double sq = 0.0;
            for (int k = 0; k < c.d; ++k)
                sq = velmora::squared_distance_step(X[static_cast<size_t>(i) * c.d + k],
                                                    Y[static_cast<size_t>(j) * c.d + k], sq);
            M[static_cast<size_t>(i) * c.m + j] = velmora::cost_from_squared_distance(sq, c.metric, 1.0);
        }
    const size_t total = static_cast<size_t>(c.n) + c.m;
    // Both runs start from the same dual: a few Sinkhorn iterations (whose
    // dense and online updates round differently).
    std::vector<double> start(total);
    {
        velmora::TransportProblem warm(velmora::DenseCosts{M.data(), false}, a.data(), b.data(), c.reg, c.n, c.m,
                                       c.marginals);
        warm.run_bcd(10, 0.0);
        warm.dual(start.data(), false);
    }

    for (const int candidate : {0, 3}) {
        SCOPED_TRACE(candidate == 0 ? "no candidate" : "with the Sinkhorn candidate");
        const SplrRunOptions options{0.3, 1e-3, 5, candidate, 0};
        std::vector<double> duals[2];
        velmora::ProblemInfo infos[2];
        for (const bool online : {false, true}) {
            std::unique_ptr<velmora::TransportProblem> problem =
                online ? std::make_unique<velmora::TransportProblem>(
                             velmora::PointCloudCosts{X.data(), Y.data(), c.d, c.metric, 1.0}, a.data(), b.data(),
                             c.reg, c.n, c.m, c.marginals)
                       : std::make_unique<velmora::TransportProblem>(velmora::DenseCosts{M.data(), false}, a.data(),
                                                                     b.data(), c.reg, c.n, c.m, c.marginals);
            problem->set_dual(start.data(), false);
            problem->run_splr(500, 1e-12, options);
            infos[online] = problem->info();
            EXPECT_EQ(problem->info().stop, StopReason::kConverged);
            EXPECT_LT(problem->full_error(), 1e-10);
            duals[online].resize(total);
            problem->dual(duals[online].data(), false);
        }
        double largest = 0.0, difference = 0.0;
        for (size_t k = 0; k < total; ++k) {
            largest = std::max(largest, std::fabs(duals[0][k]));
            difference = std::max(difference, std::fabs(duals[0][k] - duals[1][k]));
        }
        if (candidate == 0 && c.marginals.balanced()) {
            EXPECT_EQ(infos[1].niter_splr, infos[0].niter_splr);
            EXPECT_LE(difference, 1e-14 * largest);
        } else if (candidate == 0) {
            // The relaxation's offsets reg log(a, b) are formed by other
            // operations for the two kinds of costs: long runs drift apart
            // by their rounding, to the same solution.
            EXPECT_LE(difference, 1e-10 * largest);
        } else {
            EXPECT_LE(difference, 1e-9 * std::max(largest, c.reg));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, OnlineSplr,
    ::testing::Values(OnlineSplrCase{40, 31, 2, velmora::kSqEuclidean, {}, 2e-3},
                      OnlineSplrCase{23, 57, 3, velmora::kEuclidean, {}, 1e-2},
                      OnlineSplrCase{1, 9, 2, velmora::kSqEuclidean, {}, 1e-2},
                      OnlineSplrCase{30, 25, 2, velmora::kSqEuclidean, velmora::Marginals{1.0, 0.5}, 5e-3},
                      OnlineSplrCase{19, 26, 4, velmora::kEuclidean, velmora::Marginals{INFINITY, 0.2}, 1e-2}),
    [](const ::testing::TestParamInfo<OnlineSplrCase>& info) {
        const OnlineSplrCase& c = info.param;
        return std::to_string(c.n) + "x" + std::to_string(c.m) + "_d" + std::to_string(c.d) +
               (c.metric == velmora::kEuclidean ? "_euclidean" : "_sqeuclidean") +
               (c.marginals.balanced() ? "" : "_relaxed");
    });

}  // namespace
