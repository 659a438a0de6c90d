// Tests of the host runtime layer (targets host and emulated).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Exercises the runtime layer one area at a time, from memory and streams to errors, events and
// devices, mostly by making a call and checking both its status and the memory or handle it should
// have changed. The tests share state on the main thread: its last error, its current device and
// the count of live streams. Tests that provoke errors therefore read the last error before they
// end, since others begin by asserting that none is pending, and the test that changes the device
// puts back device 0.
TEST(HostRuntime, MallocCopyAndSetRoundTrip) {
    const size_t n = 1000;
    std::vector<double> src(n);
    // Halves this small are exact in a double, so the read-back can be compared with ==. Elements
    // 100 to 149 run from 43.0 to 67.5, none of them zero, so the zeroing below is visible.
    for (size_t i = 0; i < n; ++i) src[i] = 0.5 * static_cast<double>(i) - 7.0;
    double *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d1), n * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d2), n * sizeof(double)), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d1) % 256, 0u);
    ASSERT_EQ(cudaMemcpy(d1, src.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    // The copy goes to the per-thread stream and the memset below to the legacy stream. These two
    // order each other, so the zeros land after the copy; in the other order the copy would
    // overwrite them.
    ASSERT_EQ(cudaMemcpyAsync(d2, d1, n * sizeof(double), cudaMemcpyDeviceToDevice, cudaStreamPerThread), cudaSuccess);
    // Zero a middle stretch; bytes of 0 make doubles of +0.0.
    ASSERT_EQ(cudaMemsetAsync(d2 + 100, 0, 50 * sizeof(double), nullptr), cudaSuccess);
    // The -1.0 fill exposes elements the read-back missed; src itself holds that value only at i =
    // 12.
    std::vector<double> back(n, -1.0);
    ASSERT_EQ(cudaMemcpy(back.data(), d2, n * sizeof(double), cudaMemcpyDefault), cudaSuccess);
    // The neighbours 99 (42.5) and 150 (68.0) must survive, which catches a memset whose offset or
    // byte count is off by one element.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(back[i], i >= 100 && i < 150 ? 0.0 : src[i]) << i;
    // Eight 0xFF bytes form a NaN, which never equals itself, so the result is compared as a
    // 64-bit integer.
    ASSERT_EQ(cudaMemset(d1, 0xFF, sizeof(double)), cudaSuccess);
    uint64_t bits = 0;
    ASSERT_EQ(cudaMemcpy(&bits, d1, sizeof bits, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(bits, ~uint64_t(0));
    EXPECT_EQ(cudaFree(d1), cudaSuccess);
    EXPECT_EQ(cudaFree(d2), cudaSuccess);

    // A non-null start value shows that a zero-byte request really writes null, and does not just
    // leave the pointer alone.
    void* empty = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST(HostRuntime, MappedHostMemoryIsItsOwnDevicePointer) {
    double* host = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&host), 512 * sizeof(double), cudaHostAllocMapped), cudaSuccess);
    // Nothing has written it yet: NaN everywhere.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isnan(host[i])) << i;
    void* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&device, host, 0), cudaSuccess);
    EXPECT_EQ(device, host);
    void* inside = nullptr;
    // A pointer into the middle of the block is translated too and keeps its offset, here 800
    // bytes.
    ASSERT_EQ(cudaHostGetDevicePointer(&inside, host + 100, 0), cudaSuccess);
    EXPECT_EQ(inside, host + 100);
    static_cast<double*>(device)[7] = 3.25;  // a device write is visible to the host at once
    EXPECT_EQ(host[7], 3.25);
    // The flags argument must be 0; another value is refused even for a valid mapped pointer.
    EXPECT_EQ(cudaHostGetDevicePointer(&device, host, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

// Only mapped page-locked memory has a device pointer: not page-locked
// memory allocated without the flag, not device memory, not ordinary host
// memory, not memory already freed.
TEST(HostRuntime, DevicePointerOnlyForMappedMemory) {
    void* pinned = nullptr;
    void* mapped = nullptr;
    void* dev = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 256, cudaHostAllocDefault), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&mapped, 256, cudaHostAllocMapped), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
    std::vector<double> heap(32);
    // Freed before the loop so that its old address serves as the stale case; the loop only looks
    // it up and never reads through it.
    ASSERT_EQ(cudaFreeHost(mapped), cudaSuccess);
    for (void* p : {pinned, dev, static_cast<void*>(heap.data()), mapped}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(cudaHostGetDevicePointer(&out, p, 0), cudaErrorInvalidValue) << p;
        // A refused lookup leaves the output pointer as it was, unlike a failed cudaMalloc, which
        // sets it to null.
        EXPECT_EQ(out, reinterpret_cast<void*>(1));
    }
    // Four lookups failed, but one read is enough to clear them: the thread keeps a single error,
    // not a queue.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // cudaFreeHost takes page-locked memory only.
    EXPECT_EQ(cudaFreeHost(dev), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    // The refused cudaFreeHost left this block allocated, so the matching free still succeeds.
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(HostRuntime, StreamsAreCountedAndDestroyedHandlesRejected) {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Counts are compared with this starting value, so streams that already exist don't disturb
    // the test.
    const int before = velmora::host_runtime::live_stream_count();
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamDefault), cudaSuccess);
    EXPECT_NE(a, b);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), before + 2);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), before + 1);

    // A destroyed handle is refused everywhere, and destroying twice fails.
    int x = 1;
    EXPECT_EQ(cudaStreamSynchronize(a), cudaErrorInvalidResourceHandle);
    // The handle is checked before memory is touched: x keeps its 1.
    EXPECT_EQ(cudaMemsetAsync(&x, 0, sizeof x, a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(cudaStreamDestroy(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), before + 1);
    // A new stream never takes over the old handle.
    cudaStream_t c = nullptr;
    ASSERT_EQ(cudaStreamCreate(&c), cudaSuccess);
    // If handles were reused, stale code holding a would silently act on the new stream instead of
    // getting an error.
    EXPECT_NE(c, a);
    EXPECT_EQ(cudaStreamDestroy(c), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    EXPECT_EQ(velmora::host_runtime::live_stream_count(), before);

    // Special handles are always valid and cannot be destroyed.
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(cudaStreamPerThread), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(HostRuntime, LastErrorIsPerThreadAndClearedOnGet) {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Null pointers with a non-zero size are reported as an error and not dereferenced.
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 8, cudaMemcpyDefault), cudaErrorInvalidValue);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);  // peeking keeps it
    // Starts as an error, so reading cudaSuccess afterwards proves the thread stored its own clean
    // state.
    cudaError_t other_thread = cudaErrorUnknown;
    std::thread([&] { other_thread = cudaGetLastError(); }).join();
    EXPECT_EQ(other_thread, cudaSuccess);
    // The other thread's read cleared only its own slot; this one still holds the error until now.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Sets the slot directly, without a failing call, and is read and cleared the same way.
    velmora::host_runtime::record_error(cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(HostRuntime, ErrorStrings) {
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNotReady), "device not ready");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidResourceHandle), "invalid resource handle");
    // A value outside the known codes gets a fallback text, never a null pointer.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST(HostRuntime, AllocationFailureIsReported) {
    void* p = reinterpret_cast<void*>(1);
    // 2^60 bytes is more than a machine can supply. The size_t cast matters, as shifting a 32-bit
    // int by 60 is undefined.
    EXPECT_EQ(cudaMalloc(&p, size_t(1) << 60), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST(HostRuntime, EventsMeasureElapsedTime) {
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start, nullptr), cudaSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(cudaEventRecord(stop, cudaStreamPerThread), cudaSuccess);
    // Elapsed time can be read only once both events have completed; the per-thread stream waits
    // for earlier legacy work, so this covers start as well.
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    float ms = -1.0f;
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    // The result is in milliseconds. The lower bound leaves 1 ms for clock rounding under the 20
    // ms sleep, and the upper one is loose because a busy machine can oversleep.
    EXPECT_GE(ms, 19.0f);
    EXPECT_LT(ms, 5000.0f);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, nullptr), cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
}

