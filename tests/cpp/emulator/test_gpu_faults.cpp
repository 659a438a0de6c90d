// Planted bugs of the kinds that pass on a CPU and fail on a GPU, each made to
// fail here the way a GPU would make it fail, deterministically; with each,
// the corrected code passes. Also the schedules that expose ordering bugs
// inside a block, the shared-memory race check, and the launch limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "raw_launch.h"

namespace {

using velmora::emu::Schedule;
using velmora::emu::ScheduleKind;

// Sets the schedule (and optionally the race check) for a scope.
class ScopedSchedule {
public:
    explicit ScopedSchedule(Schedule s, bool race_check = true)
        : previous_(velmora::emu::set_schedule(s)), previous_check_(velmora::emu::set_race_check(race_check)) {}
    ~ScopedSchedule() {
        velmora::emu::set_schedule(previous_);
        velmora::emu::set_race_check(previous_check_);
    }

private:
    Schedule previous_;
    bool previous_check_;
};

const Schedule kForward{ScheduleKind::Forward, 1};
const Schedule kReverse{ScheduleKind::Reverse, 1};
const Schedule kShuffle{ScheduleKind::Shuffle, 12345};

std::string schedule_name(const Schedule& s) {
    switch (s.kind) {
        case ScheduleKind::Forward: return "forward";
        case ScheduleKind::Reverse: return "reverse";
        case ScheduleKind::Shuffle: return "shuffle" + std::to_string(s.seed);
    }
    return "?";
}

template <typename T>
struct DeviceArray {
    T* ptr = nullptr;
    size_t n;
    explicit DeviceArray(size_t count) : n(count) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(T)), cudaSuccess);
    }
    ~DeviceArray() { cudaFree(ptr); }
    std::vector<T> host() const {
        std::vector<T> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
};

struct OwnStream {
    cudaStream_t s = nullptr;
    OwnStream() { EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess); }
    ~OwnStream() { cudaStreamDestroy(s); }
};

// ---------------------------------------------------------------------------
// Host read of mapped memory without a synchronisation

// Per-block partial results into mapped memory, as the partials reductions do.
__global__ void block_partials_kernel(double* partials) {
    if (threadIdx.x == 0) partials[blockIdx.x] = blockIdx.x + 1.0;
}

TEST(PlantedBug, HostReadsMappedMemoryWithoutSynchronising) {
    constexpr unsigned kBlocks = 8;
    double* host = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&host), kBlocks * sizeof(double), cudaHostAllocMapped),
              cudaSuccess);
    double* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device), host, 0), cudaSuccess);
    OwnStream stream;
    auto sum = [&] { return std::accumulate(host, host + kBlocks, 0.0); };

    velmora::launch_kernel(block_partials_kernel, dim3(kBlocks), dim3(32), 0, stream.s, device);
    const double unsynchronised = sum();  // the bug: the kernel may not have run
    ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
    const double synchronised = sum();

    EXPECT_TRUE(std::isnan(unsynchronised)) << unsynchronised;
    EXPECT_EQ(synchronised, kBlocks * (kBlocks + 1) / 2.0);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

// ---------------------------------------------------------------------------
// A consumer stream that reads a producer stream's result without an event

__global__ void iota_kernel(double* x, int n) {
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] = i;
}

__global__ void twice_kernel(const double* x, double* y, int n) {
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) y[i] = 2.0 * x[i];
}

class ProducerConsumer : public ::testing::TestWithParam<bool> {};

