// SPLR on relaxed marginals through TransportProblem: the returned dual
// against the optimality conditions and a damped Sinkhorn reference, both
// computed here in long double from the costs and weights alone; the full
// error the problem reports; shifted costs; runs continued from a dual.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/problem.h"
#include "core/splr_translation.h"
#include "platform/platform.h"
#include "sinkhorn_splr.h"
#include "solvers.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Data {
    int n, m;
    std::vector<double> M, a, b;
};

// Costs uniform in [offset, offset + 1]; positive weights, a of mass 1 and b
// of mass 1.5, so that no plan meets both.
Data make_data(int n, int m, unsigned seed, double offset = 0.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
    for (double& c : d.M) c = offset + u(rng);
    auto weights = [&](std::vector<double>& w, double mass) {
        double s = 0.0;
        for (double& v : w) s += (v = 0.3 + u(rng));
        for (double& v : w) v *= mass / s;
    };
    weights(d.a, 1.0);
    weights(d.b, 1.5);
    return d;
}

// The target marginal of a dual entry x of weight w: w exp(-(x - reg log w) / lambda).
long double target(double w, double x, double reg, double lambda) {
    if (std::isinf(lambda)) return w;
    return w * std::exp(-((long double)x - (long double)reg * std::log((long double)w)) / lambda);
}

struct Marginals {
    std::vector<long double> rows, cols, t_a, t_b;
};

// The plan's sums at the dual (alpha, beta) and the targets, in long double.
Marginals marginals_at(const Data& d, const std::vector<double>& dual, double reg, double la, double lb) {
    Marginals r{std::vector<long double>(d.n, 0), std::vector<long double>(d.m, 0), {}, {}};
    for (int i = 0; i < d.n; ++i)
        for (int j = 0; j < d.m; ++j) {
            const long double t =
                std::exp(((long double)dual[i] + dual[d.n + j] - d.M[static_cast<size_t>(i) * d.m + j]) / reg);
            r.rows[i] += t;
            r.cols[j] += t;
        }
    for (int i = 0; i < d.n; ++i) r.t_a.push_back(target(d.a[i], dual[i], reg, la));
    for (int j = 0; j < d.m; ++j) r.t_b.push_back(target(d.b[j], dual[d.n + j], reg, lb));
    return r;
}

long double gap_norm(const std::vector<long double>& x, const std::vector<long double>& y) {
    long double sq = 0;
    for (size_t k = 0; k < x.size(); ++k) sq += (x[k] - y[k]) * (x[k] - y[k]);
    return std::sqrt(sq);
}

// ||T 1 - t_a|| + ||T^T 1 - t_b||.
double relaxed_error(const Data& d, const std::vector<double>& dual, double reg, double la, double lb) {
    const Marginals r = marginals_at(d, dual, reg, la, lb);
    return static_cast<double>(gap_norm(r.rows, r.t_a) + gap_norm(r.cols, r.t_b));
}

// The norm of the full relaxed gradient (T 1 - t_a, T^T 1 - t_b).
double relaxed_gradient_norm(const Data& d, const std::vector<double>& dual, double reg, double la, double lb) {
    const Marginals r = marginals_at(d, dual, reg, la, lb);
    const long double ga = gap_norm(r.rows, r.t_a), gb = gap_norm(r.cols, r.t_b);
    return static_cast<double>(std::sqrt(ga * ga + gb * gb));
}

// The largest |T 1 - t_a| and |T^T 1 - t_b| entry relative to its target.
double worst_relative_gap(const Data& d, const std::vector<double>& dual, double reg, double la, double lb) {
    const Marginals r = marginals_at(d, dual, reg, la, lb);
    long double worst = 0;
    for (int i = 0; i < d.n; ++i) worst = std::max(worst, std::fabs(r.rows[i] - r.t_a[i]) / r.t_a[i]);
    for (int j = 0; j < d.m; ++j) worst = std::max(worst, std::fabs(r.cols[j] - r.t_b[j]) / r.t_b[j]);
    return static_cast<double>(worst);
}

