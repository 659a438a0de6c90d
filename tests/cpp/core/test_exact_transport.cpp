// core/exact_transport.h: the network simplex on problems whose optimum is
// known, the integer weights whose rounded totals differ, forbidden pairs,
// and the refusals.
#include "core/exact_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using velmora::exact_transport;
using velmora::ExactTransportResult;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Solved {
    ExactTransportResult r;
    std::vector<double> plan, u, v;
};

Solved solve(const std::vector<double>& M, const std::vector<double>& a, const std::vector<double>& b) {
    Solved s;
    const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
    s.plan.assign(n * m, -1.0);
    s.u.assign(n, 0.0);
    s.v.assign(m, 0.0);
    s.r = exact_transport(M.data(), a.data(), b.data(), n, m, s.plan.data(), s.u.data(), s.v.data());
    return s;
}

TEST(ExactTransportTest, FindsThePermutationOfLeastCost) {
    // Cost 0 on the anti-diagonal, 1 elsewhere: the anti-diagonal is the one optimum.
    const int n = 4;
    std::vector<double> M(n * n, 1.0), w(n, 0.25);
    for (int i = 0; i < n; ++i) M[i * n + (n - 1 - i)] = 0.0;
    Solved s = solve(M, w, w);
    ASSERT_EQ(s.r.status, ExactTransportResult::kOptimal);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_EQ(s.plan[i * n + j], j == n - 1 - i ? 0.25 : 0.0) << i << "," << j;
    EXPECT_EQ(s.r.cost, 0.0);
    EXPECT_LE(s.r.dual_violation, 1e-15);
}

TEST(ExactTransportTest, RoundedTotalsThatDifferAreBalancedAndThePlanIsOptimal) {
    // Thirds against sevenths: the weights' integer multiples do not add up
    // to the same total before balancing.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int n = 3, m = 7;
    std::vector<double> M(n * m), a(n, 1.0 / 3), b(m, 1.0 / 7);
    for (double& x : M) x = uniform(rng);
    Solved s = solve(M, a, b);
    ASSERT_EQ(s.r.status, ExactTransportResult::kOptimal);
    for (int i = 0; i < n; ++i) {
        double row = 0.0;
        for (int j = 0; j < m; ++j) row += s.plan[i * m + j];
        EXPECT_NEAR(row, a[i], 1e-15);
    }
    for (int j = 0; j < m; ++j) {
        double col = 0.0;
        for (int i = 0; i < n; ++i) col += s.plan[i * m + j];
        EXPECT_NEAR(col, b[j], 1e-15);
    }
    // Dual feasible everywhere, tight on the support: optimal.
    double dual = 0.0;
    for (int i = 0; i < n; ++i) dual += a[i] * s.u[i];
    for (int j = 0; j < m; ++j) dual += b[j] * s.v[j];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            EXPECT_LE(s.u[i] + s.v[j], M[i * m + j] + 1e-14);
            if (s.plan[i * m + j] > 0) EXPECT_NEAR(s.u[i] + s.v[j], M[i * m + j], 1e-14);
        }
    EXPECT_NEAR(dual, s.r.cost, 1e-14);
    EXPECT_LE(s.r.support, n + m - 1);
}

TEST(ExactTransportTest, ForbiddenPairsAreAvoidedOrMakeTheProblemInfeasible) {
    // The cheap pairs forbidden: the plan takes the dear ones.
    std::vector<double> M = {kInf, 5.0, 7.0, kInf}, w = {0.5, 0.5};
    Solved s = solve(M, w, w);
    ASSERT_EQ(s.r.status, ExactTransportResult::kOptimal);
    EXPECT_EQ(s.plan[0], 0.0);
    EXPECT_EQ(s.plan[3], 0.0);
    EXPECT_DOUBLE_EQ(s.r.cost, 6.0);
    // Row 0 can go nowhere but column 1, which cannot take all of it.
    std::vector<double> M2 = {kInf, 1.0, 1.0, 1.0}, a = {0.8, 0.2}, b = {0.5, 0.5};
    EXPECT_EQ(solve(M2, a, b).r.status, ExactTransportResult::kInfeasible);
}

TEST(ExactTransportTest, RefusesWhatItCannotSolve) {
    std::vector<double> w = {0.5, 0.5};
    EXPECT_THROW(solve({0.0, std::nan(""), 1.0, 0.0}, w, w), std::invalid_argument);
    EXPECT_THROW(solve({0.0, -kInf, 1.0, 0.0}, w, w), std::invalid_argument);
    EXPECT_THROW(solve({0.0, 1.0, 1.0, 0.0}, {1.5, -0.5}, w), std::invalid_argument);
    EXPECT_THROW(solve({0.0, 1.0, 1.0, 0.0}, {0.0, 0.0}, w), std::invalid_argument);
    EXPECT_THROW(solve({0.0, 1.0, 1.0, 0.0}, {0.5, 0.5}, {0.9, 0.9}), std::invalid_argument);
}

}  // namespace
