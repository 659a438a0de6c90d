// The memory-transaction model of the emulated target.
//
// On a GPU the loads and stores of the 32 threads of a warp at one
// instruction are served together, in 32-byte sectors: a warp that reads 32
// consecutive doubles moves 8 sectors (256 bytes, all used), one that reads
// 32 doubles a row apart moves 32 sectors for the same 256 bytes. The model
// groups the global accesses of each warp by instruction (its address in the
// kernel code) and by how many times each thread has executed that
// instruction (so the k-th trip of a loop of every lane forms one request),
// and counts, per request, the distinct sectors touched against the distinct
// bytes used. Per kernel it adds up requests, sectors and bytes over its
// launches.
//
// What it is: a count of the sector transactions the warps ask of the memory
// system, made from the kernel code as the emulator runs it (plain loads and
// stores of device memory and mapped page-locked memory; atomics are not
// counted). What it is not: a measurement. There are no caches in it (a
// sector asked for twice counts twice, where L1 or L2 may serve the second
// time), and the code is g++'s, not nvcc's (which may merge or widen
// accesses).
#include "platform/emulator/traffic.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/emulator/emulator.h"
#include "platform/runtime_internal.h"

namespace velmora::emu {

namespace detail {

std::atomic<bool> g_traffic_on{[] {
    const char* v = std::getenv("VELMORA_EMU_TRAFFIC");
    return v != nullptr && v[0] == '1' && v[1] == '\0';
}()};

namespace {

constexpr unsigned kSectorShift = 5;  // 32-byte sectors
constexpr unsigned kWarpSize = 32;

struct RequestKey {
    uint64_t warp;  // the warp's index in its block
    uintptr_t pc;
    uint32_t trip;  // how many times each of its threads had run pc before
    bool operator==(const RequestKey& o) const { return warp == o.warp && pc == o.pc && trip == o.trip; }
};

struct RequestKeyHash {
    size_t operator()(const RequestKey& k) const {
        return static_cast<size_t>(mix64(k.warp ^ mix64(k.pc ^ (uint64_t(k.trip) << 40))));
    }
};

struct ThreadPc {
    uint64_t thread;
    uintptr_t pc;
    bool operator==(const ThreadPc& o) const { return thread == o.thread && pc == o.pc; }
};

struct ThreadPcHash {
    size_t operator()(const ThreadPc& k) const { return static_cast<size_t>(mix64(k.thread ^ mix64(k.pc))); }
};

struct Access {
    uintptr_t address;
    uint32_t size;
};

struct Totals {
    uint64_t launches = 0, requests = 0, sectors = 0, bytes_used = 0;
};

// Per OS thread: the block running on it and the totals of its grid.
struct ThreadTraffic {
    std::unordered_map<ThreadPc, uint32_t, ThreadPcHash> trips;
    std::unordered_map<RequestKey, std::vector<Access>, RequestKeyHash> requests;
    Totals grid;
    uintptr_t cached_begin = 0, cached_end = 0;  // the last global block found
};

thread_local ThreadTraffic t_traffic;

struct Report {
    std::mutex mutex;
    std::map<std::string, Totals> kernels;
};

Report& report() {
    static Report* r = new Report;
    return *r;
}

}  // namespace

void traffic_access(const void* pc, const void* address, size_t size) {
    const CurrentState& cur = t_current;
    if (cur.thread == nullptr) return;  // host code of the instrumented sources
    ThreadTraffic& t = t_traffic;
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (a < t.cached_begin || a >= t.cached_end) {
        uintptr_t begin = 0, end = 0;
        if (!velmora::host_runtime::detail::global_block(address, &begin, &end)) return;
        t.cached_begin = begin;
        t.cached_end = end;
    }
    const uint3 i = cur.thread->thread_idx;
    const uint3 d = cur.block.block_dim;
    const uint64_t linear = i.x + uint64_t(d.x) * (i.y + uint64_t(d.y) * i.z);
    const uintptr_t where = reinterpret_cast<uintptr_t>(pc);
    const uint32_t trip = t.trips[ThreadPc{linear, where}]++;
    t.requests[RequestKey{linear / kWarpSize, where, trip}].push_back(Access{a, static_cast<uint32_t>(size)});
}

void traffic_block_done() {
    ThreadTraffic& t = t_traffic;
    std::vector<uintptr_t> sectors;
    for (auto& [key, accesses] : t.requests) {
        std::sort(accesses.begin(), accesses.end(),
                  [](const Access& x, const Access& y) { return x.address < y.address; });
        uint64_t used = 0;
        uintptr_t covered = 0;  // bytes below this address are counted
        sectors.clear();
        for (const Access& x : accesses) {
            const uintptr_t lo = std::max(x.address, covered), hi = x.address + x.size;
            if (hi > lo) used += hi - lo;
            covered = std::max(covered, hi);
            for (uintptr_t s = x.address >> kSectorShift; s <= (hi - 1) >> kSectorShift; ++s) sectors.push_back(s);
        }
        std::sort(sectors.begin(), sectors.end());
        const uint64_t distinct = static_cast<uint64_t>(std::unique(sectors.begin(), sectors.end()) - sectors.begin());
        ++t.grid.requests;
        t.grid.sectors += distinct;
        t.grid.bytes_used += used;
    }
    t.requests.clear();
    t.trips.clear();
}

void traffic_grid_done(const std::string& kernel) {
    ThreadTraffic& t = t_traffic;
    traffic_block_done();
    Report& r = report();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        Totals& k = r.kernels[kernel];
        ++k.launches;
        k.requests += t.grid.requests;
        k.sectors += t.grid.sectors;
        k.bytes_used += t.grid.bytes_used;
    }
    t.grid = Totals{};
    t.cached_begin = t.cached_end = 0;
}

}  // namespace detail

bool set_traffic_model(bool on) { return detail::g_traffic_on.exchange(on); }

std::vector<KernelTraffic> traffic_report() {
    detail::Report& r = detail::report();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<KernelTraffic> out;
    for (const auto& [name, k] : r.kernels) out.push_back(KernelTraffic{name, k.launches, k.requests, k.sectors, k.bytes_used});
    return out;
}

void reset_traffic() {
    detail::Report& r = detail::report();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.kernels.clear();
}

}  // namespace velmora::emu