// Damped Sinkhorn in long double in the scaling form: with u = exp(alpha /
// reg), v = exp(beta / reg) and K = exp(-M / reg), the exact update of a side
// is u = a (K v)^(-tau_a), tau = lambda / (lambda + reg) (1 when held),
// until neither scaling moves by more than a few units of long double.
std::vector<double> reference_dual(const Data& d, double reg, double la, double lb, long long* sweeps = nullptr) {
    const int n = d.n, m = d.m;
    auto tau = [&](double lambda) { return std::isinf(lambda) ? 1.0L : (long double)lambda / (lambda + reg); };
    const long double tau_a = tau(la), tau_b = tau(lb);
    std::vector<long double> K(static_cast<size_t>(n) * m), u(n, 1), v(m, 1), Kv(n), Ku(m);
    for (size_t k = 0; k < K.size(); ++k) K[k] = std::exp(-(long double)d.M[k] / reg);
    long long it = 0;
    for (; it < 2000000; ++it) {
        std::fill(Ku.begin(), Ku.end(), 0.0L);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j) Ku[j] += K[static_cast<size_t>(i) * m + j] * u[i];
        long double change = 0;
        for (int j = 0; j < m; ++j) {
            const long double next = d.b[j] * std::pow(Ku[j], -tau_b);
            change = std::max(change, std::fabs(std::log(next / v[j])));
            v[j] = next;
        }
        for (int i = 0; i < n; ++i) {
            long double s = 0;
            for (int j = 0; j < m; ++j) s += K[static_cast<size_t>(i) * m + j] * v[j];
            const long double next = d.a[i] * std::pow(s, -tau_a);
            change = std::max(change, std::fabs(std::log(next / u[i])));
            u[i] = next;
        }
        if (change < 1e-17L) break;
    }
    if (sweeps != nullptr) *sweeps = it + 1;
    std::vector<double> dual(n + m);
    for (int i = 0; i < n; ++i) dual[i] = static_cast<double>(reg * std::log(u[i]));
    for (int j = 0; j < m; ++j) dual[n + j] = static_cast<double>(reg * std::log(v[j]));
    return dual;
}

const SplrRunOptions kOptions{0.5, 1e-3, 30, 3, 0};

std::vector<double> dual_of(const velmora::TransportProblem& p) {
    std::vector<double> x(static_cast<size_t>(p.n()) + p.m());
    p.dual(x.data(), false);
    return x;
}

std::vector<double> plan_of(velmora::TransportProblem& p) {
    std::vector<double> P(static_cast<size_t>(p.n()) * p.m());
    CUDA_CHECK(cudaMemcpy(P.data(), p.plan(), P.size() * sizeof(double), cudaMemcpyDeviceToHost));
    return P;
}

velmora::TransportProblem make_problem(const Data& d, double reg, double la, double lb) {
    return velmora::TransportProblem(velmora::DenseCosts{d.M.data(), false}, d.a.data(), d.b.data(), reg, d.n, d.m,
                                     velmora::Marginals{la, lb});
}

struct Case {
    int n, m;
    double reg, lambda_a, lambda_b;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    auto num = [](double x) {
        if (std::isinf(x)) return std::string("inf");
        std::string s = std::to_string(x);
        s.erase(s.find_last_not_of('0') + 1);
        for (char& c : s)
            if (c == '.') c = 'p';
        return s;
    };
    const Case& c = info.param;
    return std::to_string(c.n) + "x" + std::to_string(c.m) + "_reg" + num(c.reg) + "_la" + num(c.lambda_a) + "_lb" +
           num(c.lambda_b);
}

class SplrRelaxed : public ::testing::TestWithParam<Case> {};

// The returned dual meets the relaxed optimality conditions, is the damped
// Sinkhorn fixed point, and the reported error is the one of that dual.
TEST_P(SplrRelaxed, SolvesTheRelaxedProblem) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 11 + c.n * 7 + c.m);
    auto problem = make_problem(d, c.reg, c.lambda_a, c.lambda_b);
    problem.run_splr(2000, 1e-10, kOptions);
    ASSERT_EQ(problem.info().stop, StopReason::kConverged) << "gnorm " << problem.info().gnorm;
    EXPECT_LT(problem.info().gnorm, 1e-10);
    EXPECT_GT(problem.info().niter_splr, 0);
    const std::vector<double> dual = dual_of(problem);

    // The gradient the run stopped on, from scratch: its norm below tol up to
    // the rounding of the run's own sums, every entry small against its target.
    EXPECT_LT(relaxed_gradient_norm(d, dual, c.reg, c.lambda_a, c.lambda_b), 1.05e-10);
    EXPECT_LT(worst_relative_gap(d, dual, c.reg, c.lambda_a, c.lambda_b), 1e-8);

    const std::vector<double> ref = reference_dual(d, c.reg, c.lambda_a, c.lambda_b);
    ASSERT_LT(worst_relative_gap(d, ref, c.reg, c.lambda_a, c.lambda_b), 1e-13) << "reference not converged";
    for (size_t k = 0; k < dual.size(); ++k) EXPECT_NEAR(dual[k], ref[k], 1e-9) << "entry " << k;

    const double error = relaxed_error(d, dual, c.reg, c.lambda_a, c.lambda_b);
    EXPECT_NEAR(problem.full_error(), error, 1e-13 + 1e-6 * error);
    EXPECT_LT(problem.full_error(), 1e-9);
}

