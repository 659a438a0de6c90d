// The host stand-ins of the device-wide algorithms (top-K pairs, sort by key,
// inclusive scan) against plain references, at awkward sizes, through their
// two-call protocol: size query with a null pointer, then the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/algorithms/scan.h"
#include "platform/algorithms/sort.h"
#include "platform/algorithms/topk.h"

namespace {

// Runs one algorithm through the protocol on the legacy stream and waits for
// it (the temporary storage must outlive the work); returns the real call's
// status.
template <typename Call>
cudaError_t with_temp_storage(Call call) {
    size_t bytes = 0;
    // The query writes the required size into bytes, which the real call then receives unchanged.
    // A failed query returns its status before any storage is allocated.
    if (cudaError_t err = call(static_cast<void*>(nullptr), bytes); err != cudaSuccess) return err;
    std::vector<unsigned char> temp(bytes);
    EXPECT_GT(bytes, 0u) << "a zero-byte answer turns the real call into another query";
    const cudaError_t err = call(static_cast<void*>(temp.data()), bytes);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return err;
}

// With distinct > 0 the values are multiples of 0.25, which doubles hold exactly, so ties are true
// ties: distinct = 3 yields 0, 0.25 and 0.5. With 0 they are spread over -5 to 5. The same seed
// repeats the same data.
std::vector<double> random_values(size_t count, unsigned seed, int distinct) {
    std::mt19937_64 rng(seed);
    std::vector<double> v(count);
    std::uniform_int_distribution<int> pick(0, distinct - 1);
    std::uniform_real_distribution<double> real(-5.0, 5.0);
    for (double& x : v) x = distinct > 0 ? 0.25 * pick(rng) : real(rng);
    return v;
}

// The parameters are count, k and the number of distinct key values, where 0 asks for continuous
// keys.
class TopK : public ::testing::TestWithParam<std::tuple<size_t, size_t, int>> {};

// The k largest keys with their own values; nothing left out exceeds a key
// taken (equal keys at the boundary may go either way).
TEST_P(TopK, SelectsTheLargestPairs) {
    const auto [count, k, distinct] = GetParam();
    const std::vector<double> keys = random_values(count, unsigned(count * 31 + k), distinct);
    std::vector<long long> values(count);
    // Each value encodes the index of its key, so an output pair can be traced back to its source.
    // The offset of 1000 keeps these values apart from the -99 filler.
    for (size_t t = 0; t < count; ++t) values[t] = 1000 + static_cast<long long>(t);
    const size_t taken = std::min(k, count);
    // One extra slot stays at -99, which no generated key can equal, to reveal a write beyond the
    // result. It also keeps the outputs non-empty when k is 0.
    std::vector<double> keys_out(taken + 1, -99.0);
    std::vector<long long> values_out(taken + 1, -99);

    ASSERT_EQ(with_temp_storage([&](void* temp, size_t& bytes) {
                  return velmora::topk_max_pairs(temp, bytes, keys.data(), keys_out.data(), values.data(),
                                                 values_out.data(), count, k, nullptr);
              }),
              cudaSuccess);

    EXPECT_EQ(keys_out[taken], -99.0) << "wrote past min(k, count)";
    std::vector<bool> used(count, false);
    for (size_t t = 0; t < taken; ++t) {
        const long long index = values_out[t] - 1000;
        // The range must be asserted before the index is used on the used vector; a filler value
        // of -99 would give -1099 here.
        ASSERT_TRUE(index >= 0 && index < static_cast<long long>(count));
        ASSERT_FALSE(used[index]) << "pair taken twice";
        used[index] = true;
        EXPECT_EQ(keys_out[t], keys[index]);
    }
    // Both sides are sorted before comparison, so the order in which the pairs come out is not
    // tested. Comparing keys alone also accepts whichever of several tied pairs was chosen.
    std::vector<double> expected = keys;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    std::vector<double> got(keys_out.begin(), keys_out.begin() + taken);
    std::sort(got.begin(), got.end(), std::greater<>());
    EXPECT_EQ(got, std::vector<double>(expected.begin(), expected.begin() + taken));
}

// The cases include k equal to count, k above it (65 keys, k = 100, so 65 taken) and k = 0. With
// 1000 keys of 3 distinct values roughly a third share the maximum, so the cut at 17 falls inside
// a run of ties.
INSTANTIATE_TEST_SUITE_P(Sizes, TopK,
                         ::testing::Values(std::make_tuple(size_t{1}, size_t{1}, 0),
                                           std::make_tuple(size_t{7}, size_t{3}, 0),
                                           std::make_tuple(size_t{32}, size_t{32}, 0),
                                           std::make_tuple(size_t{65}, size_t{100}, 0),
                                           std::make_tuple(size_t{65}, size_t{0}, 0),
                                           std::make_tuple(size_t{1000}, size_t{17}, 0),
                                           std::make_tuple(size_t{1000}, size_t{17}, 3),
                                           std::make_tuple(size_t{257}, size_t{200}, 2)));

// In descending order NaN ranks above +infinity, so the top three are NaN, infinity and 2.0, at
// indices 2, 4 and 5. The check goes through the values because NaN never compares equal to
// itself.
TEST(TopK, OrdersInfinityAndNaNAsRadixSortDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> keys{1.0, -inf, nan, 0.0, inf, 2.0};
    const std::vector<int> values{0, 1, 2, 3, 4, 5};
    std::vector<double> keys_out(3);
    std::vector<int> values_out(3);
    ASSERT_EQ(with_temp_storage([&](void* temp, size_t& bytes) {
                  return velmora::topk_max_pairs(temp, bytes, keys.data(), keys_out.data(), values.data(),
                                                 values_out.data(), keys.size(), 3, nullptr);
              }),
              cudaSuccess);
    // Sorting the indices removes any dependence on the output order of the three pairs.
    std::sort(values_out.begin(), values_out.end());
    EXPECT_EQ(values_out, (std::vector<int>{2, 4, 5}));
}

TEST(SortPairs, SortsByKeyCarryingValues) {
    // Size 0 is included, and the helper still expects a non-zero storage size for it.
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{65}, size_t{4099}}) {
        std::mt19937_64 rng(count);
        std::vector<long long> keys(count);
        // The largest key is 99999 * 3e9, about 3e14. That is past 32 bits but below 2^53, so the
        // conversion to double and the halving below are exact.
        for (auto& k : keys) k = static_cast<long long>(rng() % 100000) * 3000000000LL;  // past int32
        std::vector<double> values(count);
        // Each value is a function of its key, so the pairing can be checked after the sort
        // without tracking positions. Duplicate keys carry equal values, so their relative order
        // is not tested.
        for (size_t t = 0; t < count; ++t) values[t] = static_cast<double>(keys[t]) * 0.5;
        // The sort overwrites keys and values in place, so the reference must be copied first.
        std::vector<long long> expected = keys;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(with_temp_storage([&](void* temp, size_t& bytes) {
                      return velmora::sort_pairs(temp, bytes, keys.data(), values.data(), count, nullptr);
                  }),
                  cudaSuccess);
        EXPECT_EQ(keys, expected) << count;
        for (size_t t = 0; t < count; ++t) ASSERT_EQ(values[t], static_cast<double>(keys[t]) * 0.5);
    }
}

