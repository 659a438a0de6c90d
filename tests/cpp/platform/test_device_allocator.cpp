// The allocator seam of the core's device memory (platform/device_allocator.h):
// the PyTorch module on cuda installs PyTorch's caching allocator there; host
// and emulated keep the runtime layer's cudaMalloc. What is checked here is
// the seam's choice: allocations follow the installed allocator, every block
// goes back to the one that gave it (also after another is installed), and
// with none installed the runtime layer serves and counts as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/device_memory.h"
#include "device_scratch.h"
#include "platform/platform.h"

namespace {

struct Counts {
    int allocations = 0, releases = 0;
};
Counts g_counts;
bool g_refuse = false;

void* counted_allocate(size_t bytes) {
    if (g_refuse) return nullptr;
    ++g_counts.allocations;
    return std::malloc(bytes);
}
void counted_release(void* block) {
    ++g_counts.releases;
    std::free(block);
}
const velmora::DeviceAllocator kCounted{&counted_allocate, &counted_release};

long long runtime_device_allocs() {
    velmora::AllocationCounts c;
    EXPECT_TRUE(velmora::allocation_counts(&c));
    return c.device_allocs;
}

class DeviceAllocatorSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_counts = {};
        g_refuse = false;
    }
    void TearDown() override { velmora::set_device_allocator(nullptr); }
};

TEST_F(DeviceAllocatorSeam, WithoutAnAllocatorTheRuntimeServes) {
    const long long before = runtime_device_allocs();
    { velmora::DeviceArray<double> a(64); }
    EXPECT_EQ(runtime_device_allocs(), before + 1);
    EXPECT_EQ(g_counts.allocations, 0);
}

TEST_F(DeviceAllocatorSeam, BlocksFollowTheInstalledAllocatorAndGoBackToTheirOwn) {
    const long long before = runtime_device_allocs();
    EXPECT_EQ(velmora::set_device_allocator(&kCounted), nullptr);
    auto installed = std::make_unique<velmora::DeviceArray<double>>(64);
    {
        // The core's scratch buffers take the same way.
        velmora::ScratchScope scope(1024);
        velmora::ScratchLease lease(512);
        EXPECT_NE(lease.get(), nullptr);
    }
    EXPECT_EQ(g_counts.allocations, 2);
    EXPECT_EQ(g_counts.releases, 1);
    // Back to cudaMalloc while a block of the installed allocator lives: that
    // block still goes back to it, and new ones come from the runtime.
    EXPECT_EQ(velmora::set_device_allocator(nullptr), &kCounted);
    velmora::DeviceArray<double> from_runtime(32);
    EXPECT_EQ(runtime_device_allocs(), before + 1);
    installed.reset();
    EXPECT_EQ(g_counts.releases, 2);
    EXPECT_EQ(g_counts.allocations, 2);
}

TEST_F(DeviceAllocatorSeam, AnAllocatorWithoutMemoryFailsAsCudaMallocDoes) {
    velmora::set_device_allocator(&kCounted);
    g_refuse = true;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(velmora::device_malloc(&p, 128), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(velmora::device_free(nullptr), cudaSuccess);
    EXPECT_EQ(g_counts.releases, 0);
}

}  // namespace