// Away from the optimum, where the marginal error is large, the reported one
// is the relaxed error of the dual, to the rounding of the sums.
TEST_P(SplrRelaxed, ReportsTheRelaxedErrorOfItsIterate) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 11 + c.n * 7 + c.m);
    auto problem = make_problem(d, c.reg, c.lambda_a, c.lambda_b);
    for (int iterations : {0, 2}) {
        SCOPED_TRACE("iterations " + std::to_string(iterations));
        problem.run_splr(iterations, 0.0, kOptions);
        const std::vector<double> dual = dual_of(problem);
        const double error = relaxed_error(d, dual, c.reg, c.lambda_a, c.lambda_b);
        ASSERT_GT(error, 1e-6);
        EXPECT_NEAR(problem.full_error(), error, 1e-11 * error);
    }
    EXPECT_EQ(problem.info().niter_splr, 2);
}

// Without a dual, a run starts from beta = 0 with its exact alpha, the
// damped one of a relaxed row side: alpha = c + tau (alpha_balanced - c),
// c = reg log a, tau = lambda_a / (lambda_a + reg). A run of no iterations
// returns that start.
TEST_P(SplrRelaxed, StartsFromZeroWithTheExactRowUpdate) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 11 + c.n * 7 + c.m);
    auto problem = make_problem(d, c.reg, c.lambda_a, c.lambda_b);
    problem.run_splr(0, 0.0, kOptions);
    const std::vector<double> dual = dual_of(problem);
    const long double tau = std::isinf(c.lambda_a) ? 1.0L : (long double)c.lambda_a / (c.lambda_a + c.reg);
    for (int i = 0; i < d.n; ++i) {
        long double lse = 0;
        for (int j = 0; j < d.m; ++j) lse += std::exp(-(long double)d.M[static_cast<size_t>(i) * d.m + j] / c.reg);
        const long double c_i = c.reg * std::log((long double)d.a[i]);
        const long double balanced = c_i - c.reg * std::log(lse);
        EXPECT_NEAR(dual[i], (double)(c_i + tau * (balanced - c_i)), 1e-13) << "alpha " << i;
    }
    for (int j = 0; j < d.m; ++j) EXPECT_EQ(dual[d.n + j], 0.0) << "beta " << j;
}

// The candidate's damped sweeps, in every mode (none, fixed, signalled, and
// many fixed sweeps in every iteration), leave the solution where it is.
TEST_P(SplrRelaxed, EveryCandidateModeReachesTheSolution) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 11 + c.n * 7 + c.m);
    const std::vector<double> ref = reference_dual(d, c.reg, c.lambda_a, c.lambda_b);
    for (const auto& mode : {std::pair<int, int>{0, 30}, {3, 1}, {-1, 5}, {60, 1}}) {
        SCOPED_TRACE("candidate " + std::to_string(mode.first) + ", cycle " + std::to_string(mode.second));
        auto problem = make_problem(d, c.reg, c.lambda_a, c.lambda_b);
        problem.run_splr(3000, 1e-10, SplrRunOptions{0.5, 1e-3, mode.second, mode.first, 0});
        ASSERT_EQ(problem.info().stop, StopReason::kConverged) << "gnorm " << problem.info().gnorm;
        const std::vector<double> dual = dual_of(problem);
        for (size_t k = 0; k < dual.size(); ++k) ASSERT_NEAR(dual[k], ref[k], 1e-9) << "entry " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lambdas, SplrRelaxed,
                         ::testing::Values(Case{30, 40, 0.1, 1.0, 1.0}, Case{30, 40, 0.1, 0.1, 0.5},
                                           Case{30, 40, 0.1, kInf, 0.3}, Case{30, 40, 0.1, 0.3, kInf},
                                           Case{64, 50, 0.01, 1.0, 1.0}, Case{64, 50, 0.01, 0.1, 0.5},
                                           Case{64, 50, 0.01, kInf, 0.3}, Case{64, 50, 0.01, 0.3, kInf}),
                         case_name);

