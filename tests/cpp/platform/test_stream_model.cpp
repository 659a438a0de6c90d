// The stream model of the host runtime layer. On the emulated target streams
// are deferred as on a GPU: these tests pin down when queued work runs, what
// orders streams, and that queues are safe to share between host threads. On
// the host target work runs when it is queued, which only the first test
// checks (the others skip).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/algorithms/scan.h"
#include "platform/platform.h"

namespace {

using velmora::host_runtime::kDeferredStreams;

#define SKIP_UNLESS_DEFERRED() \
    if (!kDeferredStreams) GTEST_SKIP() << "streams run when work is queued on the host target"

// A device buffer of bytes; fresh device memory reads as 0xFF on the
// emulated target.
struct Bytes {
    unsigned char* p = nullptr;
    size_t n;
    explicit Bytes(size_t count) : n(count) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p), n), cudaSuccess);
    }
    ~Bytes() { cudaFree(p); }
    // Read directly: host memory is device memory here, and reading it does
    // not synchronise anything.
    bool all(unsigned char v) const {
        for (size_t i = 0; i < n; ++i)
            if (p[i] != v) return false;
        return true;
    }
};

struct Stream {
    cudaStream_t s = nullptr;
    explicit Stream(unsigned flags = cudaStreamDefault) { EXPECT_EQ(cudaStreamCreateWithFlags(&s, flags), cudaSuccess); }
    ~Stream() {
        if (s != nullptr) cudaStreamDestroy(s);
    }
};

TEST(StreamModel, HostTargetRunsWorkWhenQueued) {
    if (kDeferredStreams) GTEST_SKIP() << "the emulated target defers stream work";
    Stream s;
    std::vector<unsigned char> buf(64, 0);
    ASSERT_EQ(cudaMemsetAsync(buf.data(), 7, buf.size(), s.s), cudaSuccess);
    EXPECT_EQ(buf[63], 7);
}

// Work queued on a blocking stream runs at the synchronisation points that
// cover it, and at no other call.
struct SyncPoint {
    const char* name;
    bool runs;  // whether the queued memset has run afterwards
    std::function<void(cudaStream_t queued_on)> act;
};

class DeferredWork : public ::testing::TestWithParam<SyncPoint> {};

TEST_P(DeferredWork, RunsOnlyAtSynchronisationPointsThatCoverIt) {
    SKIP_UNLESS_DEFERRED();
    const SyncPoint& c = GetParam();
    Bytes buf(256);
    Stream s;
    ASSERT_EQ(cudaMemsetAsync(buf.p, 0x11, buf.n, s.s), cudaSuccess);
    EXPECT_TRUE(buf.all(0xFF)) << "queued work ran when it was issued";
    c.act(s.s);
    EXPECT_TRUE(buf.all(c.runs ? 0x11 : 0xFF)) << c.name;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(buf.all(0x11));
}

INSTANTIATE_TEST_SUITE_P(
    Points, DeferredWork,
    ::testing::Values(
        SyncPoint{"stream_synchronize", true, [](cudaStream_t s) { cudaStreamSynchronize(s); }},
        SyncPoint{"device_synchronize", true, [](cudaStream_t) { cudaDeviceSynchronize(); }},
        SyncPoint{"malloc", true,
                  [](cudaStream_t) {
                      void* p = nullptr;
                      cudaMalloc(&p, 0);  // nothing to free: a null pointer
                  }},
        SyncPoint{"free_null", true, [](cudaStream_t) { cudaFree(nullptr); }},
        SyncPoint{"host_alloc", true,
                  [](cudaStream_t) {
                      void* p = nullptr;
                      cudaHostAlloc(&p, 0, cudaHostAllocMapped);
                  }},
        SyncPoint{"event_synchronize", true,
                  [](cudaStream_t s) {
                      cudaEvent_t e;
                      cudaEventCreate(&e);
                      cudaEventRecord(e, s);
                      cudaEventSynchronize(e);
                      cudaEventDestroy(e);
                  }},
        SyncPoint{"legacy_stream_synchronize", true, [](cudaStream_t) { cudaStreamSynchronize(nullptr); }},
        SyncPoint{"copy_to_host", true,
                  [](cudaStream_t) {
                      double src = 1.0, dst = 0.0;
                      cudaMemcpy(&dst, &src, sizeof dst, cudaMemcpyHostToHost);
                  }},
        // Not synchronisation points for this work.
        SyncPoint{"other_stream_synchronize", false,
                  [](cudaStream_t) {
                      cudaStream_t other;
                      cudaStreamCreate(&other);
                      cudaStreamSynchronize(other);
                      cudaStreamDestroy(other);
                  }},
        SyncPoint{"per_thread_stream_synchronize", false,
                  [](cudaStream_t) { cudaStreamSynchronize(cudaStreamPerThread); }},
        SyncPoint{"device_to_device_copy", false,
                  [](cudaStream_t) {
                      // Queued behind the memset; static: it runs after this returns.
                      static unsigned char a[8], b[8];
                      cudaMemcpy(a, b, sizeof a, cudaMemcpyDeviceToDevice);
                  }},
        SyncPoint{"other_device_synchronize", false,
                  [](cudaStream_t) {
                      cudaSetDevice(1);
                      cudaDeviceSynchronize();
                      cudaSetDevice(0);
                  }},
        SyncPoint{"launch_error_query", false, [](cudaStream_t) { (void)cudaGetLastError(); }}),
    [](const ::testing::TestParamInfo<SyncPoint>& p) { return std::string(p.param.name); });

