// The checked calls of platform/check.h and the runtime layer's injected
// allocation failures that the error-path tests rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/check.h"
#include "platform/platform.h"

namespace {

struct ErrorCase {
    cudaError_t code;
    const char* text;
    bool sticky;
};

// A checked call throws CudaError whose text is the report the process used
// to print before it ended; errors that lose the context add a restart note.
TEST(CheckedCalls, AFailingCallThrowsItsReport) {
    const ErrorCase cases[] = {
        {cudaErrorMemoryAllocation, "out of memory", false},
        {cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device", false},
        {cudaErrorInvalidValue, "invalid argument", false},
        {cudaErrorIllegalAddress, "an illegal memory access was encountered", true},
        {cudaErrorLaunchFailure, "unspecified launch failure", true},
        {cudaErrorMisalignedAddress, "misaligned address", true},
        {cudaErrorAssert, "device-side assert triggered", true},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const int line = __LINE__ + 2;
        try {
            CUDA_CHECK(c.code);
            ADD_FAILURE() << "no exception";
        } catch (const velmora::CudaError& e) {
            std::string want = "CUDA Error at tests/cpp/platform/test_checked_calls.cpp:" + std::to_string(line) +
                               ": " + c.text;
            if (c.sticky) want += " (the CUDA context is lost: restart the process to use the GPU again)";
            EXPECT_EQ(std::string(e.what()), want);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.sticky(), c.sticky);
        }
    }
    EXPECT_NO_THROW(CUDA_CHECK(cudaSuccess));
}

TEST(CheckedCalls, CudssFailuresThrowTheirStatus) {
    const int line = __LINE__ + 2;
    try {
        CUDSS_CHECK(5);
        ADD_FAILURE() << "no exception";
    } catch (const velmora::CudssError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cuDSS Error at tests/cpp/platform/test_checked_calls.cpp:" + std::to_string(line) + ": 5");
        EXPECT_EQ(e.status(), 5);
    }
    // Both are runtime errors, which the bindings raise as RuntimeError.
    EXPECT_THROW(CUDSS_CHECK(1), std::runtime_error);
    EXPECT_THROW(CUDA_CHECK(cudaErrorInvalidValue), std::runtime_error);
}

// A failed call leaves its error as the thread's last error; the check takes
// it, or the next launch check would report it as the launch's own.
TEST(CheckedCalls, AThrownErrorIsNotLeftForTheNextLaunchCheck) {
    void* p = nullptr;
    EXPECT_THROW(CUDA_CHECK(cudaMalloc(&p, size_t(1) << 50)), velmora::CudaError);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    ::testing::internal::CaptureStderr();
    CUDA_CHECK_NOTHROW(cudaMalloc(&p, size_t(1) << 50));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("out of memory"), std::string::npos);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// The forms for destructors print the same report and carry on.
TEST(CheckedCalls, TheNoThrowFormsReportOnStderrAndCarryOn) {
    ::testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    CUDA_CHECK_NOTHROW(cudaErrorIllegalAddress);
    CUDSS_CHECK_NOTHROW(3);
    CUDA_CHECK_NOTHROW(cudaSuccess);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::string file = "tests/cpp/platform/test_checked_calls.cpp:";
    EXPECT_EQ(printed, "CUDA Error at " + file + std::to_string(line) +
                           ": an illegal memory access was encountered (the CUDA context is lost: restart the "
                           "process to use the GPU again)\n"
                           "cuDSS Error at " +
                           file + std::to_string(line + 1) + ": 3\n");
}

// fail_allocation_after(k): k more allocations succeed, of either kind, the
// next one fails once as out of memory, and later ones succeed again.
TEST(InjectedAllocationFailure, TheKthAllocationFailsOnce) {
    velmora::AllocationCounts before;
    ASSERT_TRUE(velmora::allocation_counts(&before));
    long long previous = 0;
    ASSERT_TRUE(velmora::fail_allocation_after(2, &previous));
    EXPECT_EQ(previous, -1);
    void* device[3] = {nullptr, nullptr, nullptr};
    void* pinned = nullptr;
    EXPECT_EQ(cudaMalloc(&device[0], 64), cudaSuccess);
    EXPECT_EQ(cudaHostAlloc(&pinned, 64, cudaHostAllocMapped), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&device[1], 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(device[1], nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&device[2], 64), cudaSuccess);
    // A zero-byte allocation allocates nothing and counts for nothing.
    ASSERT_TRUE(velmora::fail_allocation_after(0, &previous));
    EXPECT_EQ(previous, -1) << "the injection fired and ended";
    void* none = &previous;
    EXPECT_EQ(cudaMalloc(&none, 0), cudaSuccess);
    EXPECT_EQ(none, nullptr);
    void* failed = &previous;
    EXPECT_EQ(cudaHostAlloc(&failed, 64, cudaHostAllocMapped), cudaErrorMemoryAllocation);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_TRUE(velmora::fail_allocation_after(5, &previous));
    ASSERT_TRUE(velmora::fail_allocation_after(-1, &previous));
    EXPECT_EQ(previous, 5) << "a pending injection is returned when replaced";
    EXPECT_EQ(cudaFree(device[0]), cudaSuccess);
    EXPECT_EQ(cudaFree(device[2]), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    velmora::AllocationCounts after;
    ASSERT_TRUE(velmora::allocation_counts(&after));
    EXPECT_EQ(after.device_live, before.device_live);
    EXPECT_EQ(after.pinned_live, before.pinned_live);
    EXPECT_EQ(after.device_allocs - before.device_allocs, 2) << "failed allocations are not counted";
}

}  // namespace