// Along the mass direction (+1 on alpha, -1 on beta) the plan is constant:
// the dual objective's derivative there is sum(T 1 - t_a) - sum(T^T 1 - t_b),
// which the step along it makes 0. The run of k iterations returns its k-th
// accepted iterate, so runs of 1 to 5 iterations see each of the first five.
// The plain iteration leaves it far from 0 (the masses differ by half).
TEST_P(SplrRelaxed, AcceptedIteratesAreBalancedAlongTheMassDirection) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 23 + c.n + c.m);
    auto derivative = [&](const std::vector<double>& dual, long double* scale) {
        const Marginals r = marginals_at(d, dual, c.reg, c.lambda_a, c.lambda_b);
        long double rows = 0, cols = 0, S_a = 0, S_b = 0;
        for (int i = 0; i < d.n; ++i) rows += r.rows[i], S_a += r.t_a[i];
        for (int j = 0; j < d.m; ++j) cols += r.cols[j], S_b += r.t_b[j];
        *scale = S_a + S_b;
        return (rows - S_a) - (cols - S_b);
    };
    for (const bool mass_step : {true, false}) {
        for (int iterations = 1; iterations <= 5; ++iterations) {
            auto problem = make_problem(d, c.reg, c.lambda_a, c.lambda_b);
            problem.set_splr_mass_step(mass_step);
            problem.run_splr(iterations, 0.0, kOptions);
            ASSERT_EQ(problem.info().niter_splr, iterations);
            long double scale = 0;
            const long double dk = derivative(dual_of(problem), &scale);
            if (mass_step)
                EXPECT_LE(std::fabs(dk), 1e-12L * scale) << "after " << iterations << " iterations";
            else if (iterations == 1)
                EXPECT_GT(std::fabs(dk), 1e-3L * scale) << "the plain iteration";
        }
    }
}

// Costs near 1e7 against reg 0.1 are shifted by the problem. With the rows
// held, their offset is a constant the row potentials take up: the plan is
// that of the costs without it, which a relaxed column side must see through
// its offsets c = reg log b - s.
TEST(SplrRelaxedShift, ShiftedCostsGiveTheSamePlan) {
    const double reg = 0.1;
    for (const double lb : {0.3, 2.0}) {
        SCOPED_TRACE("lambda_b " + std::to_string(lb));
        // The near costs are the far ones less 1e7, exactly (Sterbenz): the
        // same problem to the bit.
        const Data far = make_data(30, 40, 5, 1e7);
        Data base = far;
        for (double& c : base.M) c -= 1e7;
        auto near_problem = make_problem(base, reg, kInf, lb);
        auto far_problem = make_problem(far, reg, kInf, lb);
        near_problem.run_splr(2000, 1e-10, kOptions);
        far_problem.run_splr(2000, 1e-10, kOptions);
        ASSERT_EQ(far_problem.info().stop, StopReason::kConverged) << "gnorm " << far_problem.info().gnorm;
        const std::vector<double> P_near = plan_of(near_problem), P_far = plan_of(far_problem);
        double largest = 0.0;
        for (const double t : P_near) largest = std::max(largest, t);
        for (size_t k = 0; k < P_near.size(); ++k) ASSERT_NEAR(P_far[k], P_near[k], 1e-9 * largest) << k;

        // The far problem's dual, in the units of its costs, is the near
        // one's with the rows' potentials moved by the offset.
        const std::vector<double> near_dual = dual_of(near_problem), far_dual = dual_of(far_problem);
        for (int i = 0; i < base.n; ++i) EXPECT_NEAR(far_dual[i] - 1e7, near_dual[i], 1e-8) << "row " << i;
        for (int j = 0; j < base.m; ++j) EXPECT_NEAR(far_dual[base.n + j], near_dual[base.n + j], 1e-8) << j;
        EXPECT_NEAR(far_problem.full_error(), relaxed_error(base, near_dual, reg, kInf, lb), 1e-10);
    }
}