// The legacy stream and blocking streams order each other; non-blocking
// streams take part in neither order. Sequence: a device-to-device copy on
// the legacy stream (which a GPU does not wait for) reads src, then work on
// `s` overwrites src. With a blocking stream the overwrite waits for the
// copy; with a non-blocking one it runs first when s is synchronised, and the
// copy then reads the overwritten bytes.
class LegacyOrder : public ::testing::TestWithParam<unsigned> {};

TEST_P(LegacyOrder, BlockingStreamsWaitForEarlierLegacyWork) {
    SKIP_UNLESS_DEFERRED();
    const bool blocking = GetParam() == cudaStreamDefault;
    Bytes src(64), dst(64);
    Stream s(GetParam());
    ASSERT_EQ(cudaMemset(src.p, 0x22, src.n), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dst.p, src.p, dst.n, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_TRUE(dst.all(0xFF)) << "a device-to-device copy is not waited for";
    ASSERT_EQ(cudaMemsetAsync(src.p, 0x33, src.n, s.s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s.s), cudaSuccess);
    EXPECT_TRUE(src.all(0x33));
    EXPECT_EQ(dst.all(0x22), blocking) << "the copy ran before the later blocking work";
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_TRUE(dst.all(blocking ? 0x22 : 0x33));
}

// A synchronous copy on the legacy stream runs the blocking streams' earlier
// work first, not that of non-blocking streams.
TEST_P(LegacyOrder, SynchronousCopyWaitsForBlockingStreamsOnly) {
    SKIP_UNLESS_DEFERRED();
    const bool blocking = GetParam() == cudaStreamDefault;
    Bytes buf(64);
    Stream s(GetParam());
    ASSERT_EQ(cudaMemsetAsync(buf.p, 0x44, buf.n, s.s), cudaSuccess);
    std::vector<unsigned char> host(buf.n, 0);
    ASSERT_EQ(cudaMemcpy(host.data(), buf.p, buf.n, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], blocking ? 0x44 : 0xFF);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Flags, LegacyOrder, ::testing::Values(cudaStreamDefault, cudaStreamNonBlocking),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                             return std::string(p.param == cudaStreamDefault ? "blocking" : "non_blocking");
                         });

