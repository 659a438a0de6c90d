// Solves with the second device current. Every stream, launch and copy of a
// solve must stay on the caller's device: a helper thread that starts on
// device 0 and launches on the caller's streams fails there, and work left on
// device 0's streams is never waited for by device 1's synchronisations. The
// results must be those of the same solve on device 0 (the emulator is
// deterministic for these modes), and device 0 must have nothing left to run.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "solvers.h"

namespace {

struct Problem {
    int n, m;
    std::vector<double> M, a, b;
};

Problem make_problem(int n, int m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Problem p{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
    for (double& c : p.M) c = u(rng);
    auto weights = [&](std::vector<double>& w) {
        double s = 0.0;
        for (double& v : w) s += (v = 0.5 + u(rng));
        for (double& v : w) v /= s;
    };
    weights(p.a);
    weights(p.b);
    return p;
}

struct Result {
    int niter = -1;
    std::vector<double> plan, dual;
    bool operator==(const Result& o) const { return niter == o.niter && plan == o.plan && dual == o.dual; }
};

enum class Solver { Bcd, SplrNoCandidate, SplrFixedCandidate };

Result solve_on(int device, Solver solver, const Problem& p) {
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    Result r;
    r.plan.assign(static_cast<size_t>(p.n) * p.m, -1.0);
    r.dual.assign(static_cast<size_t>(p.n) + p.m, -1.0);
    const double reg = 0.05;
    if (solver == Solver::Bcd) {
        cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), reg, 200, 1e-9, p.n, p.m, &r.niter,
                          nullptr, r.dual.data(), false, false);
    } else {
        const int candidate = solver == Solver::SplrFixedCandidate ? 3 : 0;
        cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), reg, 50, 1e-9, p.n, p.m, &r.niter, 0.5,
                           0.001, 2, candidate, 0, nullptr, r.dual.data(), false, false);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    return r;
}

class SecondDevice : public ::testing::TestWithParam<Solver> {};

TEST_P(SecondDevice, SolvesAsOnTheFirstAndLeavesItIdle) {
    const Problem p = make_problem(20, 14, 5);
    const Result on_first = solve_on(0, GetParam(), p);
    ASSERT_GT(on_first.niter, 0);
    for (double v : on_first.plan) ASSERT_TRUE(std::isfinite(v));

    const Result on_second = solve_on(1, GetParam(), p);
    EXPECT_TRUE(on_second == on_first) << "niter " << on_second.niter << " against " << on_first.niter;
    // Nothing was queued on device 0 during the second solve.
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(cudaStreamPerThread), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Solvers, SecondDevice,
                         ::testing::Values(Solver::Bcd, Solver::SplrNoCandidate, Solver::SplrFixedCandidate),
                         [](const ::testing::TestParamInfo<Solver>& p) {
                             switch (p.param) {
                                 case Solver::Bcd: return std::string("bcd");
                                 case Solver::SplrNoCandidate: return std::string("splr");
                                 case Solver::SplrFixedCandidate: return std::string("splr_fixed_candidate");
                             }
                             return std::string();
                         });

}  // namespace