// Two streams created with default flags: both ordered with the legacy
// stream, not with each other. Only the event orders the consumer's kernel
// after the producer's.
TEST_P(ProducerConsumer, ConsumerWaitsOnlyThroughAnEvent) {
    const bool with_event = GetParam();
    constexpr int n = 1000;
    DeviceArray<double> x(n), y(n);
    OwnStream producer, consumer;
    cudaEvent_t produced;
    ASSERT_EQ(cudaEventCreate(&produced), cudaSuccess);

    velmora::launch_kernel(iota_kernel, dim3(4), dim3(128), 0, producer.s, x.ptr, n);
    ASSERT_EQ(cudaEventRecord(produced, producer.s), cudaSuccess);
    if (with_event) ASSERT_EQ(cudaStreamWaitEvent(consumer.s, produced, 0), cudaSuccess);
    velmora::launch_kernel(twice_kernel, dim3(4), dim3(128), 0, consumer.s, x.ptr, y.ptr, n);
    ASSERT_EQ(cudaStreamSynchronize(consumer.s), cudaSuccess);

    const std::vector<double> got = y.host();
    int wrong = 0;
    for (int i = 0; i < n; ++i) wrong += !(got[i] == 2.0 * i);
    EXPECT_EQ(wrong, with_event ? 0 : n);
    if (!with_event) EXPECT_TRUE(std::isnan(got[1])) << "read fresh memory the producer had not written";
    EXPECT_EQ(cudaEventDestroy(produced), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProducerConsumer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "with_event" : "without_event");
                         });

// A device synchronisation runs streams with no order between them newest
// work first under the default schedule, so the consumer above still runs
// before its producer; the reverse schedule runs the oldest first, which
// hides the missing event.
TEST(ProducerConsumerDeviceSync, NewestWorkRunsFirstByDefault) {
    constexpr int n = 256;
    for (const Schedule s : {kForward, kReverse}) {
        SCOPED_TRACE(schedule_name(s));
        ScopedSchedule scope(s);
        DeviceArray<double> x(n), y(n);
        OwnStream producer, consumer;
        velmora::launch_kernel(iota_kernel, dim3(2), dim3(128), 0, producer.s, x.ptr, n);
        velmora::launch_kernel(twice_kernel, dim3(2), dim3(128), 0, consumer.s, x.ptr, y.ptr, n);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<double> got = y.host();
        if (s.kind == ScheduleKind::Forward) {
            EXPECT_TRUE(std::isnan(got[n - 1])) << "the consumer ran after its producer";
        } else {
            EXPECT_EQ(got[n - 1], 2.0 * (n - 1));
        }
    }
}

// ---------------------------------------------------------------------------
// A kernel missing a __syncthreads

// Each thread stores its value, then reads the previous thread's slot. With
// the barrier it is correct; without it, correct only when the threads happen
// to run in index order.
__global__ void previous_slot_kernel(const double* x, double* out, bool barrier) {
    double* slot = velmora::dynamic_shared_memory<double>();
    const unsigned t = threadIdx.x;
    slot[t] = x[blockIdx.x * blockDim.x + t];
    if (barrier) __syncthreads();
    out[blockIdx.x * blockDim.x + t] = t > 0 ? slot[t - 1] : 0.0;
}

struct BarrierCase {
    Schedule schedule;
    bool barrier;
    bool correct;  // without the race check
};

class MissingBarrier : public ::testing::TestWithParam<BarrierCase> {};

