// The BCD driver's ownership of its device memory: an exception thrown
// inside the iteration (Thrust throws on a CUDA error; here a throwing
// interrupt check stands in for it) unwinds through the driver and must
// leave no device or page-locked memory behind.
#include <gtest/gtest.h>

#include <random>
#include <vector>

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

class BcdUnwinding : public ::testing::TestWithParam<int> {};

TEST_P(BcdUnwinding, ExceptionInTheLoopLeavesNoMemory) {
    velmora::AllocationCounts before;
    ASSERT_TRUE(velmora::allocation_counts(&before));
    const int n = 17, m = 13;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> M(static_cast<size_t>(n) * m), a(n, 1.0 / n), b(m, 1.0 / m), P(M.size()), dual(n + m);
    for (double& c : M) c = u(rng);
    int niter = 0;
    g_polls = 0;
    g_throw_at = GetParam();
    {
        velmora::ScopedInterruptCheck check(&throwing_check);
        EXPECT_THROW(cuda_sinkhorn_bcd(M.data(), a.data(), b.data(), P.data(), 0.1, 100, 0.0, n, m, &niter, nullptr,
                                       dual.data(), false, false),
                     Thrown);
    }
    EXPECT_EQ(niter, GetParam());
    velmora::AllocationCounts after;
    ASSERT_TRUE(velmora::allocation_counts(&after));
    EXPECT_EQ(after.device_live, before.device_live);
    EXPECT_EQ(after.pinned_live, before.pinned_live);
}

// In the first iteration, and in a later one.
INSTANTIATE_TEST_SUITE_P(Iterations, BcdUnwinding, ::testing::Values(1, 3));

}  // namespace