// A run continues from the dual the last one left, with no entry moved: a
// run of no iterations returns it as it is, with its error, and runs of a
// few iterations each end where one run does.
TEST(SplrRelaxedContinuation, ContinuesFromThePreviousDual) {
    const double reg = 0.05, la = 0.5, lb = 0.2;
    const Data d = make_data(30, 40, 9);
    auto once = make_problem(d, reg, la, lb);
    once.run_splr(2000, 1e-11, kOptions);
    ASSERT_EQ(once.info().stop, StopReason::kConverged);

    auto steps = make_problem(d, reg, la, lb);
    steps.run_splr(3, 0.0, kOptions);
    const std::vector<double> after_three = dual_of(steps);
    steps.run_splr(0, 0.0, kOptions);
    EXPECT_EQ(dual_of(steps), after_three);
    const double error = relaxed_error(d, after_three, reg, la, lb);
    EXPECT_NEAR(steps.full_error(), error, 1e-11 * error);

    int runs = 1;
    while (steps.info().stop != StopReason::kConverged && runs < 200) {
        steps.run_splr(4, 1e-11, kOptions);
        ++runs;
    }
    ASSERT_EQ(steps.info().stop, StopReason::kConverged);
    EXPECT_GT(runs, 2);
    const std::vector<double> x = dual_of(steps), y = dual_of(once);
    for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], y[k], 1e-10) << k;
}

// A dual set from outside (in the units of the costs) is where the run
// starts: set at the solution, the run converges at once.
TEST(SplrRelaxedContinuation, StartsFromASetDual) {
    const double reg = 0.1, la = 1.0, lb = 0.4;
    const Data d = make_data(20, 25, 13);
    std::vector<double> ref = reference_dual(d, reg, la, lb);
    auto problem = make_problem(d, reg, la, lb);
    problem.set_dual(ref.data(), false);
    problem.run_splr(50, 1e-10, kOptions);
    EXPECT_EQ(problem.info().stop, StopReason::kConverged);
    EXPECT_LE(problem.info().niter_splr, 1);
    const std::vector<double> x = dual_of(problem);
    for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], ref[k], 1e-11) << k;
}

// The candidate on its own: from the driver's beta, its alpha and then each
// sweep (beta, then alpha) are the exact updates, damped on relaxed sides
// and not normalised; its evaluation is the relaxed objective and gradient
// norm of that dual.
TEST(SplrRelaxedCandidate, SweepsAreTheDampedUpdates) {
    const double reg = 0.1;
    const int sweeps = 4;
    const Data d = make_data(12, 9, 21);
    const int n = d.n, m = d.m;
    for (const auto& lambdas : {std::pair<double, double>{1.0, 0.5}, {kInf, 0.3}, {0.3, kInf}}) {
        const double la = lambdas.first, lb = lambdas.second;
        SCOPED_TRACE("lambdas " + std::to_string(la) + ", " + std::to_string(lb));
        // Unshifted costs: c = reg log(a, b).
        std::vector<double> c;
        for (const double w : d.a) c.push_back(reg * std::log(w));
        for (const double w : d.b) c.push_back(reg * std::log(w));
        std::vector<double> gamma(n + m, 0.0);
        std::mt19937_64 rng(4);
        std::uniform_real_distribution<double> u(-0.2, 0.2);
        for (int j = 0; j < m; ++j) gamma[n + j] = u(rng);

        std::vector<double> host_offsets = c;
        double* offsets = nullptr;
        CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&offsets), c.size() * sizeof(double)));
        CUDA_CHECK(cudaMemcpy(offsets, host_offsets.data(), c.size() * sizeof(double), cudaMemcpyHostToDevice));
        std::vector<double> candidate(n + m);
        double objective = 0.0, gnorm = 0.0;
        {
            SPLRSolver s(d.M.data(), d.a.data(), d.b.data(), reg, n, m, 10, false, nullptr,
                         SplrMarginalTerms{offsets, la, lb, nullptr});
            CUDA_CHECK(cudaMemcpy(s.gamma, gamma.data(), gamma.size() * sizeof(double), cudaMemcpyHostToDevice));
            s.start_candidate(sweeps);
            s.join_candidate();
            CUDA_CHECK(cudaDeviceSynchronize());
            CUDA_CHECK(cudaMemcpy(candidate.data(), s.gamma_sinkhorn, candidate.size() * sizeof(double),
                                  cudaMemcpyDeviceToHost));
            objective = s.objfn_bcd;
            gnorm = s.gnorm_bcd;
        }
        CUDA_CHECK(cudaFree(offsets));

        // The same updates in long double.
        std::vector<long double> x(gamma.begin(), gamma.end());
        auto update = [&](bool rows) {
            const int count = rows ? n : m, other = rows ? m : n;
            const double lambda = rows ? la : lb;
            const long double tau = std::isinf(lambda) ? 1.0L : (long double)lambda / (lambda + reg);
            for (int k = 0; k < count; ++k) {
                long double sum = 0;
                for (int l = 0; l < other; ++l) {
                    const double cost =
                        rows ? d.M[static_cast<size_t>(k) * m + l] : d.M[static_cast<size_t>(l) * m + k];
                    sum += std::exp((x[rows ? n + l : l] - cost) / reg);
                }
                const long double c_k = c[rows ? k : n + k];
                const long double balanced = c_k - reg * std::log(sum);
                x[rows ? k : n + k] = c_k + tau * (balanced - c_k);
            }
        };
        update(true);
        for (int sweep = 0; sweep < sweeps; ++sweep) {
            update(false);
            update(true);
        }
        std::vector<double> expected(x.begin(), x.end());
        for (int k = 0; k < n + m; ++k) EXPECT_NEAR(candidate[k], expected[k], 1e-13) << "entry " << k;

        // Its evaluation: reg sum T + lambda sum t (relaxed sides) - <x, w>
        // (held sides), and the norm of sums - t.
        const Marginals r = marginals_at(d, expected, reg, la, lb);
        long double mass = 0, linear = 0;
        for (int i = 0; i < n; ++i) mass += r.rows[i];
        for (int k = 0; k < n + m; ++k) {
            const double lambda = k < n ? la : lb;
            const double w = k < n ? d.a[k] : d.b[k - n];
            linear += std::isinf(lambda) ? -(long double)expected[k] * w : lambda * (k < n ? r.t_a[k] : r.t_b[k - n]);
        }
        const double objective_ref = static_cast<double>(reg * mass + linear);
        EXPECT_NEAR(objective, objective_ref, 1e-12 * (1.0 + std::fabs(objective_ref)));
        const double gnorm_ref = relaxed_gradient_norm(d, expected, reg, la, lb);
        EXPECT_NEAR(gnorm, gnorm_ref, 1e-12 + 1e-9 * gnorm_ref);
    }
}

