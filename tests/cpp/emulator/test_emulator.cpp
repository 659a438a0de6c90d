// Tests of the emulator of the CUDA execution model: kernels written as for
// nvcc, launched through the platform seam, checked against host references.
// Launches only queue work: results are read with synchronous copies (which
// wait for the legacy stream the kernels run on) or after a synchronisation.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "raw_launch.h"

namespace {

// Device buffer of T, zero-filled, freed on scope exit.
template <typename T>
struct DeviceBuffer {
    T* ptr = nullptr;
    size_t n = 0;
    explicit DeviceBuffer(size_t count, int byte = 0) : n(count) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), std::max<size_t>(count, 1) * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemset(ptr, byte, std::max<size_t>(count, 1) * sizeof(T)), cudaSuccess);
    }
    ~DeviceBuffer() { cudaFree(ptr); }
    std::vector<T> host() const {
        std::vector<T> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
    void upload(const std::vector<T>& h) {
        ASSERT_EQ(h.size(), n);
        ASSERT_EQ(cudaMemcpy(ptr, h.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
};

// ---------------------------------------------------------------------------
// Built-in index variables

struct IndexRecord {
    unsigned tid[3], bid[3], bdim[3], gdim[3];
};

__global__ void record_indices_kernel(IndexRecord* out) {
    const unsigned long long block =
        (static_cast<unsigned long long>(blockIdx.z) * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned long long thread =
        (static_cast<unsigned long long>(threadIdx.z) * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    IndexRecord& r = out[block * (blockDim.x * blockDim.y * blockDim.z) + thread];
    r = IndexRecord{{threadIdx.x, threadIdx.y, threadIdx.z},
                    {blockIdx.x, blockIdx.y, blockIdx.z},
                    {blockDim.x, blockDim.y, blockDim.z},
                    {gridDim.x, gridDim.y, gridDim.z}};
}

struct Shape {
    dim3 grid, block;
};

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
    const Shape& s = info.param;
    return "grid" + std::to_string(s.grid.x) + "x" + std::to_string(s.grid.y) + "x" + std::to_string(s.grid.z) +
           "_block" + std::to_string(s.block.x) + "x" + std::to_string(s.block.y) + "x" + std::to_string(s.block.z);
}

class IndexVariables : public ::testing::TestWithParam<Shape> {};

TEST_P(IndexVariables, EveryThreadSeesItsOwnCoordinates) {
    const Shape s = GetParam();
    const size_t per_block = size_t(s.block.x) * s.block.y * s.block.z;
    const size_t total = per_block * s.grid.x * s.grid.y * s.grid.z;
    DeviceBuffer<IndexRecord> out(total, 0xFF);  // 0xFFFFFFFF marks a slot nobody wrote
    velmora::launch_kernel(record_indices_kernel, s.grid, s.block, 0, nullptr, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<IndexRecord> h = out.host();
    size_t k = 0;
    for (unsigned bz = 0; bz < s.grid.z; ++bz)
        for (unsigned by = 0; by < s.grid.y; ++by)
            for (unsigned bx = 0; bx < s.grid.x; ++bx)
                for (unsigned tz = 0; tz < s.block.z; ++tz)
                    for (unsigned ty = 0; ty < s.block.y; ++ty)
                        for (unsigned tx = 0; tx < s.block.x; ++tx, ++k) {
                            const IndexRecord& r = h[k];
                            ASSERT_EQ((std::vector<unsigned>{r.tid[0], r.tid[1], r.tid[2]}),
                                      (std::vector<unsigned>{tx, ty, tz}))
                                << "slot " << k;
                            ASSERT_EQ((std::vector<unsigned>{r.bid[0], r.bid[1], r.bid[2]}),
                                      (std::vector<unsigned>{bx, by, bz}))
                                << "slot " << k;
                            ASSERT_EQ((std::vector<unsigned>{r.bdim[0], r.bdim[1], r.bdim[2]}),
                                      (std::vector<unsigned>{s.block.x, s.block.y, s.block.z}));
                            ASSERT_EQ((std::vector<unsigned>{r.gdim[0], r.gdim[1], r.gdim[2]}),
                                      (std::vector<unsigned>{s.grid.x, s.grid.y, s.grid.z}));
                        }
    EXPECT_EQ(k, total);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexVariables,
                         ::testing::Values(Shape{dim3(1), dim3(1)}, Shape{dim3(3), dim3(40)}, Shape{dim3(5), dim3(256)},
                                           Shape{dim3(2, 3), dim3(7, 5)}, Shape{dim3(3, 2), dim3(32, 8)},
                                           Shape{dim3(2, 1, 2), dim3(4, 3, 2)}, Shape{dim3(1), dim3(1024)}),
                         shape_name);

// ---------------------------------------------------------------------------
// Block barrier

// Threads with threadIdx.x % 3 == 0 leave at once; the others exchange values
// through shared memory across a barrier. Then the upper half leaves and the
// lower half exchanges again across two more barriers. Threads leave both
// before and after the others wait (the last thread of 97 is a multiple of 3),
// so a barrier that waits for exited threads hangs or reports a deadlock.
__global__ void barrier_with_exits_kernel(int* out) {
    int* s = velmora::dynamic_shared_memory<int>();
    const unsigned t = threadIdx.x;
    const unsigned n = blockDim.x;
    if (t % 3 == 0) return;
    s[t] = static_cast<int>(1000 * blockIdx.x + t);
    __syncthreads();
    unsigned next = (t + 1) % n;
    while (next % 3 == 0) next = (next + 1) % n;
    out[blockIdx.x * n + t] = s[next];
    __syncthreads();
    if (t >= n / 2) return;
    s[t] = -static_cast<int>(t);
    __syncthreads();
    out[blockIdx.x * n + t] += s[n / 2 - 1 - t] * 100000;
    __syncthreads();
}

TEST(Barrier, ExitedThreadsCountAsArrived) {
    const unsigned blocks = 3, threads = 97;
    DeviceBuffer<int> out(blocks * threads);
    velmora::launch_kernel(barrier_with_exits_kernel, dim3(blocks), dim3(threads), threads * sizeof(int), nullptr,
                           out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> h = out.host();
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < threads; ++t) {
            int expected = 0;
            if (t % 3 != 0) {
                unsigned next = (t + 1) % threads;
                while (next % 3 == 0) next = (next + 1) % threads;
                expected = static_cast<int>(1000 * b + next);
                if (t < threads / 2) {
                    // The mirrored partner wrote -partner; a partner that left
                    // at once left the 0xFF fill (-1).
                    const unsigned partner = threads / 2 - 1 - t;
                    expected += (partner % 3 == 0 ? -1 : -static_cast<int>(partner)) * 100000;
                }
            }
            EXPECT_EQ(h[b * threads + t], expected) << "block " << b << " thread " << t;
        }
    }
}

// ---------------------------------------------------------------------------
// Dynamic shared memory

// Tree reduction over a grid-stride loop, for any block size: per-block
// partial sums into out[blockIdx.x]. Also reports whether every thread found
// its slot filled with 0xFF before writing it and whether the base is aligned.
__global__ void tree_sum_kernel(const double* x, int n, double* out, int* fill_ok, int* aligned) {
    double* s = velmora::dynamic_shared_memory<double>();
    const unsigned t = threadIdx.x;
    uint64_t bits;
    std::memcpy(&bits, &s[t], sizeof bits);
    if (bits != ~uint64_t(0)) atomicExch(fill_ok, 0);
    if (reinterpret_cast<uintptr_t>(s) % 16 != 0) atomicExch(aligned, 0);
    double acc = 0.0;
    for (long long i = blockIdx.x * (long long)blockDim.x + t; i < n; i += (long long)blockDim.x * gridDim.x)
        acc += x[i];
    s[t] = acc;
    __syncthreads();
    for (unsigned active = blockDim.x; active > 1;) {
        const unsigned half = (active + 1) / 2;
        if (t < active - half) s[t] += s[t + half];
        __syncthreads();
        active = half;
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

class TreeReduction : public ::testing::TestWithParam<unsigned> {};

TEST_P(TreeReduction, BlockSumsMatchHost) {
    const unsigned threads = GetParam();
    const unsigned blocks = 5;
    const int n = 3 * static_cast<int>(threads * blocks) + 11;
    std::vector<double> hx(n);
    for (int i = 0; i < n; ++i) hx[i] = static_cast<double>((i * 37) % 101) - 50.0;  // integers: sums are exact
    DeviceBuffer<double> x(n), out(blocks);
    DeviceBuffer<int> fill_ok(1), aligned(1);
    x.upload(hx);
    fill_ok.upload({1});
    aligned.upload({1});
    velmora::launch_kernel(tree_sum_kernel, dim3(blocks), dim3(threads), threads * sizeof(double), nullptr, x.ptr, n,
                           out.ptr, fill_ok.ptr, aligned.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<double> expected(blocks, 0.0);
    for (int i = 0; i < n; ++i) expected[(i / threads) % blocks] += hx[i];
    EXPECT_EQ(out.host(), expected);
    EXPECT_EQ(fill_ok.host()[0], 1) << "dynamic shared memory was not refilled with 0xFF before a block";
    EXPECT_EQ(aligned.host()[0], 1);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TreeReduction, ::testing::Values(1u, 7u, 32u, 65u, 256u));

// ---------------------------------------------------------------------------
// Warp shuffles

// Block-wide sum in the usual form: shuffle down 16..1 in each warp, one
// shared slot per warp, warp 0 reduces the slots.
__global__ void warp_sum_kernel(const double* x, int n, double* out) {
    __shared__ double slots[32];
    const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    double s = 0.0;
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) s = fma(x[i], x[i], s);
    for (int offset = 16; offset > 0; offset /= 2) s += __shfl_down_sync(0xffffffffu, s, offset);
    if (lane == 0) slots[warp] = s;
    __syncthreads();
    if (threadIdx.x < 32) {
        s = lane < (blockDim.x + 31) / 32 ? slots[lane] : 0.0;
        for (int offset = 16; offset > 0; offset /= 2) s += __shfl_down_sync(0xffffffffu, s, offset);
        if (lane == 0) out[blockIdx.x] = s;
    }
}

TEST(WarpShuffle, BlockReductionOfSquares) {
    const unsigned blocks = 4, threads = 256;
    const int n = 70000;  // several elements per thread
    std::vector<double> hx(n);
    for (int i = 0; i < n; ++i) hx[i] = static_cast<double>(i % 23) - 11.0;
    DeviceBuffer<double> x(n), out(blocks);
    x.upload(hx);
    velmora::launch_kernel(warp_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, x.ptr, n, out.ptr);
    std::vector<double> expected(blocks, 0.0);
    for (int i = 0; i < n; ++i) expected[(i / threads) % blocks] += hx[i] * hx[i];
    EXPECT_EQ(out.host(), expected);
}

enum class Op { Down, Up, Xor, Index };

template <Op op>
__global__ void shuffle_kernel(int operand, int width, unsigned exit_below, int* out) {
    const unsigned t = threadIdx.x;
    if (t % 32 < exit_below) return;
    const int v = static_cast<int>(100 * (t / 32) + t % 32 + 1);
    int r = 0;
    if constexpr (op == Op::Down) r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(operand), width);
    if constexpr (op == Op::Up) r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(operand), width);
    if constexpr (op == Op::Xor) r = __shfl_xor_sync(0xffffffffu, v, operand, width);
    if constexpr (op == Op::Index) r = __shfl_sync(0xffffffffu, v, operand, width);
    out[t] = r;
}

struct ShuffleCase {
    Op op;
    int operand, width;
    unsigned threads, exit_below;
};

std::string shuffle_name(const ::testing::TestParamInfo<ShuffleCase>& info) {
    const ShuffleCase& c = info.param;
    static const char* const ops[] = {"down", "up", "xor", "index"};
    return std::string(ops[static_cast<int>(c.op)]) + std::to_string(c.operand) + "_width" + std::to_string(c.width) +
           "_threads" + std::to_string(c.threads) + "_exitbelow" + std::to_string(c.exit_below);
}

class ShuffleRules : public ::testing::TestWithParam<ShuffleCase> {};

// Expected values by the rules: a lane reads src; when src lies outside the
// caller's width segment, does not exist or has exited, it keeps its own value.
TEST_P(ShuffleRules, SourceLaneOrOwnValue) {
    const ShuffleCase c = GetParam();
    DeviceBuffer<int> out(c.threads);
    switch (c.op) {
        case Op::Down:
            velmora::launch_kernel(shuffle_kernel<Op::Down>, dim3(1), dim3(c.threads), 0, nullptr, c.operand, c.width,
                                   c.exit_below, out.ptr);
            break;
        case Op::Up:
            velmora::launch_kernel(shuffle_kernel<Op::Up>, dim3(1), dim3(c.threads), 0, nullptr, c.operand, c.width,
                                   c.exit_below, out.ptr);
            break;
        case Op::Xor:
            velmora::launch_kernel(shuffle_kernel<Op::Xor>, dim3(1), dim3(c.threads), 0, nullptr, c.operand, c.width,
                                   c.exit_below, out.ptr);
            break;
        case Op::Index:
            velmora::launch_kernel(shuffle_kernel<Op::Index>, dim3(1), dim3(c.threads), 0, nullptr, c.operand, c.width,
                                   c.exit_below, out.ptr);
            break;
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> h = out.host();
    for (unsigned t = 0; t < c.threads; ++t) {
        const unsigned lane = t % 32, warp = t / 32;
        if (lane < c.exit_below) {
            EXPECT_EQ(h[t], 0) << "exited thread " << t;
            continue;
        }
        const int seg = static_cast<int>(lane) / c.width * c.width;
        int src = static_cast<int>(lane);
        switch (c.op) {
            case Op::Down:
                src = static_cast<int>(lane) + c.operand;
                break;
            case Op::Up:
                src = static_cast<int>(lane) - c.operand;
                break;
            case Op::Xor:
                src = static_cast<int>(lane) ^ c.operand;
                break;
            case Op::Index:
                src = seg + c.operand % c.width;
                break;
        }
        // Xor may reach into earlier segments, never into later ones.
        const bool in_segment = (c.op == Op::Xor ? src >= 0 : src >= seg) && src < seg + c.width;
        const bool exists = warp * 32 + static_cast<unsigned>(src) < c.threads;
        const bool live = static_cast<unsigned>(src) >= c.exit_below;
        const int own = static_cast<int>(100 * warp + lane + 1);
        const int expected = in_segment && exists && live ? static_cast<int>(100 * warp + src + 1) : own;
        EXPECT_EQ(h[t], expected) << "thread " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShuffleRules,
    ::testing::Values(ShuffleCase{Op::Down, 16, 32, 64, 0},  // upper half keeps its own value
                      ShuffleCase{Op::Down, 1, 32, 32, 0},   // lane 31 keeps its own value
                      ShuffleCase{Op::Down, 1, 8, 32, 0},    // the last lane of each 8-lane segment
                      ShuffleCase{Op::Down, 4, 32, 20, 0},   // partial warp: lanes 16..19 read nothing
                      ShuffleCase{Op::Down, 8, 32, 64, 10},  // exited low lanes do not stop the rest
                      ShuffleCase{Op::Up, 8, 32, 32, 10},    // sources 2..9 exited
                      ShuffleCase{Op::Up, 3, 16, 48, 0}, ShuffleCase{Op::Xor, 5, 32, 32, 0},
                      ShuffleCase{Op::Xor, 8, 8, 40, 0},  // earlier segment readable, later one not
                      ShuffleCase{Op::Index, 3, 32, 45, 0}, ShuffleCase{Op::Index, 35, 16, 32, 0}),
    shuffle_name);

// ---------------------------------------------------------------------------
// Static shared storage and atomics

// Thread 0 of each block sets a shared tag and zeroes a shared counter; every
// thread checks the tag after the barrier and counts itself in shared memory;
// thread 0 publishes the count. Also global atomics of both kinds.
__global__ void shared_and_atomics_kernel(int* block_counts, int* tag_mismatch, int* global_count, double* global_sum,
                                          unsigned long long* global_ull, int* old_seen) {
    __shared__ unsigned tag;
    __shared__ int count;
    __shared__ double dsum;
    if (threadIdx.x == 0) {
        tag = blockIdx.x * 7919u + 13u;
        count = 0;
        dsum = 0.0;
    }
    __syncthreads();
    if (tag != blockIdx.x * 7919u + 13u) atomicAdd(tag_mismatch, 1);
    atomicAdd(&count, 1);
    atomicAdd(&dsum, 0.25);
    const int old = atomicAdd(global_count, 1);
    old_seen[old] += 1;  // each old value is handed out once
    atomicAdd(global_sum, 0.5);
    atomicAdd(global_ull, 3ull);
    __syncthreads();
    if (threadIdx.x == 0) block_counts[blockIdx.x] = count + static_cast<int>(dsum * 4.0) * 1000;
}

TEST(SharedMemory, StaticStorageIsPerBlockAndAtomicsAreExact) {
    const unsigned blocks = 6, threads = 130;
    DeviceBuffer<int> counts(blocks), mismatch(1), gcount(1), old_seen(blocks * threads);
    DeviceBuffer<double> gsum(1);
    DeviceBuffer<unsigned long long> gull(1);
    velmora::launch_kernel(shared_and_atomics_kernel, dim3(blocks), dim3(threads), 0, nullptr, counts.ptr, mismatch.ptr,
                           gcount.ptr, gsum.ptr, gull.ptr, old_seen.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counts.host(), std::vector<int>(blocks, static_cast<int>(threads + threads * 1000)));
    EXPECT_EQ(mismatch.host()[0], 0);
    EXPECT_EQ(gcount.host()[0], static_cast<int>(blocks * threads));
    EXPECT_EQ(gsum.host()[0], 0.5 * blocks * threads);
    EXPECT_EQ(gull.host()[0], 3ull * blocks * threads);
    EXPECT_EQ(old_seen.host(), std::vector<int>(blocks * threads, 1));
}

TEST(Atomics, ReturnOldValuesAndCombine) {
    int i = 5;
    EXPECT_EQ(atomicMax(&i, 3), 5);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(atomicMax(&i, 9), 5);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(atomicMin(&i, -2), 9);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(atomicExch(&i, 40), -2);
    EXPECT_EQ(atomicCAS(&i, 41, 7), 40);  // no match: unchanged
    EXPECT_EQ(i, 40);
    EXPECT_EQ(atomicCAS(&i, 40, 7), 40);
    EXPECT_EQ(i, 7);
    unsigned u = 0xfffffffeu;
    EXPECT_EQ(atomicAdd(&u, 3u), 0xfffffffeu);
    EXPECT_EQ(u, 1u);  // wraps like the device
    float f = 1.5f;
    EXPECT_EQ(atomicAdd(&f, 2.25f), 1.5f);
    EXPECT_EQ(f, 3.75f);
}

// Many atomic additions per thread, so that two host threads running it at
// once spend most of their time in the same read-modify-writes.
__global__ void hammer_kernel(int* count, double* sum, unsigned long long* ull, int reps) {
    for (int r = 0; r < reps; ++r) {
        atomicAdd(count, 1);
        atomicAdd(sum, 0.25);
        atomicAdd(ull, 5ull);
    }
}

// Two host threads launch at the same time into the same global counters and
// use the same static shared variables, each on its own per-thread stream
// which it synchronises itself, so both run grids at once; each block also
// checks that its shared tag was not disturbed by the other thread's blocks.
TEST(Concurrency, TwoHostThreadsLaunchIntoTheSameCounters) {
    const unsigned blocks = 40, threads = 200, launches = 6;
    const int reps = 64;
    DeviceBuffer<int> mismatch(1), gcount(1), hcount(1), counts_a(blocks), counts_b(blocks);
    DeviceBuffer<int> old_seen(2 * launches * blocks * threads);
    DeviceBuffer<double> gsum(1), hsum(1);
    DeviceBuffer<unsigned long long> gull(1), hull(1);
    std::latch start(2);
    auto worker = [&](int* counts) {
        start.arrive_and_wait();
        for (unsigned l = 0; l < launches; ++l) {
            velmora::launch_kernel(shared_and_atomics_kernel, dim3(blocks), dim3(threads), 0, cudaStreamPerThread,
                                   counts, mismatch.ptr, gcount.ptr, gsum.ptr, gull.ptr, old_seen.ptr);
            velmora::launch_kernel(hammer_kernel, dim3(blocks), dim3(threads), 0, cudaStreamPerThread, hcount.ptr,
                                   hsum.ptr, hull.ptr, reps);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
        }
    };
    std::thread a(worker, counts_a.ptr), b(worker, counts_b.ptr);
    a.join();
    b.join();
    const unsigned total = 2 * launches * blocks * threads;
    EXPECT_EQ(gcount.host()[0], static_cast<int>(total));
    EXPECT_EQ(gsum.host()[0], 0.5 * total);
    EXPECT_EQ(gull.host()[0], 3ull * total);
    EXPECT_EQ(hcount.host()[0], static_cast<int>(total * reps));
    EXPECT_EQ(hsum.host()[0], 0.25 * total * reps);  // multiples of 1/4 far below 2^50: exact in any order
    EXPECT_EQ(hull.host()[0], 5ull * total * reps);
    EXPECT_EQ(mismatch.host()[0], 0);
    EXPECT_EQ(counts_a.host(), std::vector<int>(blocks, static_cast<int>(threads * 1001)));
    EXPECT_EQ(counts_b.host(), std::vector<int>(blocks, static_cast<int>(threads * 1001)));
    // old_seen[k] += 1 is a plain add; with distinct k from the atomic it never races.
    EXPECT_EQ(old_seen.host(), std::vector<int>(total, 1));
}

// ---------------------------------------------------------------------------
// Launch errors

__global__ void count_kernel(int* counter) { atomicAdd(counter, 1); }

class InvalidLaunch : public ::testing::TestWithParam<Shape> {};

TEST_P(InvalidLaunch, DoesNotRunAndRecordsInvalidConfiguration) {
    const Shape s = GetParam();
    DeviceBuffer<int> counter(1);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    raw_launch(count_kernel, s.grid, s.block, 0, nullptr, counter.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
    EXPECT_EQ(counter.host()[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, InvalidLaunch,
                         ::testing::Values(Shape{dim3(0), dim3(256)}, Shape{dim3(4, 0), dim3(32)},
                                           Shape{dim3(4, 1, 0), dim3(32)}, Shape{dim3(1), dim3(0)},
                                           Shape{dim3(1), dim3(1025)}, Shape{dim3(1), dim3(32, 33)},
                                           Shape{dim3(1), dim3(1, 1, 65)}, Shape{dim3(1, 65536), dim3(32)}),
                         shape_name);

TEST(Launch, LargestBlockRunsEveryThread) {
    DeviceBuffer<int> counter(1);
    velmora::launch_kernel(count_kernel, dim3(2, 1, 2), dim3(16, 8, 8), 0, nullptr, counter.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter.host()[0], 4 * 1024);
}

TEST(Launch, StreamHandles) {
    DeviceBuffer<int> counter(1);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    velmora::launch_kernel(count_kernel, dim3(3), dim3(10), 0, s, counter.ptr);
    velmora::launch_kernel(count_kernel, dim3(1), dim3(5), 0, cudaStreamPerThread, counter.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter.host()[0], 35);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    raw_launch(count_kernel, dim3(3), dim3(10), 0, s, counter.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(counter.host()[0], 35);
}

// The checked launch reports a failed launch where it is written, by an
// exception, before anything reads what the grid would have written.
void checked_launch_of_an_empty_grid(int* counter) {
    velmora::launch_kernel(count_kernel, dim3(0), dim3(32), 0, nullptr, counter);  // CHECKED-LAUNCH-LINE
}

TEST(LaunchErrors, ACheckedLaunchThatFailsThrowsNamingItsLine) {
    int line = 0;
    {
        std::ifstream source(__FILE__);
        std::string text;
        for (int k = 1; std::getline(source, text); ++k)
            if (text.find(std::string("// CHECKED-") + "LAUNCH-LINE") != std::string::npos) line = k;
    }
    ASSERT_GT(line, 0);
    DeviceBuffer<int> counter(1);
    ASSERT_EQ(cudaMemset(counter.ptr, 0, sizeof(int)), cudaSuccess);
    try {
        checked_launch_of_an_empty_grid(counter.ptr);
        FAIL() << "the launch of an empty grid returned";
    } catch (const velmora::CudaError& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA Error at tests/cpp/emulator/test_emulator.cpp:" + std::to_string(line) +
                                             ": invalid configuration argument");
        EXPECT_FALSE(e.sticky());
    }
    // The error was taken by the check: the next launch is clean, and runs.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    velmora::launch_kernel(count_kernel, dim3(2), dim3(4), 0, nullptr, counter.ptr);
    EXPECT_EQ(counter.host()[0], 8);
}

// ---------------------------------------------------------------------------
// Failures that end the process

// Lane 0 waits at the block barrier while lanes 1..31 wait for it at a shuffle.
__global__ void mismatched_sync_kernel(double* out) {
    double v = threadIdx.x;
    if (threadIdx.x == 0) {
        __syncthreads();
    } else {
        v = __shfl_down_sync(0xffffffffu, v, 1);
    }
    out[threadIdx.x] = v;
}

TEST(EmulatorDeathTest, DeadlockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<double> out(64);
    EXPECT_DEATH(
        {
            velmora::launch_kernel(mismatched_sync_kernel, dim3(1), dim3(64), 0, nullptr, out.ptr);
            cudaDeviceSynchronize();
        },
        "deadlock in block \\(0,0,0\\) of .*mismatched_sync_kernel");
}

__device__ int deep_recursion(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : deep_recursion(depth - 1) + frame[0];
}

// Thread 0 needs about 100 KiB of stack, more than a fiber has but less than
// two: without a guard page it would run into a neighbouring stack silently.
__global__ void stack_overflow_kernel(int* out) {
    if (threadIdx.x == 0) out[0] = deep_recursion(100);
}

TEST(EmulatorDeathTest, StackOverflowFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> out(2);
#if defined(VELMORA_ASAN_RUNTIME)
    // AddressSanitizer's handler takes the fault on the guard page: it
    // reports a stack overflow and exits with status 1.
    const auto faulted = ::testing::ExitedWithCode(1);
    const char* const report = "AddressSanitizer: stack-overflow";
#else
    const auto faulted = ::testing::KilledBySignal(SIGSEGV);
    const char* const report = "";
#endif
    EXPECT_EXIT(
        {
            velmora::launch_kernel(stack_overflow_kernel, dim3(1), dim3(2), 0, nullptr, out.ptr);
            cudaDeviceSynchronize();
        },
        faulted, report);
}

// ---------------------------------------------------------------------------
// Speed: 256 blocks of 256 threads, a tree reduction in dynamic shared memory
// (one barrier after the store, eight in the tree). Prints the time per launch.

__global__ void pow2_tree_sum_kernel(const double* x, int n, double* out) {
    double* s = velmora::dynamic_shared_memory<double>();
    const unsigned t = threadIdx.x;
    const int i = blockIdx.x * blockDim.x + t;
    s[t] = i < n ? x[i] : 0.0;
    __syncthreads();
    for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
        if (t < h) s[t] += s[t + h];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

TEST(Speed, TreeReduction256x256) {
    const unsigned blocks = 256, threads = 256;
    const int n = blocks * threads;
    std::vector<double> hx(n);
    for (int i = 0; i < n; ++i) hx[i] = static_cast<double>(i % 1000);
    DeviceBuffer<double> x(n), out(blocks);
    x.upload(hx);
    std::vector<double> times;
    for (int rep = 0; rep < 7; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        velmora::launch_kernel(pow2_tree_sum_kernel, dim3(blocks), dim3(threads), threads * sizeof(double), nullptr,
                               x.ptr, n, out.ptr);
        ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::vector<double> expected(blocks, 0.0);
    for (int i = 0; i < n; ++i) expected[i / threads] += hx[i];
    EXPECT_EQ(out.host(), expected);
    std::sort(times.begin(), times.end());
    const double switches = double(blocks) * threads * 9;  // one per thread per barrier
    std::printf(
        "[ timing   ] 256 blocks x 256 threads, 9 barriers: min %.2f ms, median %.2f ms per launch "
        "(%.1f ns per thread per barrier)\n",
        times.front(), times[times.size() / 2], times.front() * 1e6 / switches);
    RecordProperty("launch_ms_min", std::to_string(times.front()));
}

}  // namespace