// The schedules: the forward order hides the missing barrier, the others
// show it in the results.
TEST_P(MissingBarrier, ShowsUnderOrdersOtherThanForward) {
    const BarrierCase c = GetParam();
    constexpr unsigned kBlocks = 3, kThreads = 64, n = kBlocks * kThreads;
    std::vector<double> hx(n);
    for (unsigned i = 0; i < n; ++i) hx[i] = 1.0 + i;
    DeviceArray<double> x(n), out(n);
    ASSERT_EQ(cudaMemcpy(x.ptr, hx.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    {
        ScopedSchedule scope(c.schedule, /*race_check=*/false);
        velmora::launch_kernel(previous_slot_kernel, dim3(kBlocks), dim3(kThreads), kThreads * sizeof(double),
                               nullptr, x.ptr, out.ptr, c.barrier);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    const std::vector<double> got = out.host();
    unsigned wrong = 0;
    for (unsigned i = 0; i < n; ++i) wrong += got[i] != (i % kThreads == 0 ? 0.0 : hx[i - 1]);
    if (c.correct) {
        EXPECT_EQ(wrong, 0u);
    } else {
        EXPECT_GT(wrong, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, MissingBarrier,
                         ::testing::Values(BarrierCase{kForward, false, true}, BarrierCase{kReverse, false, false},
                                           BarrierCase{kShuffle, false, false}, BarrierCase{kForward, true, true},
                                           BarrierCase{kReverse, true, true}, BarrierCase{kShuffle, true, true}),
                         [](const ::testing::TestParamInfo<BarrierCase>& p) {
                             return schedule_name(p.param.schedule) + (p.param.barrier ? "_barrier" : "_no_barrier");
                         });

// The race check finds the missing barrier under every schedule, the forward
// one included, and names the kernel, the block, both threads and the
// address.
class MissingBarrierDeathTest : public ::testing::TestWithParam<Schedule> {};

TEST_P(MissingBarrierDeathTest, RaceCheckReportsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Schedule schedule = GetParam();
    DeviceArray<double> x(64), out(64);
    // Forward: thread 0 writes slot 0, then thread 1 reads it. Reverse:
    // thread 63 reads slot 62 before thread 62 writes it.
    const char* expected =
        schedule.kind == ScheduleKind::Forward
            ? "shared-memory race in .*previous_slot_kernel.*, block \\(0,0,0\\): thread \\(0,0,0\\) wrote and "
              "thread \\(1,0,0\\) read address 0x[0-9a-f]+ \\(dynamic shared memory \\+ 0 bytes\\)"
        : schedule.kind == ScheduleKind::Reverse
            ? "shared-memory race in .*previous_slot_kernel.*, block \\(0,0,0\\): thread \\(63,0,0\\) read and "
              "thread \\(62,0,0\\) wrote address 0x[0-9a-f]+ \\(dynamic shared memory \\+ 496 bytes\\)"
            : "shared-memory race in .*previous_slot_kernel.*, block \\(0,0,0\\): thread \\([0-9]+,0,0\\) "
              "(read|wrote) and thread \\([0-9]+,0,0\\) (read|wrote) address 0x[0-9a-f]+ \\(dynamic shared memory";
    EXPECT_DEATH(
        {
            ScopedSchedule scope(schedule);
            velmora::launch_kernel(previous_slot_kernel, dim3(1), dim3(64), 64 * sizeof(double), nullptr, x.ptr,
                                   out.ptr, false);
            cudaDeviceSynchronize();
        },
        expected);
}

INSTANTIATE_TEST_SUITE_P(Schedules, MissingBarrierDeathTest, ::testing::Values(kForward, kReverse, kShuffle),
                         [](const ::testing::TestParamInfo<Schedule>& p) { return schedule_name(p.param); });

// ---------------------------------------------------------------------------
// The race check on the other conflicts, and on what is not a race

// Every thread writes one static shared variable.
__global__ void shared_flag_kernel(int* out) {
    __shared__ int flag;
    flag = static_cast<int>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = flag;
}

// Thread 0 reads slot 1 after the barrier; thread 1 then overwrites it before
// the next one.
__global__ void read_then_overwrite_kernel(int* out) {
    __shared__ int slot[2];
    if (threadIdx.x < 2) slot[threadIdx.x] = 10;
    __syncthreads();
    if (threadIdx.x == 0) out[0] = slot[1];
    if (threadIdx.x == 1) slot[1] = 20;
    __syncthreads();
}

// Lane 0 of each warp publishes a value that lane 1 reads, ordered by
// __syncwarp or not at all.
__global__ void warp_handoff_kernel(int* out, bool syncwarp) {
    __shared__ int box[8];
    const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    if (lane == 0) box[warp] = static_cast<int>(warp) + 100;
    if (syncwarp) __syncwarp();
    if (lane == 1) out[warp] = box[warp];
}

struct RaceCase {
    const char* name;
    void (*run)(int* out);
    const char* report;  // regular expression
};

void run_shared_flag(int* out) { velmora::launch_kernel(shared_flag_kernel, dim3(2), dim3(2, 2), 0, nullptr, out); }
void run_read_then_overwrite(int* out) {
    velmora::launch_kernel(read_then_overwrite_kernel, dim3(1), dim3(32), 0, nullptr, out);
}
void run_warp_handoff(int* out) { velmora::launch_kernel(warp_handoff_kernel, dim3(1), dim3(64), 0, nullptr, out, false); }

class RaceCheckDeathTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceCheckDeathTest, ReportsTheConflict) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RaceCase& c = GetParam();
    DeviceArray<int> out(8);
    EXPECT_DEATH(
        {
            ScopedSchedule scope(kForward);
            c.run(out.ptr);
            cudaDeviceSynchronize();
        },
        c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Conflicts, RaceCheckDeathTest,
    ::testing::Values(
        // Threads named by all three coordinates; a static variable by name.
        RaceCase{"write_write", run_shared_flag,
                 "race in .*shared_flag_kernel.*, block \\(0,0,0\\): thread \\(0,0,0\\) wrote and thread "
                 "\\(1,0,0\\) wrote address 0x[0-9a-f]+ \\(static __shared__ .*shared_flag_kernel.*flag"},
        RaceCase{"write_after_read", run_read_then_overwrite,
                 "race in .*read_then_overwrite_kernel.*: thread \\(0,0,0\\) read and thread \\(1,0,0\\) wrote "
                 "address 0x[0-9a-f]+ \\(static __shared__ .*read_then_overwrite_kernel.*slot \\+ 4 bytes"},
        RaceCase{"lanes_without_syncwarp", run_warp_handoff,
                 "race in .*warp_handoff_kernel.*: thread \\(0,0,0\\) wrote and thread \\(1,0,0\\) read"}),
    [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.name); });

// Ordered accesses pass the race check under every schedule: barriers,
// __syncwarp between lanes of a warp, atomics, a thread's own slot, and
// blocks that reuse the same static shared variable.
__global__ void ordered_kernel(const double* x, double* out, int* counts) {
    __shared__ int count;
    double* slot = velmora::dynamic_shared_memory<double>();
    const unsigned t = threadIdx.x;
    if (t == 0) count = 0;
    slot[t] = x[blockIdx.x * blockDim.x + t];
    slot[t] = slot[t] * 2.0;  // own slot, read and written again
    __syncthreads();
    atomicAdd(&count, 1);
    for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
        if (t < h) slot[t] += slot[t + h];
        __syncthreads();
    }
    if (t == 0) {
        out[blockIdx.x] = slot[0];
        counts[blockIdx.x] = count;
    }
}

class OrderedAccesses : public ::testing::TestWithParam<Schedule> {};

TEST_P(OrderedAccesses, PassTheRaceCheck) {
    ScopedSchedule scope(GetParam());
    constexpr unsigned kBlocks = 5, kThreads = 128, n = kBlocks * kThreads;
    std::vector<double> hx(n);
    for (unsigned i = 0; i < n; ++i) hx[i] = i % 17;
    DeviceArray<double> x(n), out(kBlocks);
    DeviceArray<int> counts(kBlocks), handoff(8);
    ASSERT_EQ(cudaMemcpy(x.ptr, hx.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    velmora::launch_kernel(ordered_kernel, dim3(kBlocks), dim3(kThreads), kThreads * sizeof(double), nullptr, x.ptr,
                           out.ptr, counts.ptr);
    velmora::launch_kernel(warp_handoff_kernel, dim3(1), dim3(256), 0, nullptr, handoff.ptr, true);
    const std::vector<double> sums = out.host();
    for (unsigned b = 0; b < kBlocks; ++b) {
        double expected = 0.0;
        for (unsigned t = 0; t < kThreads; ++t) expected += 2.0 * hx[b * kThreads + t];
        EXPECT_EQ(sums[b], expected) << b;
    }
    EXPECT_EQ(counts.host(), std::vector<int>(kBlocks, static_cast<int>(kThreads)));
    EXPECT_EQ(handoff.host(), (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107}));
}

INSTANTIATE_TEST_SUITE_P(Schedules, OrderedAccesses, ::testing::Values(kForward, kReverse, kShuffle),
                         [](const ::testing::TestParamInfo<Schedule>& p) { return schedule_name(p.param); });

// ---------------------------------------------------------------------------
// Schedules

// Each thread takes the next position in each of two intervals between
// barriers; thread 0 of each block the next position among blocks.
__global__ void arrival_order_kernel(int* counters, int* first, int* second, int* blocks) {
    const unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
    first[base + atomicAdd(&counters[blockIdx.x * 2], 1)] = static_cast<int>(t);
    __syncthreads();
    second[base + atomicAdd(&counters[blockIdx.x * 2 + 1], 1)] = static_cast<int>(t);
    if (t == 0) blocks[atomicAdd(&counters[2 * gridDim.x], 1)] = static_cast<int>(blockIdx.x);
}

struct Arrivals {
    std::vector<int> first, second, blocks;  // block 0's two intervals, the block order
};

Arrivals arrivals(Schedule s) {
    constexpr unsigned kBlocks = 12, kThreads = 48;
    ScopedSchedule scope(s);
    DeviceArray<int> counters(2 * kBlocks + 1), first(kBlocks * kThreads), second(kBlocks * kThreads),
        blocks(kBlocks);
    EXPECT_EQ(cudaMemset(counters.ptr, 0, counters.n * sizeof(int)), cudaSuccess);
    velmora::launch_kernel(arrival_order_kernel, dim3(kBlocks), dim3(kThreads), 0, nullptr, counters.ptr, first.ptr,
                           second.ptr, blocks.ptr);
    Arrivals a{first.host(), second.host(), blocks.host()};
    a.first.resize(kThreads);
    a.second.resize(kThreads);
    return a;
}

std::vector<int> iota_vector(int n) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

bool is_permutation_of_iota(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v == iota_vector(static_cast<int>(v.size()));
}

TEST(Schedules, OrderThreadsInEachIntervalAndBlocks) {
    const Arrivals forward = arrivals(kForward), reverse = arrivals(kReverse);
    const std::vector<int> up = iota_vector(48), blocks_up = iota_vector(12);
    std::vector<int> down = up, blocks_down = blocks_up;
    std::reverse(down.begin(), down.end());
    std::reverse(blocks_down.begin(), blocks_down.end());
    EXPECT_EQ(forward.first, up);
    EXPECT_EQ(forward.second, up);
    EXPECT_EQ(forward.blocks, blocks_up);
    EXPECT_EQ(reverse.first, down);
    EXPECT_EQ(reverse.second, down);
    EXPECT_EQ(reverse.blocks, blocks_down);

    // A shuffle is a permutation, new in every interval, the same for the
    // same seed and another for another seed.
    const Arrivals a = arrivals(kShuffle), again = arrivals(kShuffle);
    const Arrivals other = arrivals(Schedule{ScheduleKind::Shuffle, 999});
    for (const auto* v : {&a.first, &a.second, &a.blocks}) {
        EXPECT_TRUE(is_permutation_of_iota(*v));
        EXPECT_NE(*v, iota_vector(static_cast<int>(v->size())));
    }
    EXPECT_NE(a.first, down);
    EXPECT_NE(a.first, a.second);
    EXPECT_EQ(a.first, again.first);
    EXPECT_EQ(a.second, again.second);
    EXPECT_EQ(a.blocks, again.blocks);
    EXPECT_NE(a.first, other.first);
    EXPECT_NE(a.blocks, other.blocks);
}

TEST(Schedules, EnvironmentValues) {
    struct Case {
        const char* text;
        bool valid;
        ScheduleKind kind;
        uint64_t seed;
    };
    const Case cases[] = {
        {nullptr, true, ScheduleKind::Forward, 1},      {"", true, ScheduleKind::Forward, 1},
        {"forward", true, ScheduleKind::Forward, 1},    {"reverse", true, ScheduleKind::Reverse, 1},
        {"shuffle", true, ScheduleKind::Shuffle, 1},    {"shuffle:42", true, ScheduleKind::Shuffle, 42},
        {"shuffle:0", true, ScheduleKind::Shuffle, 0},  {"shuffle:", false, {}, 0},
        {"shuffle:-3", false, {}, 0},                   {"shuffle:12x", false, {}, 0},
        {"shuffled", false, {}, 0},                     {"Reverse", false, {}, 0},
        {"random", false, {}, 0},
    };
    for (const Case& c : cases) {
        Schedule s{ScheduleKind::Reverse, 77};
        const bool ok = velmora::emu::parse_schedule(c.text, &s);
        EXPECT_EQ(ok, c.valid) << (c.text ? c.text : "(null)");
        if (ok && c.valid) {
            EXPECT_EQ(s.kind, c.kind) << c.text;
            EXPECT_EQ(s.seed, c.seed) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// A launch on a stream of another device; a thread that does not set its
// device

__global__ void increment_kernel(int* counter) { atomicAdd(counter, 1); }

TEST(PlantedBug, LaunchOnAnotherDevicesStreamFailsAndRunsNothing) {
    DeviceArray<int> counter(1);
    // Waited for: work on one device is not ordered with work on another.
    ASSERT_EQ(cudaMemset(counter.ptr, 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t on_device_1;
    ASSERT_EQ(cudaStreamCreate(&on_device_1), cudaSuccess);

    // A helper thread starts on device 0: launching on the caller's stream
    // fails there, and works once the thread has made device 1 current.
    cudaError_t without_set = cudaSuccess, with_set = cudaErrorUnknown;
    std::thread([&] {
        raw_launch(increment_kernel, dim3(2), dim3(32), 0, on_device_1, counter.ptr);
        without_set = cudaGetLastError();
    }).join();
    std::thread([&] {
        cudaSetDevice(1);
        raw_launch(increment_kernel, dim3(2), dim3(32), 0, on_device_1, counter.ptr);
        with_set = cudaGetLastError();
    }).join();
    ASSERT_EQ(cudaStreamSynchronize(on_device_1), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    EXPECT_EQ(without_set, cudaErrorInvalidResourceHandle);
    EXPECT_EQ(with_set, cudaSuccess);
    EXPECT_EQ(counter.host()[0], 64) << "only the launch from device 1 ran";
    // Device 0's own thread, likewise.
    raw_launch(increment_kernel, dim3(1), dim3(32), 0, on_device_1, counter.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaStreamDestroy(on_device_1), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(counter.host()[0], 64);
}

// ---------------------------------------------------------------------------
// Launch limits: dynamic shared memory above 48 KiB needs an opt-in, and the
// opt-in stops at 64 KiB

template <int Tag>
__global__ void touch_shared_kernel(int* ran, size_t bytes) {
    unsigned char* s = velmora::dynamic_shared_memory<unsigned char>();
    if (threadIdx.x == 0) {
        s[bytes - 1] = 1;
        atomicAdd(ran, 1);
    }
}

struct SharedCase {
    const char* name;
    void (*kernel)(int*, size_t);
    int opt_in;  // bytes, or -1 for none
    size_t bytes;
    cudaError_t launch;
};

class DynamicSharedLimit : public ::testing::TestWithParam<SharedCase> {};

TEST_P(DynamicSharedLimit, AboveTheLimitTheLaunchFailsAndNothingRuns) {
    const SharedCase& c = GetParam();
    DeviceArray<int> ran(1);
    ASSERT_EQ(cudaMemset(ran.ptr, 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    if (c.opt_in >= 0)
        ASSERT_EQ(cudaFuncSetAttribute(c.kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, c.opt_in), cudaSuccess);
    raw_launch(c.kernel, dim3(2), dim3(32), c.bytes, nullptr, ran.ptr, c.bytes);
    EXPECT_EQ(cudaGetLastError(), c.launch);
    EXPECT_EQ(ran.host()[0], c.launch == cudaSuccess ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicSharedLimit,
    ::testing::Values(SharedCase{"default_48k", touch_shared_kernel<0>, -1, 48 * 1024, cudaSuccess},
                      SharedCase{"default_64k", touch_shared_kernel<0>, -1, 64 * 1024, cudaErrorInvalidValue},
                      SharedCase{"default_48k_plus_8", touch_shared_kernel<0>, -1, 48 * 1024 + 8,
                                 cudaErrorInvalidValue},
                      SharedCase{"opt_in_64k", touch_shared_kernel<1>, 64 * 1024, 64 * 1024, cudaSuccess},
                      SharedCase{"opt_in_64k_plus_8", touch_shared_kernel<1>, 64 * 1024, 64 * 1024 + 8,
                                 cudaErrorInvalidValue},
                      SharedCase{"opt_in_lowers_the_limit", touch_shared_kernel<2>, 1024, 2048,
                                 cudaErrorInvalidValue}),
    [](const ::testing::TestParamInfo<SharedCase>& p) { return std::string(p.param.name); });

TEST(DynamicSharedLimit, OptInStopsAt64KiB) {
    EXPECT_EQ(cudaFuncSetAttribute(touch_shared_kernel<3>, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024 + 1),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(touch_shared_kernel<3>, cudaFuncAttributeMaxDynamicSharedMemorySize, -1),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
