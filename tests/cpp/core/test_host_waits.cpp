// Host waits per iteration of the drivers (stream, event and device
// synchronisations, blocking copies; see host_runtime::WaitCounts): each one
// stops the host until the device has caught up, so on a GPU it costs a
// launch latency or more per iteration. Measured as the difference between
// two runs of the same problem that differ only in their iteration count
// (tol 0 keeps them going), within one sparsity-pattern cycle of SPLR, whose
// first iteration does the pattern's extra work. The bounds are today's
// counts on the emulated target, whose launchers are the cuda target's: a
// new wait per iteration fails here. The host target's launchers wait less
// (they run as they are called); its counts are bounded the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "solvers.h"

namespace {

const bool kEmulated = std::string(VELMORA_TEST_TARGET) == "emulated";

struct Problem {
    int n, m;
    std::vector<double> M, a, b;
};

Problem make_problem(int n, int m) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Problem p{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n, 1.0 / n),
              std::vector<double>(m, 1.0 / m)};
    std::vector<double> x(2 * n), y(2 * m);
    for (double& v : x) v = u(rng);
    for (double& v : y) v = u(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
            p.M[static_cast<size_t>(i) * m + j] = (dx * dx + dy * dy) / 2.0;
        }
    return p;
}

unsigned long long total_waits() {
    velmora::HostWaitCounts c;
    EXPECT_TRUE(velmora::wait_counts(&c));
    return c.stream_syncs + c.event_syncs + c.device_syncs + c.blocking_copies;
}

struct Measured {
    int niter = 0;
    unsigned long long waits = 0;
    long long evaluations = 0;
};

Measured bcd(const Problem& p, int iterations) {
    std::vector<double> plan(static_cast<size_t>(p.n) * p.m), dual(p.n + p.m);
    Measured r;
    const unsigned long long before = total_waits();
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), 0.02, iterations, 0.0, p.n, p.m, &r.niter,
                      nullptr, dual.data(), false, false);
    r.waits = total_waits() - before;
    return r;
}

Measured splr(const Problem& p, double reg, int iterations) {
    std::vector<double> plan(static_cast<size_t>(p.n) * p.m), dual(p.n + p.m);
    Measured r;
    SplrRunInfo info;
    const unsigned long long before = total_waits();
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), plan.data(), reg, iterations, 0.0, p.n, p.m, &r.niter,
                       1.0, 0.001, 30, 3, 0, nullptr, dual.data(), false, false, &info);
    r.waits = total_waits() - before;
    r.evaluations = info.evaluations;
    return r;
}

TEST(HostWaits, BcdWaitsOncePerIteration) {
    const Problem p = make_problem(24, 20);
    const Measured short_run = bcd(p, 2), long_run = bcd(p, 12);
    ASSERT_EQ(short_run.niter, 2);
    ASSERT_EQ(long_run.niter, 12);
    const double per_iteration = double(long_run.waits - short_run.waits) / (long_run.niter - short_run.niter);
    std::printf("BCD host waits per iteration: %.2f\n", per_iteration);
    // The convergence test reads its error back each iteration: one wait.
    EXPECT_LE(per_iteration, kEmulated ? 1.0 : 0.0);
}

// Problems whose line searches take one trial per iteration and more.
struct SplrCase {
    int n, m;
    double reg;
    double min_trials;  // line-search evaluations per iteration at least
};

class SplrHostWaits : public ::testing::TestWithParam<SplrCase> {};

TEST_P(SplrHostWaits, PerIterationBeyondItsLineSearchTrials) {
    const SplrCase c = GetParam();
    const Problem p = make_problem(c.n, c.m);
    const Measured short_run = splr(p, c.reg, 3), long_run = splr(p, c.reg, 13);
    ASSERT_EQ(short_run.niter, 3);
    ASSERT_EQ(long_run.niter, 13);
    const int iterations = long_run.niter - short_run.niter;
    const double per_iteration = double(long_run.waits - short_run.waits) / iterations;
    const double trials = double(long_run.evaluations - short_run.evaluations) / iterations;
    std::printf("SPLR %dx%d reg %g: host waits per iteration %.2f, line-search evaluations per iteration %.2f\n",
                c.n, c.m, c.reg, per_iteration, trials);
    ASSERT_GE(trials, c.min_trials);
    // Emulated: the low-rank sums (with the base point's norm) and the
    // status of the factorisation (with the correction's dot products),
    // plus one per evaluation (each also reads its gradient's norm, the
    // first one grad . direc). Host: the status read alone.
    EXPECT_LE(per_iteration, kEmulated ? 2.0 + trials : 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplrHostWaits,
                         ::testing::Values(SplrCase{24, 20, 0.02, 1.0}, SplrCase{24, 20, 0.002, 1.5},
                                           SplrCase{40, 30, 0.0005, 1.5}));

}  // namespace