// The step's closed form against the objective along the mass direction
// computed here: per side, sums and targets; the held side's term is
// -<x, w>, which the step moves by -k |a| on the rows and +k |b| on the
// columns. The step must be the minimum (derivative 0, no lower value
// nearby), and its objective change, scales and gradient norm those of the
// moved iterate.
TEST(SplrMassTranslation, ClosedFormIsTheMinimumAlongTheDirection) {
    struct Lambdas {
        double a, b;
    };
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.2, 1.0);
    for (const Lambdas l : {Lambdas{1.0, 1.0}, Lambdas{0.1, 0.5}, Lambdas{kInf, 0.3}, Lambdas{0.3, kInf},
                            Lambdas{2.0, 0.05}}) {
        SCOPED_TRACE(testing::Message() << "lambdas " << l.a << ", " << l.b);
        std::vector<double> sums[2], t[2];
        double balance[kSplrBalanceSums] = {};
        for (int side = 0; side < 2; ++side) {
            const int count = side == 0 ? 7 : 5;
            for (int k = 0; k < count; ++k) {
                sums[side].push_back(u(rng) * (side == 0 ? 0.2 : 0.3));
                t[side].push_back(u(rng) * (side == 0 ? 0.1 : 0.4));
                const double g = sums[side].back() - t[side].back(), tk = t[side].back();
                double* b = balance + 4 * side;
                b[kBalanceTargetSum] += tk;
                b[kBalanceGradSquares] += g * g;
                b[kBalanceGradTarget] += g * tk;
                b[kBalanceTargetSquares] += tk * tk;
            }
        }
        const velmora::splr::MassTranslation r = velmora::splr::mass_translation(balance, l.a, l.b);
        ASSERT_NE(r.k, 0.0);
        const double lambda[2] = {l.a, l.b};
        const double sign[2] = {-1.0, 1.0};  // t_a scales by exp(-k / lambda_a), t_b by exp(k / lambda_b)
        // The marginal terms at step x, less their value at 0.
        auto terms = [&](long double x) {
            long double total = 0;
            for (int side = 0; side < 2; ++side) {
                long double S = 0;
                for (const double tk : t[side]) S += tk;
                if (std::isinf(lambda[side]))
                    total += sign[side] * x * S;  // -<alpha + x, a> on the rows, -<beta - x, b> on the columns
                else
                    total += lambda[side] * S * (std::exp(sign[side] * x / lambda[side]) - 1.0L);
            }
            return total;
        };
        const long double k = r.k, h = 1e-6L;
        EXPECT_NEAR((double)((terms(k + h) - terms(k - h)) / (2 * h)), 0.0, 1e-9) << "derivative at the step";
        EXPECT_GE((double)terms(k + 1e-3L), (double)terms(k));
        EXPECT_GE((double)terms(k - 1e-3L), (double)terms(k));
        EXPECT_NEAR(r.objective_change, (double)terms(k), 1e-15);
        long double gsq = 0;
        for (int side = 0; side < 2; ++side) {
            const long double scale = std::isinf(lambda[side]) ? 1.0L : std::exp(sign[side] * k / lambda[side]);
            EXPECT_NEAR(side == 0 ? r.scale_a : r.scale_b, (double)scale, 1e-15) << "side " << side;
            for (size_t e = 0; e < t[side].size(); ++e) {
                const long double g = sums[side][e] - scale * t[side][e];
                gsq += g * g;
            }
        }
        EXPECT_NEAR(r.gradient_squares, (double)gsq, 1e-15);
    }
    // Both sides held: the objective is linear along the direction; no step.
    double balance[kSplrBalanceSums] = {1.0, 0.1, 0.0, 0.5, 1.5, 0.2, 0.0, 0.7};
    const velmora::splr::MassTranslation held = velmora::splr::mass_translation(balance, kInf, kInf);
    EXPECT_EQ(held.k, 0.0);
    EXPECT_EQ(held.gradient_squares, 0.1 + 0.2);
}

