// The single-scalar reductions of the vector primitives on a stream of
// either kind: the result must be read back on the stream that computed it,
// which a non-blocking stream does not order against the legacy stream.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/platform.h"
#include "utils.h"

namespace {

class SingleScalarReduction : public ::testing::TestWithParam<unsigned int> {};

TEST_P(SingleScalarReduction, ReadsTheResultOnItsOwnStream) {
    const int n = 1000;
    const std::vector<double> ones(n, 1.0), twos(n, 2.0);
    double *x = nullptr, *y = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&x), n * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&y), n * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(x, ones.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(y, twos.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, GetParam()), cudaSuccess);

    EXPECT_DOUBLE_EQ(compute_l2_norm_cuda(x, n, stream), std::sqrt(1000.0));
    EXPECT_DOUBLE_EQ(compute_dot_prod_cuda(x, y, n, stream), 2000.0);
    EXPECT_DOUBLE_EQ(compute_l2_distance_cuda(x, y, n, stream), std::sqrt(1000.0));

    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(x), cudaSuccess);
    EXPECT_EQ(cudaFree(y), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(StreamKinds, SingleScalarReduction,
                         ::testing::Values(cudaStreamDefault, cudaStreamNonBlocking));

}  // namespace