// cudaStreamWaitEvent orders a consumer stream after the producer's work up
// to the record, and only up to it.
TEST(StreamModel, EventsOrderStreamsUpToTheRecord) {
    SKIP_UNLESS_DEFERRED();
    Bytes x(64), y(64);
    Stream producer(cudaStreamNonBlocking), consumer(cudaStreamNonBlocking);
    cudaEvent_t ready;
    ASSERT_EQ(cudaEventCreate(&ready), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(x.p, 0x55, x.n, producer.s), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(ready, producer.s), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(x.p, 0x66, x.n, producer.s), cudaSuccess);  // after the record
    ASSERT_EQ(cudaStreamWaitEvent(consumer.s, ready, 0), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(y.p, x.p, y.n, cudaMemcpyDeviceToDevice, consumer.s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(ready), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(consumer.s), cudaSuccess);
    EXPECT_TRUE(y.all(0x55));
    EXPECT_TRUE(x.all(0x55)) << "work after the record ran for the consumer";
    EXPECT_EQ(cudaEventQuery(ready), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(producer.s), cudaSuccess);
    EXPECT_TRUE(x.all(0x66));
    EXPECT_EQ(cudaEventDestroy(ready), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(ready), cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
}

// A query of unfinished work answers cudaErrorNotReady and lets it progress,
// so a polling loop ends.
TEST(StreamModel, QueriesReportUnfinishedWorkThenProgress) {
    SKIP_UNLESS_DEFERRED();
    Bytes buf(32);
    Stream s;
    ASSERT_EQ(cudaStreamQuery(s.s), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(buf.p, 1, buf.n, s.s), cudaSuccess);
    int polls = 0;
    while (cudaStreamQuery(s.s) == cudaErrorNotReady) ++polls;
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(buf.all(1));
}

// The per-thread default stream is the calling thread's own; a synchronous
// copy on the legacy stream runs the per-thread streams of every thread, even
// one that has exited.
TEST(StreamModel, PerThreadStreamsBelongToTheirThreads) {
    SKIP_UNLESS_DEFERRED();
    Bytes buf(64);
    std::thread([&] { ASSERT_EQ(cudaMemsetAsync(buf.p, 0x77, buf.n, cudaStreamPerThread), cudaSuccess); }).join();
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_TRUE(buf.all(0xFF)) << "another thread's per-thread stream ran";
    unsigned char first = 0;
    ASSERT_EQ(cudaMemcpy(&first, buf.p, 1, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(first, 0x77);
}

TEST(StreamModel, DestroyedStreamStillRunsItsWork) {
    SKIP_UNLESS_DEFERRED();
    Bytes buf(64);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(buf.p, 0x12, buf.n, s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_TRUE(buf.all(0xFF));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(buf.all(0x12));
    (void)cudaGetLastError();
}

// Work that issues more work to its own stream, or waits for it, runs that
// work at once and in stream order (a library stand-in called from queued
// work does so); work queued behind it stays behind it.
TEST(StreamModel, WorkIssuedByRunningWorkRunsAtOnceInStreamOrder) {
    SKIP_UNLESS_DEFERRED();
    Stream s;
    std::vector<int> in{3, 1, 4, 1, 5}, out(5, 0);
    std::vector<std::string> log;
    ASSERT_EQ(velmora::host_runtime::enqueue(s.s,
                                             [&] {
                                                 log.push_back("outer");
                                                 size_t bytes = 0;
                                                 velmora::inclusive_sum(nullptr, bytes, in.data(), out.data(), 5, s.s);
                                                 std::vector<unsigned char> temp(bytes);
                                                 velmora::inclusive_sum(temp.data(), bytes, in.data(), out.data(), 5,
                                                                        s.s);
                                                 log.push_back("scanned " + std::to_string(out[4]));
                                                 cudaStreamSynchronize(s.s);
                                                 log.push_back("synchronised");
                                             }),
              cudaSuccess);
    ASSERT_EQ(velmora::host_runtime::enqueue(s.s, [&] { log.push_back("next"); }), cudaSuccess);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(cudaStreamSynchronize(s.s), cudaSuccess);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "scanned 14", "synchronised", "next"}));
}

// Several host threads queue on one shared blocking stream and on their own
// per-thread streams while others synchronise, copy on the legacy stream and
// synchronise the device: the items of each stream run one at a time, in
// the order they were queued, and all of them run.
TEST(StreamModel, QueuesAreSafeToShareBetweenThreads) {
    SKIP_UNLESS_DEFERRED();
    constexpr int kThreads = 4, kItems = 300;
    Stream shared;
    std::mutex m;
    std::vector<int> shared_order;
    std::atomic<int> in_shared{0}, overlaps{0};
    std::vector<std::vector<int>> own_order(kThreads);
    std::latch start(kThreads);
    auto worker = [&](int t) {
        start.arrive_and_wait();
        for (int i = 0; i < kItems; ++i) {
            const int id = t * kItems + i;
            velmora::host_runtime::enqueue(shared.s, [&, id] {
                if (in_shared.fetch_add(1) != 0) overlaps.fetch_add(1);
                {
                    std::lock_guard<std::mutex> lock(m);
                    shared_order.push_back(id);
                }
                in_shared.fetch_sub(1);
            });
            velmora::host_runtime::enqueue(cudaStreamPerThread, [&own_order, t, i] { own_order[t].push_back(i); });
            switch ((i + t) % 5) {
                case 0: cudaStreamSynchronize(shared.s); break;
                case 1: cudaStreamSynchronize(cudaStreamPerThread); break;
                case 2: {
                    unsigned char a = 1, b = 0;
                    cudaMemcpy(&b, &a, 1, cudaMemcpyHostToHost);
                    break;
                }
                case 3: cudaDeviceSynchronize(); break;
                default: break;
            }
        }
        cudaStreamSynchronize(cudaStreamPerThread);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(shared_order.size(), size_t(kThreads * kItems));
    std::vector<int> last(kThreads, -1);
    for (int id : shared_order) {  // each thread's items in its own issue order
        EXPECT_GT(id % kItems, last[id / kItems]);
        last[id / kItems] = id % kItems;
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(own_order[t].size(), size_t(kItems));
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(own_order[t][i], i);
    }
}

// A stream belongs to the device current when it was created: work issued to
// it from another device fails and runs nothing, synchronising it works from
// anywhere.
TEST(StreamModel, WorkOnAnotherDevicesStreamIsRefused) {
    SKIP_UNLESS_DEFERRED();
    Bytes buf(64);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    Stream on_one;
    cudaEvent_t e1;
    ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(buf.p, 1, buf.n, on_one.s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemcpyAsync(buf.p, buf.p + 1, 1, cudaMemcpyDeviceToDevice, on_one.s),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(e1, on_one.s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(e1, nullptr), cudaErrorInvalidResourceHandle);  // device 0's legacy stream
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(on_one.s), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(buf.all(0xFF));
    // Each device has its own legacy and per-thread streams.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(buf.p, 2, buf.n, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(buf.all(0xFF)) << "device 0's synchronisation ran device 1's work";
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(buf.all(2));
    EXPECT_EQ(cudaEventDestroy(e1), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