// Point clouds in the unit square, squared distances scaled to max 1,
// uniform weights of masses 1 and mass_b.
Data point_clouds(int n, int m, unsigned seed, double mass_b = 1.2) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(2 * n), y(2 * m);
    for (double& v : x) v = u(rng);
    for (double& v : y) v = u(rng);
    Data d{n, m, std::vector<double>(static_cast<size_t>(n) * m), std::vector<double>(n, 1.0 / n),
           std::vector<double>(m, mass_b / m)};
    double largest = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
            d.M[static_cast<size_t>(i) * m + j] = dx * dx + dy * dy;
            largest = std::max(largest, dx * dx + dy * dy);
        }
    for (double& c : d.M) c /= largest;
    return d;
}

// The mass step's purpose: on point clouds the plain iteration spends most
// of its iterations on the mass direction, which its sparse Hessian barely
// sees. Both runs reach the same full error; the one with the step in far
// fewer iterations.
TEST(SplrRelaxedMassStep, ConvergesInAFractionOfTheIterations) {
    const Data d = point_clouds(100, 100, 3);
    const SplrRunOptions options{0.05, 1e-3, 30, 3, 0};
    struct Setting {
        double reg, lambda, fraction;
    };
    for (const Setting c : {Setting{3e-3, 1.0, 0.6}, Setting{1e-2, 1.0, 0.6}}) {
        int niter[2] = {0, 0};
        for (const bool mass_step : {false, true}) {
            auto problem = make_problem(d, c.reg, c.lambda, c.lambda);
            problem.set_splr_mass_step(mass_step);
            problem.run_splr(3000, 0.0, options, 1e-8);
            EXPECT_EQ(problem.info().stop, StopReason::kConverged) << "mass step " << mass_step;
            EXPECT_LT(relaxed_error(d, dual_of(problem), c.reg, c.lambda, c.lambda), 2e-8);
            niter[mass_step] = problem.info().niter_splr;
        }
        std::printf("reg %g, lambda %g: %d iterations without the mass step, %d with it\n", c.reg, c.lambda, niter[0],
                    niter[1]);
        EXPECT_LE(niter[1], c.fraction * niter[0]) << "reg " << c.reg;
    }
}

unsigned long long total_waits() {
    velmora::HostWaitCounts c;
    EXPECT_TRUE(velmora::wait_counts(&c));
    return c.stream_syncs + c.event_syncs + c.device_syncs + c.blocking_copies;
}

// The relaxed terms ride on the evaluations' own waits: per iteration, a
// relaxed run waits no more often than a balanced one beyond its line-search
// trials (one wait each on the emulated target; the host target's
// evaluations run as they are called and do not wait).
TEST(SplrRelaxedHostWaits, NoWaitBeyondTheBalancedRuns) {
    const Data d = make_data(24, 20, 17);
    const double reg = 0.02;
    auto per_iteration = [&](double la, double lb) {
        unsigned long long waits[2];
        long long evaluations[2];
        const int iterations[2] = {3, 13};
        for (int r = 0; r < 2; ++r) {
            auto problem = make_problem(d, reg, la, lb);
            const unsigned long long before = total_waits();
            problem.run_splr(iterations[r], 0.0, SplrRunOptions{1.0, 0.001, 30, 3, 0});
            waits[r] = total_waits() - before;
            EXPECT_EQ(problem.info().niter_splr, iterations[r]);
            evaluations[r] = problem.info().splr.evaluations;
        }
        const double n = iterations[1] - iterations[0];
        const bool trials_wait = std::string(VELMORA_TEST_TARGET) == "emulated";
        return (double(waits[1] - waits[0]) - (trials_wait ? double(evaluations[1] - evaluations[0]) : 0.0)) / n;
    };
    const double balanced = per_iteration(kInf, kInf);
    for (const auto& lambdas : {std::pair<double, double>{1.0, 0.5}, {kInf, 0.3}, {0.3, kInf}}) {
        const double relaxed = per_iteration(lambdas.first, lambdas.second);
        std::printf("host waits per iteration beyond the trials: balanced %.2f, relaxed (%g, %g) %.2f\n", balanced,
                    lambdas.first, lambdas.second, relaxed);
        EXPECT_LE(relaxed, balanced);
    }
}

