// The memory-transaction model against access patterns whose sector counts
// are known: coalesced, strided and broadcast loads, stores, and the trips
// of a loop (each trip of every lane is one request).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Runs small kernels with known access patterns through the emulator and checks its traffic
// counters: launches, requests, sectors and bytes used. The fixture switches the model on and
// clears old counts, a test launches one kernel and synchronizes, and traffic_of then picks that
// kernel's record out of the report by name. Expected numbers are built per warp of 32 lanes and
// per 32-byte sector. A last test without the fixture switches the model off and expects an empty
// report.
__global__ void strided_copy_kernel(const double* in, double* out, int n, int stride) {
    const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t < n) out[t] = in[t * stride];
}

__global__ void broadcast_kernel(const double* in, double* out, int n) {
    const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t < n) out[t] = in[0];
}

// There is no check of t against n, so the launch must not have more than n threads. Trip k reads
// the k-th run of n values, so the input needs n * trips entries.
__global__ void loop_sum_kernel(const double* in, double* out, int n, int trips) {
    const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    double s = 0.0;
    for (int k = 0; k < trips; ++k) s += in[t + static_cast<long long>(k) * n];
    out[t] = s;
}

// The name must be the kernel function's own name. ADD_FAILURE does not stop the test, so a
// missing record also returns a default one and the caller's expectations still run.
velmora::emu::KernelTraffic traffic_of(const std::string& kernel) {
    for (const auto& k : velmora::emu::traffic_report())
        if (k.kernel == kernel) return k;
    ADD_FAILURE() << "no traffic recorded for " << kernel;
    return {};
}

class TrafficModel : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = velmora::emu::set_traffic_model(true);
        // Clearing the counts here lets a test expect exactly one launch even if an earlier test
        // ran the same kernel.
        velmora::emu::reset_traffic();
        // Four times kN covers the widest reads: stride 4 ends at 1023 * 4 = 4092, and four trips
        // end at 1023 + 3 * 1024 = 4095.
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&in_), kN * 4 * sizeof(double)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out_), kN * sizeof(double)), cudaSuccess);
        ASSERT_EQ(cudaMemset(in_, 0, kN * 4 * sizeof(double)), cudaSuccess);
    }
    void TearDown() override {
        velmora::emu::set_traffic_model(previous_);
        velmora::emu::reset_traffic();
        cudaFree(in_);
        cudaFree(out_);
    }
    static constexpr int kN = 1024;  // 32 warps
    static constexpr uint64_t kWarps = kN / 32;
    double* in_ = nullptr;
    double* out_ = nullptr;
    bool previous_ = false;
};

TEST_F(TrafficModel, CoalescedAccessesUseEveryByteTheyMove) {
    velmora::launch_kernel(strided_copy_kernel, dim3(kN / 256), dim3(256), 0, nullptr, in_, out_, kN, 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto k = traffic_of("strided_copy_kernel");
    EXPECT_EQ(k.launches, 1u);
    EXPECT_EQ(k.requests, 2 * kWarps);     // a load and a store per warp
    EXPECT_EQ(k.sectors, 2 * kWarps * 8);  // 256 bytes each: 8 sectors
    // 2 * 1024 * 8 = 16384 bytes, which equals the 512 sectors times 32 bytes, so nothing moved is
    // wasted.
    EXPECT_EQ(k.bytes_used, 2 * uint64_t(kN) * 8);
}

TEST_F(TrafficModel, StridedLoadsMoveASectorPerLane) {
    // Doubles 32 bytes apart: every lane's load is a sector of its own.
    velmora::launch_kernel(strided_copy_kernel, dim3(kN / 256), dim3(256), 0, nullptr, in_, out_, kN, 4);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto k = traffic_of("strided_copy_kernel");
    // Loads take 32 * 32 = 1024 sectors and the dense stores 32 * 8 = 256. The bytes used stay at
    // 16384 although 1280 sectors move 40960.
    EXPECT_EQ(k.sectors, kWarps * 32 + kWarps * 8);
    EXPECT_EQ(k.bytes_used, 2 * uint64_t(kN) * 8);
}

TEST_F(TrafficModel, ABroadcastIsOneSectorForOneValue) {
    velmora::launch_kernel(broadcast_kernel, dim3(kN / 256), dim3(256), 0, nullptr, in_, out_, kN);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto k = traffic_of("broadcast_kernel");
    EXPECT_EQ(k.sectors, kWarps * 1 + kWarps * 8);
    // The shared 8-byte value counts once per warp, not once per lane: 32 * 8 + 1024 * 8 = 8448
    // bytes.
    EXPECT_EQ(k.bytes_used, kWarps * 8 + uint64_t(kN) * 8);
}

TEST_F(TrafficModel, EachTripOfALoopIsARequest) {
    velmora::launch_kernel(loop_sum_kernel, dim3(kN / 256), dim3(256), 0, nullptr, in_, out_, kN, 4);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto k = traffic_of("loop_sum_kernel");
    // Four loads and one store per warp give 32 * 5 = 160 requests. Each is coalesced because
    // lanes differ only in t, hence 8 sectors apiece.
    EXPECT_EQ(k.requests, kWarps * 4 + kWarps);
    EXPECT_EQ(k.sectors, (kWarps * 4 + kWarps) * 8);
}

TEST(TrafficModelOff, CountsNothing) {
    const bool previous = velmora::emu::set_traffic_model(false);
    velmora::emu::reset_traffic();
    double* buf = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&buf), 256 * sizeof(double)), cudaSuccess);
    // One block of 128 threads reads the first half of the buffer and writes the second, so a
    // single allocation serves as both input and output.
    velmora::launch_kernel(broadcast_kernel, dim3(1), dim3(128), 0, nullptr, buf, buf + 128, 128);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(velmora::emu::traffic_report().empty());
    cudaFree(buf);
    velmora::emu::set_traffic_model(previous);
}

}  // namespace