TEST(InclusiveSum, PrefixSumsInPlaceAndOutOfPlace) {
    for (int count : {1, 7, 32, 65, 1000}) {
        std::vector<int> in(count);
        // The inputs lie between -3 and 7, so the running sum can fall as well as rise: -3, 1, 5,
        // -2 gives -3, -2, 3, 1.
        for (int i = 0; i < count; ++i) in[i] = (i * 37) % 11 - 3;
        std::vector<int> expected(count);
        std::partial_sum(in.begin(), in.end(), expected.begin());
        // Output starts at element 1, leaving element 0 as a guard that must still hold -1
        // afterwards.
        std::vector<int> out(count + 1, -1);
        ASSERT_EQ(with_temp_storage([&](void* temp, size_t& bytes) {
                      return velmora::inclusive_sum(temp, bytes, in.data(), out.data() + 1, count, nullptr);
                  }),
                  cudaSuccess);
        EXPECT_EQ(out[0], -1);
        EXPECT_EQ(std::vector<int>(out.begin() + 1, out.end()), expected);
        // Input and output are now the same array. This call has to come last because it destroys
        // the input, and expected was computed before either call.
        ASSERT_EQ(with_temp_storage([&](void* temp, size_t& bytes) {
                      return velmora::inclusive_sum(temp, bytes, in.data(), in.data(), count, nullptr);
                  }),
                  cudaSuccess);
        EXPECT_EQ(in, expected);
    }
}

}  // namespace