// Iteration counts of SPLR against plain damped Sinkhorn on point clouds
// (squared distances scaled to max 1, uniform weights of masses 1 and 1.5)
// to the same relaxed marginal error. A measurement, not a check: run with
// --gtest_also_run_disabled_tests.
TEST(SplrRelaxedBenchmark, DISABLED_IterationsAgainstDampedSinkhorn) {
    const int n = 1000, m = 1000;
    const double reg = 1e-3;
    const double goals[2] = {1e-6, 1e-9};
    const int kMaxSweeps = 20000;
    const Data d = point_clouds(n, m, 1, 1.5);
    // The solver's defaults for this size: density 10 / min(n, m).
    const SplrRunOptions options{0.01, 1e-3, 30, 3, 0};
    for (const double lambda : {1.0, 0.1}) {
        for (const double goal : goals) {
            auto splr = make_problem(d, reg, lambda, lambda);
            const auto t0 = std::chrono::steady_clock::now();
            splr.run_splr(5000, 0.0, options, goal);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("lambda %g, error %g: SPLR %d iterations (%s, error %.3g, %.2f s)\n", lambda, goal,
                        splr.info().niter_splr,
                        splr.info().stop == StopReason::kConverged ? "converged" : "not converged", splr.full_error(),
                        seconds);
        }

        // Damped Sinkhorn in double, log domain, from the same start (beta = 0).
        const double tau = lambda / (lambda + reg);
        std::vector<double> alpha(n, 0.0), beta(m, 0.0), Mt(d.M.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j) Mt[static_cast<size_t>(j) * n + i] = d.M[static_cast<size_t>(i) * m + j];
        auto update = [&](bool rows) {
            const int count = rows ? n : m, other = rows ? m : n;
            const std::vector<double>& w = rows ? d.a : d.b;
            const std::vector<double>& C = rows ? d.M : Mt;
            std::vector<double>& pot = rows ? alpha : beta;
            const std::vector<double>& opp = rows ? beta : alpha;
#pragma omp parallel for schedule(static)
            for (int k = 0; k < count; ++k) {
                const double* Ck = C.data() + static_cast<size_t>(k) * other;
                double mx = -kInf;
                for (int l = 0; l < other; ++l) mx = std::max(mx, (opp[l] - Ck[l]) / reg);
                double s = 0.0;
                for (int l = 0; l < other; ++l) s += std::exp((opp[l] - Ck[l]) / reg - mx);
                const double c_k = reg * std::log(w[k]);
                const double balanced = c_k - reg * (mx + std::log(s));
                pot[k] = c_k + tau * (balanced - c_k);
            }
        };
        update(true);
        int sweeps = 0, reached = 0;
        const auto t1 = std::chrono::steady_clock::now();
        while (sweeps < kMaxSweeps && reached < 2) {
            update(false);
            update(true);
            ++sweeps;
            if (sweeps % 5 != 0) continue;
            std::vector<double> dual(alpha);
            dual.insert(dual.end(), beta.begin(), beta.end());
            const double error = relaxed_error(d, dual, reg, lambda, lambda);
            while (reached < 2 && error <= goals[reached]) {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
                std::printf("lambda %g, error %g: damped Sinkhorn %d sweeps (within 5; %.2f s)\n", lambda,
                            goals[reached], sweeps, seconds);
                ++reached;
            }
            if (sweeps % 1000 == 0) std::printf("  sweep %d: error %.3g\n", sweeps, error);
        }
        if (reached < 2)
            std::printf("lambda %g: damped Sinkhorn short of %g after %d sweeps\n", lambda, goals[reached], sweeps);
    }
}

}  // namespace