TEST(HostRuntime, DeviceReportsFixedMultiprocessorCount) {
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(velmora::multiprocessor_count(), velmora::host_runtime::kHostMultiprocessorCount);
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    // Covers each ordinal, so all devices must report the same fixed count.
    for (int d = 0; d < count; ++d) {
        int value = 0;
        EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, d), cudaSuccess);
        EXPECT_EQ(value, velmora::host_runtime::kHostMultiprocessorCount);
    }
    int value = 0;
    // count is the first ordinal past the end. The attribute query answers invalid value here,
    // where cudaSetDevice answers invalid device.
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, count), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

// The host target is one device, the emulated target two; the current device
// is per host thread and a new thread starts on device 0.
TEST(HostRuntime, CurrentDeviceIsPerThread) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    // kDeferredStreams is what tells the emulated target from the host one.
    EXPECT_EQ(count, velmora::host_runtime::kDeferredStreams ? velmora::host_runtime::kEmulatedDeviceCount
                                                             : velmora::host_runtime::kHostDeviceCount);
    EXPECT_EQ(cudaSetDevice(count), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    // The two refused calls must not have moved the current device.
    EXPECT_EQ(device, 0);
    // With two devices this selects 1, which a new thread must not inherit; with one device it
    // selects 0 again.
    ASSERT_EQ(cudaSetDevice(count - 1), cudaSuccess);
    int in_new_thread = -1;
    std::thread([&] { cudaGetDevice(&in_new_thread); }).join();
    EXPECT_EQ(in_new_thread, 0);
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, count - 1);
    // Later tests on this thread expect to start on device 0.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
