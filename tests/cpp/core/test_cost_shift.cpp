// The cost shift under both drivers: ordinary costs are used as they are
// (same pointer, so the iterates are those of the unshifted run); costs far
// from zero against reg are shifted by their row and column minima, awkward
// sizes included; costs double precision cannot resolve are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/cost_shift.h"
#include "platform/platform.h"
#include "solvers.h"

namespace {

// Row-major n x m costs, uniform from offset to offset + 1. A fixed seed gives the same matrix on
// each run.
std::vector<double> random_costs(int n, int m, double offset, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> M(static_cast<size_t>(n) * m);
    for (double& c : M) c = offset + u(rng);
    return M;
}

TEST(CostShift, OrdinaryCostsAreUsedInPlace) {
    const int n = 7, m = 5;
    const std::vector<double> M = random_costs(n, m, 100.0, 1);
    const velmora::CostShift shift(M.data(), n, m, 1e-3, nullptr);  // 1e5 reg: below the threshold
    EXPECT_FALSE(shift.active());
    EXPECT_EQ(shift.costs(), M.data());
}

class CostShiftSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(CostShiftSizes, ShiftedCostsHaveZeroRowAndColumnMinima) {
    const auto [n, m] = GetParam();
    std::vector<double> M = random_costs(n, m, 1e13, 2);
    // Raises one entry of column j, in row j % n, by 0.5 * j. With n = 1 that entry is the whole
    // column, so for m = 7 the last column sits 3 higher.
    for (int j = 0; j < m; ++j) M[static_cast<size_t>(j % n) * m + j] += 0.5 * j;  // columns of their own level
    // Row 0, column 1 becomes a forbidden pair. With a single row, column 1 would have no finite
    // entry left and its minimum could not be 0.
    if (n > 1 && m > 1) M[1] = INFINITY;
    const velmora::CostShift shift(M.data(), n, m, 1e-3, nullptr);
    ASSERT_TRUE(shift.active());
    ASSERT_NE(shift.costs(), M.data());
    const size_t count = static_cast<size_t>(n) * m;
    std::vector<double> shifted(shift.costs(), shift.costs() + count);  // host memory is device memory here
    std::vector<double> row_min(n, INFINITY), col_min(m, INFINITY);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double c = shifted[static_cast<size_t>(i) * m + j];
            // A forbidden pair must stay infinite through the shift, and is left out of the
            // minima.
            if (std::isinf(M[static_cast<size_t>(i) * m + j])) {
                EXPECT_EQ(c, INFINITY);
                continue;
            }
            EXPECT_GE(c, 0.0);
            row_min[i] = std::min(row_min[i], c);
            col_min[j] = std::min(col_min[j], c);
        }
    // Column minima must be exactly 0, row minima only below 1, the width of the random draw.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(row_min[i] == INFINITY || row_min[i] < 1.0) << i;
    for (int j = 0; j < m; ++j) EXPECT_EQ(col_min[j], 0.0) << j;

    // Potentials of M go to those of M' and back.
    std::vector<double> alpha(n, 3.0), beta(m, -2.0);
    shift.to_shifted(alpha.data(), beta.data(), nullptr);
    shift.to_original(alpha.data(), beta.data(), nullptr);
    // The conversions work in place on a stream, so the host reads alpha only after waiting for
    // it.
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    for (const double x : alpha) EXPECT_NEAR(x, 3.0, 4e-3);  // ulp(1e13) = 2e-3
}

INSTANTIATE_TEST_SUITE_P(Sizes, CostShiftSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{1, 7}, std::pair{7, 1}, std::pair{33, 65},
                                           std::pair{300, 257}));

TEST(CostShift, UnresolvableRangeIsRefused) {
    const std::vector<double> M = random_costs(4, 3, 0.0, 3);
    // Costs up to 1 are 1e300 times this reg, far finer than a double's spacing near 1. At 1e-13
    // that spacing, 2.2e-16, is still a small fraction of reg.
    EXPECT_THROW(velmora::CostShift(M.data(), 4, 3, 1e-300, nullptr), std::runtime_error);
    EXPECT_NO_THROW(velmora::CostShift(M.data(), 4, 3, 1e-13, nullptr));
}

TEST(CostShift, BothDriversReturnTheDualInTheUnitsOfM) {
    const int n = 9, m = 6;
    const std::vector<double> U = random_costs(n, m, 0.0, 4);
    std::vector<double> M(U.size());
    for (size_t k = 0; k < U.size(); ++k) M[k] = 1e9 + U[k];
    std::vector<double> Ur(U.size());
    // Near 1e9 doubles are 2^-23 (about 1.2e-7) apart, so M holds U rounded. Taking the reference
    // costs back from M makes both problems differ by exactly the constant 1e9, which leaves the
    // optimal plan unchanged.
    for (size_t k = 0; k < U.size(); ++k) Ur[k] = M[k] - 1e9;  // exact
    const std::vector<double> a(n, 1.0 / n), b(m, 1.0 / m);
    std::vector<double> P(M.size()), Pr(M.size()), dual(n + m), dual_r(n + m);
    int niter = 0;
    cuda_sinkhorn_bcd(M.data(), a.data(), b.data(), P.data(), 0.05, 5000, 1e-11, n, m, &niter, nullptr, dual.data(),
                      false, false);
    cuda_sinkhorn_bcd(Ur.data(), a.data(), b.data(), Pr.data(), 0.05, 5000, 1e-11, n, m, &niter, nullptr,
                      dual_r.data(), false, false);
    for (size_t k = 0; k < P.size(); ++k) EXPECT_NEAR(P[k], Pr[k], 1e-10);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const size_t k = static_cast<size_t>(i) * m + j;
            // A constant can move between the two sides of the dual, so only the sums less the
            // cost are compared. The tolerance is about eight spacings at 1e9.
            EXPECT_NEAR(dual[i] + dual[n + j] - M[k], dual_r[i] + dual_r[n + j] - Ur[k], 1e-6);
        }
    // Overwrites P and dual; Pr still holds the BCD plan of the reference costs.
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.data(), 0.05, 1000, 1e-11, n, m, &niter, 0.5, 1e-3, 30, 3, 0,
                       nullptr, dual.data(), false, false);
    // SPLR pins the last potential to 0, and this must hold exactly in the units of M too.
    EXPECT_EQ(dual[n + m - 1], 0.0);
    for (size_t k = 0; k < P.size(); ++k) EXPECT_NEAR(P[k], Pr[k], 1e-9);
}

}  // namespace
