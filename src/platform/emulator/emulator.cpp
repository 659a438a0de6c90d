// Emulator of the CUDA execution model: launch, fibers, barriers, shuffles,
// schedules and the shared-memory race check.
//
// Launch. launch_erased() checks the shape and the dynamic shared memory
// limit at once (as a GPU does when the launch is issued) and queues the grid
// on its stream; the grid runs on whichever OS thread runs that queue, with
// the schedule and race-check setting in force when it was issued.
//
// Scheduling. The fibers of a block switch to each other directly through a
// FIFO run queue (no scheduler context in between). A fiber that has to wait
// puts nothing back and jumps to the head of the queue. The fiber whose
// arrival completes a barrier or warp rendezvous queues every fiber it
// releases, itself included, in the schedule's order (index order, reverse,
// or a seeded shuffle), then jumps to the head of the queue. So in every
// interval between barriers the threads of a block start in the schedule's
// order, and each runs until it next waits. When the last fiber of a block
// exits it jumps back to the launching context, which starts the next block
// (blocks also come in the schedule's order). When a fiber must wait and the
// queue is empty while some fibers have not exited, nothing can ever run
// again: that is a deadlock.
//
// Warp rendezvous. Every lane deposits its value and the lane it reads from;
// the fiber completing the rendezvous computes all results before anyone
// runs, so a lane that races ahead to the next shuffle cannot overwrite a
// value that a slower lane has still to read.
//
// Race check. The kernel sources are compiled with memory-access
// instrumentation (race_check.cpp receives it) and every access of a fiber
// to the block's shared memory lands in record_access(). Shared memory is the
// dynamic shared buffer and the OS thread's block of thread-local storage of
// this module, where static __shared__ variables live (minus the emulator's
// own t_current, which the index variables read). A race-checked grid
// publishes those ranges, with the range of its fiber stacks, in a slot of
// g_shared_ranges, so that the instrumentation filters accesses without a
// TLS lookup (race_check.h). A shadow cell per byte keeps, for the current
// barrier interval, the thread that last wrote it and up to two threads that
// read it; an access that conflicts with one by another thread in the same
// interval is a race. Barriers start a new interval for the block;
// __syncwarp orders the accesses of the lanes of its warp.
//
// Resources. Executors (fiber records, guarded stacks, the dynamic shared
// buffer, shadow cells) are pooled process-wide and handed to one grid at a
// time, so stacks are reused across blocks, grids and OS threads; they live
// until the process ends.

// Standard headers first: emulator.h defines __noinline__, which some of
// them use as an attribute name.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "platform/emulator/emulator.h"
#include "platform/emulator/race_check.h"
#include "platform/emulator/traffic.h"
#include "platform/emulator/symbols.h"

namespace velmora::emu::detail {
__thread CurrentState t_current = {};
SharedRanges g_shared_ranges[kRangeSlots];
std::atomic<int> g_slots_in_use{0};
std::atomic<int> g_race_checked_grids{0};
std::atomic<int> g_unslotted_grids{0};
}  // namespace velmora::emu::detail

namespace {

namespace ctx = boost::context::detail;
using velmora::emu::Schedule;
using velmora::emu::ScheduleKind;
using velmora::emu::detail::BlockView;
using velmora::emu::detail::CurrentState;
using velmora::emu::detail::mix64;
using velmora::emu::detail::ShuffleOp;
using velmora::emu::detail::t_current;
using velmora::emu::detail::g_traffic_on;
using velmora::emu::detail::traffic_block_done;
using velmora::emu::detail::traffic_grid_done;
using velmora::emu::detail::ThreadView;

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kWarpLanes = 32;
constexpr unsigned kMaxWarps = kMaxThreadsPerBlock / kWarpLanes;
constexpr size_t kStackBytes = 64 * 1024;
constexpr size_t kSharedAlignment = 64;  // at least the 16 bytes device code may assume
constexpr uint64_t kShuffledBlockTable = 1u << 16;

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "velmora emulator: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Settings: schedule and race check, from the environment, changeable by tests.

struct Settings {
    std::mutex mutex;
    Schedule schedule;
    bool race_check = true;
    std::vector<std::string> failing_kernels;  // VELMORA_EMU_FAIL
    cudaError_t failure = cudaErrorNoKernelImageForDevice;
    std::atomic<bool> any_failing{false};  // read on every launch without the mutex
};

// VELMORA_EMU_FAIL: kernel names, separated by commas.
std::vector<std::string> read_failing_kernels(const char* text) {
    std::vector<std::string> names;
    if (text == nullptr) return names;
    std::string rest = text;
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t comma = rest.find(',', start);
        const size_t end = comma == std::string::npos ? rest.size() : comma;
        if (end > start) names.push_back(rest.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

bool read_schedule(const char* text, Schedule* out) {
    Schedule s;
    if (text == nullptr || *text == '\0' || std::strcmp(text, "forward") == 0) {
        *out = s;
        return true;
    }
    if (std::strcmp(text, "reverse") == 0) {
        s.kind = ScheduleKind::Reverse;
        *out = s;
        return true;
    }
    if (std::strncmp(text, "shuffle", 7) != 0) return false;
    s.kind = ScheduleKind::Shuffle;
    if (text[7] == ':') {
        if (text[8] < '0' || text[8] > '9') return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long seed = std::strtoull(text + 8, &end, 10);
        if (errno != 0 || *end != '\0') return false;
        s.seed = seed;
    } else if (text[7] != '\0') {
        return false;
    }
    *out = s;
    return true;
}

bool parse_switch(const char* text) {
    if (text == nullptr || *text == '\0' || std::strcmp(text, "1") == 0 || std::strcmp(text, "on") == 0) return true;
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "off") == 0) return false;
    fatal("VELMORA_EMU_RACECHECK must be 1 (on, the default) or 0 (off)");
}

// Never destroyed: other threads may launch while the process exits.
Settings& settings() {
    static Settings* s = [] {
        auto* made = new Settings;
        if (!read_schedule(std::getenv("VELMORA_EMU_SCHEDULE"), &made->schedule))
            fatal("VELMORA_EMU_SCHEDULE must be forward, reverse, shuffle or shuffle:<seed> (a decimal number)");
        made->race_check = parse_switch(std::getenv("VELMORA_EMU_RACECHECK"));
        made->failing_kernels = read_failing_kernels(std::getenv("VELMORA_EMU_FAIL"));
        made->any_failing = !made->failing_kernels.empty();
        return made;
    }();
    return *s;
}

// ---------------------------------------------------------------------------
// Executor

enum class State : unsigned char { Ready, AtBarrier, AtWarp, Exited };
enum class WarpKind : unsigned char { Shuffle, SyncWarp };

struct Fiber : ThreadView {
    ctx::fcontext_t context = nullptr;
    State state = State::Ready;
    unsigned char src_lane = 0;  // lane read by the pending shuffle
    unsigned warp = 0;
    unsigned index = 0;   // linear thread index in the block
    uint64_t value = 0;   // deposited by the pending shuffle
    uint64_t result = 0;  // delivered when the rendezvous completes
    // The stack it runs on, and AddressSanitizer's fake stack saved while it
    // is switched out (see switch_to).
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* fake_stack = nullptr;
};

// AddressSanitizer must be told of every switch between stacks: with the
// bounds of the running stack it unpoisons what a no-return call (a throw, a
// fiber's exit) leaves of the stack, and it keeps use-after-return's fake
// frames per stack. A fiber that has exited saves no fake stack, which frees
// its fake frames. The launching context's stack is known only from what the
// runtime reports on the first switch away from it.
inline void sanitizer_switch_begin(Fiber* from, const Fiber* to) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(from->state == State::Exited ? nullptr : &from->fake_stack, to->stack_bottom,
                                   to->stack_size);
#else
    (void)from, (void)to;
#endif
}

// On the stack switched to: `self` runs again (or for the first time), and
// `previous` is the fiber that switched to it.
inline void sanitizer_switch_end(Fiber* self, Fiber* previous) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(self->fake_stack, &previous->stack_bottom, &previous->stack_size);
#else
    (void)self, (void)previous;
#endif
}

struct Warp {
    uint32_t live = 0;     // lanes that exist and have not exited
    uint32_t arrived = 0;  // lanes waiting in the pending rendezvous
    uint32_t mask = 0;     // union of the masks they named
    WarpKind kind = WarpKind::Shuffle;
};

// The fiber stacks of an executor: one reserved range of address space with
// a slot per thread of the largest block, each a stack with an inaccessible
// guard page below it, so that an overflowing kernel faults instead of
// writing into the neighbouring stack. Slots are made accessible when first
// used. One range, so that the race check can tell from a stack address
// whether the running code is one of this executor's fibers.
class StackRange {
public:
    // Makes the first `count` stacks usable.
    void prepare(unsigned count) {
        if (base_ == nullptr) reserve();
        while (ready_ < count) {
            char* slot = base_ + ready_ * slot_bytes_;
            if (mprotect(slot + page_, kStackBytes, PROT_READ | PROT_WRITE) != 0) fatal("cannot map a fiber stack");
            ++ready_;
        }
    }
    void* top(unsigned k) const { return base_ + (k + 1) * slot_bytes_; }
    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(base_); }
    size_t size() const { return kMaxThreadsPerBlock * slot_bytes_; }

private:
    void reserve() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        slot_bytes_ = page_ + kStackBytes;
        void* p = mmap(nullptr, size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) fatal("cannot reserve fiber stacks");
        base_ = static_cast<char*>(p);
    }

    char* base_ = nullptr;
    size_t page_ = 0, slot_bytes_ = 0;
    unsigned ready_ = 0;
};

// The calling OS thread's block of thread-local storage of this module:
// where its static __shared__ variables live.
struct TlsBlock {
    uintptr_t base = 0;
    size_t size = 0;
};

int find_tls_block(dl_phdr_info* info, size_t, void* data) {
    const uintptr_t code = reinterpret_cast<uintptr_t>(&velmora::emu::detail::block_barrier);
    bool mine = false;
    size_t tls_size = 0;
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[k];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && code >= start && code < start + ph.p_memsz) mine = true;
        if (ph.p_type == PT_TLS) tls_size = ph.p_memsz;
    }
    if (!mine) return 0;
    auto* block = static_cast<TlsBlock*>(data);
    block->base = reinterpret_cast<uintptr_t>(info->dlpi_tls_data);
    block->size = info->dlpi_tls_data != nullptr ? tls_size : 0;
    return 1;
}

const TlsBlock& thread_tls_block() {
    static thread_local TlsBlock block;
    static thread_local bool known = false;
    if (!known) {
        (void)t_current.thread;  // the block exists once this thread has touched it
        dl_iterate_phdr(find_tls_block, &block);
        known = true;
    }
    return block;
}

// Order of the blocks of a grid under a schedule: index order, reversed, or
// a seeded permutation (a shuffled table for up to 2^16 blocks, a random
// affine bijection modulo the block count beyond).
class BlockOrder {
public:
    BlockOrder(const Schedule& s, uint64_t total, uint64_t shape_hash) : kind_(s.kind), total_(total) {
        if (kind_ != ScheduleKind::Shuffle || total < 2) return;
        uint64_t state = mix64(s.seed ^ shape_hash);
        if (total <= kShuffledBlockTable) {
            table_.resize(total);
            std::iota(table_.begin(), table_.end(), uint64_t{0});
            for (uint64_t k = total; k > 1; --k) {
                state = mix64(state);
                std::swap(table_[k - 1], table_[state % k]);
            }
        } else {
            a_ = mix64(state) % total | 1;
            while (std::gcd(a_, total) != 1) a_ += 2;
            b_ = mix64(state + 1) % total;
        }
    }
    uint64_t at(uint64_t i) const {
        switch (kind_) {
            case ScheduleKind::Forward: return i;
            case ScheduleKind::Reverse: return total_ - 1 - i;
            case ScheduleKind::Shuffle:
                if (total_ < 2) return i;
                if (!table_.empty()) return table_[i];
                return static_cast<uint64_t>((static_cast<unsigned __int128>(a_) * i + b_) % total_);
        }
        return i;
    }

private:
    ScheduleKind kind_;
    uint64_t total_;
    std::vector<uint64_t> table_;
    uint64_t a_ = 1, b_ = 0;
};

// Shadow of one byte of shared memory for the race check, valid for the
// barrier interval `epoch`: the thread that last wrote it and two distinct
// threads that read it (enough to find a conflict with any later writer),
// each with its warp's __syncwarp count at the time.
struct Cell {
    static constexpr uint16_t kNone = 0xFFFF;
    uint32_t epoch = 0;
    uint16_t writer = kNone, reader0 = kNone, reader1 = kNone;
    uint16_t writer_sync = 0, reader0_sync = 0, reader1_sync = 0;
};

// Slots of g_shared_ranges: taken by a flag each; g_slots_in_use bounds the
// taken ones so that the filter looks at no more slots than it must.
std::atomic<bool> g_slot_taken[velmora::emu::detail::kRangeSlots];
std::mutex g_slot_mutex;  // serialises the updates of g_slots_in_use

int claim_range_slot() {
    using namespace velmora::emu::detail;
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    for (int k = 0; k < kRangeSlots; ++k) {
        if (g_slot_taken[k].load()) continue;
        g_slot_taken[k].store(true);
        if (g_slots_in_use.load() < k + 1) g_slots_in_use.store(k + 1);
        return k;
    }
    return -1;
}

void release_range_slot(int k) {
    using namespace velmora::emu::detail;
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    SharedRanges& ranges = g_shared_ranges[k];
    for (auto* field : {&ranges.dynamic_begin, &ranges.dynamic_end, &ranges.tls_begin, &ranges.tls_end,
                        &ranges.own_begin, &ranges.own_end, &ranges.stacks_begin, &ranges.stacks_size})
        field->store(0, std::memory_order_relaxed);
    ranges.owner.store(nullptr, std::memory_order_relaxed);
    g_slot_taken[k].store(false);
    int in_use = g_slots_in_use.load();
    while (in_use > 0 && !g_slot_taken[in_use - 1].load()) --in_use;
    g_slots_in_use.store(in_use);
}

struct Launch {
    velmora::emu::KernelId kernel;
    dim3 grid, block;
    size_t dynamic_shared_bytes;
    void (*invoke)(void*);
    void* body;
    Schedule schedule;
    bool race_check;
};

class Executor {
public:
    void run(const Launch& launch);

    void barrier(Fiber* self);
    uint64_t warp_rendezvous(Fiber* self, WarpKind kind, unsigned mask, uint64_t value, unsigned src_lane);
    void record_access(Fiber* self, uintptr_t address, size_t size, bool write);
    // The fiber running now on the executor's OS thread (read through the
    // executor: no TLS lookup).
    Fiber* running_fiber() const { return static_cast<Fiber*>(current_->thread); }

private:
    static void fiber_entry(ctx::transfer_t t);
    [[noreturn]] void exit_fiber(Fiber* self);
    void prepare_launch(const Launch& launch);
    void run_block();
    void switch_to(Fiber* from, Fiber* to);
    void wait(Fiber* self);
    void resume_next(Fiber* self);
    void push_in_schedule_order(unsigned count);
    void release_barrier();
    void release_warp(Warp& w);
    static bool warp_complete(const Warp& w) { return (w.mask & w.live & ~w.arrived) == 0; }
    void new_interval();
    void start_race_check();
    void finish_race_check();
    void check_cell(Cell& c, unsigned t, uint16_t sync_t, bool write, uintptr_t address);
    [[noreturn, gnu::cold, gnu::noinline]] void report_race(unsigned first, bool first_wrote, unsigned second, bool second_writes,
                                  uintptr_t address);
    [[noreturn]] void deadlock();
    std::string thread_name(unsigned t) const;
    std::string kernel_name() const;

    void push(Fiber* f) { queue_[queue_tail_++ & (kMaxThreadsPerBlock - 1)] = f; }
    Fiber* pop() { return queue_[queue_head_++ & (kMaxThreadsPerBlock - 1)]; }
    bool queue_empty() const { return queue_head_ == queue_tail_; }

    void (*invoke_)(void*) = nullptr;
    void* body_ = nullptr;
    velmora::emu::KernelId kernel_;
    CurrentState* current_ = nullptr;  // t_current of the running OS thread

    std::vector<Fiber> fibers_;
    StackRange stacks_;
    Fiber launcher_;  // the context of the running OS thread
    dim3 block_dim_;
    unsigned threads_ = 0;
    unsigned live_ = 0;

    Fiber* queue_[kMaxThreadsPerBlock] = {};
    unsigned queue_head_ = 0, queue_tail_ = 0;

    unsigned barrier_count_ = 0;
    Warp warps_[kMaxWarps];
    unsigned warp_count_ = 0;

    ScheduleKind order_ = ScheduleKind::Forward;
    uint64_t rng_ = 0;
    Fiber* released_[kMaxThreadsPerBlock] = {};  // scratch for push_in_schedule_order

    unsigned char* shared_ = nullptr;
    size_t shared_capacity_ = 0;
    size_t shared_bytes_ = 0;

    // Race check of the running grid.
    bool checking_ = false;
    int slot_ = -1;  // in g_shared_ranges, or -1
    uint32_t epoch_ = 0;
    uint16_t warp_syncs_[kMaxWarps] = {};
    uintptr_t dynamic_base_ = 0;
    size_t dynamic_size_ = 0;
    uintptr_t tls_base_ = 0;
    size_t tls_size_ = 0;
    uintptr_t own_base_ = 0;  // t_current, inside the TLS block but not shared memory
    std::vector<Cell> dynamic_shadow_;
    std::vector<Cell> tls_shadow_;
};

void Executor::fiber_entry(ctx::transfer_t t) {
    auto* previous = static_cast<Fiber*>(t.data);
    previous->context = t.fctx;
    CurrentState& current = t_current;
    auto* ex = static_cast<Executor*>(current.executor);
    auto* self = static_cast<Fiber*>(current.thread);
    sanitizer_switch_end(self, previous);
    try {
        ex->invoke_(ex->body_);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora emulator: kernel threw: %s\n", e.what());
        std::abort();
    } catch (...) {
        fatal("kernel threw an exception");
    }
    ex->exit_fiber(self);
}

void Executor::switch_to(Fiber* from, Fiber* to) {
    current_->thread = to;
    sanitizer_switch_begin(from, to);
    ctx::transfer_t t = ctx::jump_fcontext(to->context, from);
    // Resumed: whoever jumped here left its own context in the transfer.
    auto* previous = static_cast<Fiber*>(t.data);
    previous->context = t.fctx;
    sanitizer_switch_end(from, previous);
}

void Executor::wait(Fiber* self) {
    if (queue_empty()) deadlock();
    switch_to(self, pop());
}

// After a release that queued `self` too: run whoever comes first.
void Executor::resume_next(Fiber* self) {
    Fiber* next = pop();
    if (next != self) switch_to(self, next);
}

// Queues released_[0, count), given in index order, in the schedule's order.
void Executor::push_in_schedule_order(unsigned count) {
    switch (order_) {
        case ScheduleKind::Forward:
            for (unsigned k = 0; k < count; ++k) push(released_[k]);
            break;
        case ScheduleKind::Reverse:
            for (unsigned k = count; k-- > 0;) push(released_[k]);
            break;
        case ScheduleKind::Shuffle:
            for (unsigned k = count; k > 1; --k) {
                rng_ = mix64(rng_);
                std::swap(released_[k - 1], released_[rng_ % k]);
            }
            for (unsigned k = 0; k < count; ++k) push(released_[k]);
            break;
    }
}

void Executor::prepare_launch(const Launch& launch) {
    const dim3 block = launch.block;
    block_dim_ = block;
    threads_ = block.x * block.y * block.z;
    if (fibers_.size() < threads_) fibers_.resize(threads_);
    stacks_.prepare(threads_);
    for (unsigned k = 0; k < threads_; ++k) {
        Fiber& f = fibers_[k];
        f.thread_idx = uint3{k % block.x, (k / block.x) % block.y, k / (block.x * block.y)};
        f.lane = k % kWarpLanes;
        f.warp = k / kWarpLanes;
        f.index = k;
    }
    warp_count_ = (threads_ + kWarpLanes - 1) / kWarpLanes;

    shared_bytes_ = launch.dynamic_shared_bytes;
    if (shared_bytes_ > shared_capacity_) {
#if defined(__SANITIZE_ADDRESS__)
        if (shared_ != nullptr) ASAN_UNPOISON_MEMORY_REGION(shared_, shared_capacity_);
#endif
        std::free(shared_);
        size_t rounded = (shared_bytes_ + kSharedAlignment - 1) / kSharedAlignment * kSharedAlignment;
        shared_ = static_cast<unsigned char*>(std::aligned_alloc(kSharedAlignment, rounded));
        if (shared_ == nullptr) fatal("cannot allocate dynamic shared memory");
        shared_capacity_ = rounded;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The buffer keeps the size of the largest launch so far: only the bytes
    // this launch asked for are addressable.
    if (shared_ != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(shared_, shared_bytes_);
        ASAN_POISON_MEMORY_REGION(shared_ + shared_bytes_, shared_capacity_ - shared_bytes_);
    }
#endif
    current_->block.dynamic_shared = shared_bytes_ > 0 ? shared_ : nullptr;

    checking_ = launch.race_check;
    if (checking_) {
        dynamic_base_ = reinterpret_cast<uintptr_t>(shared_);
        dynamic_size_ = shared_bytes_;
        if (dynamic_shadow_.size() < dynamic_size_) dynamic_shadow_.resize(dynamic_size_);
        const TlsBlock& tls = thread_tls_block();
        tls_base_ = tls.base;
        tls_size_ = tls.size;
        if (tls_shadow_.size() < tls_size_) tls_shadow_.resize(tls_size_);
        own_base_ = reinterpret_cast<uintptr_t>(&t_current);
    }
}

// Publishes where the grid's shared memory lies, for the first filter of
// instrumented accesses (race_check.h), or counts the grid as unslotted.
void Executor::start_race_check() {
    using namespace velmora::emu::detail;
    constexpr auto r = std::memory_order_relaxed;
    slot_ = claim_range_slot();
    if (slot_ < 0) {
        g_unslotted_grids.fetch_add(1);
    } else {
        SharedRanges& ranges = g_shared_ranges[slot_];
        ranges.dynamic_begin.store(dynamic_base_, r);
        ranges.dynamic_end.store(dynamic_base_ + dynamic_size_, r);
        ranges.tls_begin.store(tls_base_, r);
        ranges.tls_end.store(tls_base_ + tls_size_, r);
        ranges.own_begin.store(own_base_, r);
        ranges.own_end.store(own_base_ + sizeof(CurrentState), r);
        ranges.stacks_begin.store(stacks_.begin(), r);
        ranges.stacks_size.store(stacks_.size(), r);
        ranges.owner.store(this, r);
    }
    g_race_checked_grids.fetch_add(1);
}

void Executor::finish_race_check() {
    using namespace velmora::emu::detail;
    g_race_checked_grids.fetch_sub(1);
    if (slot_ < 0) {
        g_unslotted_grids.fetch_sub(1);
    } else {
        release_range_slot(slot_);
        slot_ = -1;
    }
}

void Executor::run(const Launch& launch) {
    invoke_ = launch.invoke;
    body_ = launch.body;
    kernel_ = launch.kernel;
    current_ = &t_current;
    current_->executor = this;
    prepare_launch(launch);
    BlockView& view = current_->block;
    view.block_dim = launch.block;
    view.grid_dim = launch.grid;
    order_ = launch.schedule.kind;
    const dim3 g = launch.grid, b = launch.block;
    const uint64_t shape_hash = mix64((uint64_t(g.x) << 32) ^ (uint64_t(g.y) << 16) ^ g.z) ^
                                mix64((uint64_t(b.x) << 32) ^ (uint64_t(b.y) << 16) ^ b.z);
    const uint64_t total = uint64_t(g.x) * g.y * g.z;
    const BlockOrder blocks(launch.schedule, total, shape_hash);
    if (checking_) start_race_check();
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t k = blocks.at(i);
        view.block_idx = uint3{static_cast<unsigned>(k % g.x), static_cast<unsigned>(k / g.x % g.y),
                               static_cast<unsigned>(k / (uint64_t(g.x) * g.y))};
        rng_ = mix64(launch.schedule.seed ^ shape_hash ^ mix64(k));
        run_block();
        if (g_traffic_on.load(std::memory_order_relaxed)) traffic_block_done();
    }
    if (g_traffic_on.load(std::memory_order_relaxed)) traffic_grid_done(kernel_name());
    if (checking_) finish_race_check();
    *current_ = CurrentState{};
}

void Executor::new_interval() {
    if (!checking_) return;
    if (++epoch_ == 0) {  // wrapped: forget every old interval
        std::fill(dynamic_shadow_.begin(), dynamic_shadow_.end(), Cell{});
        std::fill(tls_shadow_.begin(), tls_shadow_.end(), Cell{});
        epoch_ = 1;
    }
}

void Executor::run_block() {
    if (shared_bytes_ > 0) std::memset(shared_, 0xFF, shared_bytes_);
    new_interval();
    std::fill(std::begin(warp_syncs_), std::end(warp_syncs_), uint16_t{0});
    queue_head_ = queue_tail_ = 0;
    for (unsigned k = 0; k < threads_; ++k) {
        Fiber& f = fibers_[k];
        f.context = ctx::make_fcontext(stacks_.top(k), kStackBytes, &fiber_entry);
        f.state = State::Ready;
        f.stack_bottom = static_cast<char*>(stacks_.top(k)) - kStackBytes;
        f.stack_size = kStackBytes;
        f.fake_stack = nullptr;
        released_[k] = &f;
    }
    push_in_schedule_order(threads_);
    for (unsigned w = 0; w < warp_count_; ++w) {
        unsigned lanes = std::min(kWarpLanes, threads_ - w * kWarpLanes);
        warps_[w] = Warp{};
        warps_[w].live = lanes == kWarpLanes ? ~0u : (1u << lanes) - 1;
    }
    live_ = threads_;
    barrier_count_ = 0;
    switch_to(&launcher_, pop());  // back here when the block's last fiber exits
}

void Executor::barrier(Fiber* self) {
    self->state = State::AtBarrier;
    ++barrier_count_;
    if (barrier_count_ == live_) {
        release_barrier();
        resume_next(self);
        return;
    }
    wait(self);
}

void Executor::release_barrier() {
    new_interval();
    unsigned count = 0;
    for (unsigned k = 0; k < threads_; ++k) {
        Fiber& f = fibers_[k];
        if (f.state != State::AtBarrier) continue;
        f.state = State::Ready;
        released_[count++] = &f;
    }
    barrier_count_ = 0;
    push_in_schedule_order(count);
}

uint64_t Executor::warp_rendezvous(Fiber* self, WarpKind kind, unsigned mask, uint64_t value, unsigned src_lane) {
    Warp& w = warps_[self->warp];
    const uint32_t bit = 1u << self->lane;
    if ((mask & bit) == 0) fatal("a warp synchronisation was called with a mask that omits the calling lane");
    if (w.arrived == 0) {
        w.kind = kind;
        w.mask = 0;
    } else if (w.kind != kind) {
        fatal("lanes of one warp meet at a shuffle and at __syncwarp at the same time");
    }
    w.mask |= mask;
    w.arrived |= bit;
    self->value = value;
    self->src_lane = static_cast<unsigned char>(src_lane);
    self->state = State::AtWarp;
    if (warp_complete(w)) {
        release_warp(w);
        resume_next(self);
    } else {
        wait(self);
    }
    return self->result;
}

// Completes the pending rendezvous of `w` and queues its lanes (the
// completing lane among them, unless it is exiting).
void Executor::release_warp(Warp& w) {
    const unsigned warp = static_cast<unsigned>(&w - warps_);
    Fiber* lanes = &fibers_[static_cast<size_t>(warp) * kWarpLanes];
    const uint32_t arrived = w.arrived;
    w.arrived = 0;
    w.mask = 0;
    if (w.kind == WarpKind::SyncWarp) ++warp_syncs_[warp];
    unsigned count = 0;
    for (uint32_t rest = arrived; rest != 0; rest &= rest - 1) {
        Fiber* f = &lanes[__builtin_ctz(rest)];
        const unsigned src = f->src_lane;
        // Lanes that are not taking part supply nothing: the reader keeps its own value.
        f->result = (arrived >> src) & 1u ? lanes[src].value : f->value;
        f->state = State::Ready;
        released_[count++] = f;
    }
    push_in_schedule_order(count);
}

void Executor::exit_fiber(Fiber* self) {
    self->state = State::Exited;
    --live_;
    Warp& w = warps_[self->warp];
    w.live &= ~(1u << self->lane);
    // An exited thread counts as arrived everywhere: its exit may complete a
    // barrier or its warp's rendezvous.
    if (barrier_count_ > 0 && barrier_count_ == live_) release_barrier();
    if (w.arrived != 0 && warp_complete(w)) release_warp(w);
    if (queue_empty()) {
        if (live_ != 0) deadlock();
        switch_to(self, &launcher_);
    } else {
        switch_to(self, pop());
    }
    fatal("an exited fiber was resumed");
}

std::string Executor::kernel_name() const {
    return kernel_.name != nullptr ? kernel_.name : velmora::emu::detail::function_name(kernel_.address);
}

std::string Executor::thread_name(unsigned t) const {
    const uint3 i = fibers_[t].thread_idx;
    return "thread (" + std::to_string(i.x) + "," + std::to_string(i.y) + "," + std::to_string(i.z) + ")";
}

void Executor::deadlock() {
    unsigned at_barrier = 0, at_warp = 0;
    for (unsigned k = 0; k < threads_; ++k) {
        at_barrier += fibers_[k].state == State::AtBarrier;
        at_warp += fibers_[k].state == State::AtWarp;
    }
    const std::string kernel = kernel_name();
    std::fprintf(stderr,
                 "velmora emulator: deadlock in block (%u,%u,%u) of %s, %u threads per block: "
                 "%u threads have not exited, %u wait at __syncthreads and %u at a warp shuffle or __syncwarp, "
                 "and none can proceed\n",
                 current_->block.block_idx.x, current_->block.block_idx.y, current_->block.block_idx.z,
                 kernel.c_str(), threads_, live_, at_barrier, at_warp);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Race check

void Executor::record_access(Fiber* self, uintptr_t address, size_t size, bool write) {
    if (!checking_) return;
    const unsigned t = self->index;
    const uint16_t sync_t = warp_syncs_[t / kWarpLanes];
    for (size_t k = 0; k < size;) {
        const uintptr_t a = address + k;
        Cell* cells = nullptr;
        size_t run = 0;  // bytes of this access in the same region from a
        if (a - dynamic_base_ < dynamic_size_) {
            cells = &dynamic_shadow_[a - dynamic_base_];
            run = std::min(size - k, dynamic_base_ + dynamic_size_ - a);
        } else if (a - tls_base_ < tls_size_ && a - own_base_ >= sizeof(CurrentState)) {
            cells = &tls_shadow_[a - tls_base_];
            run = std::min(size - k, tls_base_ + tls_size_ - a);
            if (a < own_base_) run = std::min(run, own_base_ - a);
        } else {
            ++k;
            continue;
        }
        for (size_t i = 0; i < run; ++i) check_cell(cells[i], t, sync_t, write, a + i);
        k += run;
    }
}

inline void Executor::check_cell(Cell& c, unsigned t, uint16_t sync_t, bool write, uintptr_t address) {
    if (c.epoch != epoch_) c = Cell{epoch_};
    // Another thread's access in this interval, not ordered by a __syncwarp
    // of a warp they share.
    auto conflicts = [&](uint16_t u, uint16_t sync_u) {
        if (u == Cell::kNone || u == t) return false;
        return u / kWarpLanes != t / kWarpLanes || sync_u == warp_syncs_[u / kWarpLanes];
    };
    if (conflicts(c.writer, c.writer_sync)) report_race(c.writer, true, t, write, address);
    if (write) {
        if (conflicts(c.reader0, c.reader0_sync)) report_race(c.reader0, false, t, true, address);
        if (conflicts(c.reader1, c.reader1_sync)) report_race(c.reader1, false, t, true, address);
        c.writer = static_cast<uint16_t>(t);
        c.writer_sync = sync_t;
    } else if (c.reader0 == Cell::kNone || c.reader0 == t) {
        c.reader0 = static_cast<uint16_t>(t);
        c.reader0_sync = sync_t;
    } else if (c.reader1 == Cell::kNone || c.reader1 == t || c.reader1_sync != warp_syncs_[c.reader1 / kWarpLanes]) {
        c.reader1 = static_cast<uint16_t>(t);
        c.reader1_sync = sync_t;
    }
}

void Executor::report_race(unsigned first, bool first_wrote, unsigned second, bool second_writes,
                           uintptr_t address) {
    std::string where;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
    if (address - dynamic_base_ < dynamic_size_) {
        where = "dynamic shared memory + " + std::to_string(address - dynamic_base_) + " bytes";
    } else {
        const std::string name = velmora::emu::detail::thread_local_name(
            reinterpret_cast<const void*>(&velmora::emu::detail::block_barrier), address - tls_base_);
        where = name.empty() ? "static __shared__ variable at thread-local offset " + std::to_string(address - tls_base_)
                             : "static __shared__ " + name;
    }
    const uint3 b = current_->block.block_idx;
    const std::string kernel = kernel_name();
    std::fprintf(stderr,
                 "velmora emulator: shared-memory race in %s, block (%u,%u,%u): %s %s and %s %s address %s (%s) "
                 "between the same two barriers\n",
                 kernel.c_str(), b.x, b.y, b.z, thread_name(first).c_str(), first_wrote ? "wrote" : "read",
                 thread_name(second).c_str(), second_writes ? "wrote" : "read", hex, where.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Executor pool and launch checks

// Idle executors; each is handed to one grid at a time. Never destroyed:
// other threads may still launch while the process exits.
struct ExecutorPool {
    std::mutex mutex;
    std::vector<Executor*> idle;
};

ExecutorPool& executor_pool() {
    static ExecutorPool* pool = new ExecutorPool;
    return *pool;
}

Executor* acquire_executor() {
    ExecutorPool& pool = executor_pool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.idle.empty()) {
            Executor* ex = pool.idle.back();
            pool.idle.pop_back();
            return ex;
        }
    }
    return new Executor;
}

void release_executor(Executor* ex) {
    ExecutorPool& pool = executor_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.idle.push_back(ex);
}

bool valid_shape(dim3 grid, dim3 block) {
    const unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
    return grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= kMaxGridDimX && grid.y <= kMaxGridDimYZ &&
           grid.z <= kMaxGridDimYZ && threads >= 1 && threads <= kMaxThreadsPerBlock &&
           block.x <= kMaxThreadsPerBlock && block.y <= kMaxThreadsPerBlock && block.z <= kMaxBlockDimZ;
}

// The running fiber and its executor, from one TLS lookup.
Fiber* current_fiber(const char* what, Executor*& ex) {
    const CurrentState& current = t_current;
    if (current.thread == nullptr) {
        std::fprintf(stderr, "velmora emulator: %s called outside a kernel\n", what);
        std::abort();
    }
    ex = static_cast<Executor*>(current.executor);
    return static_cast<Fiber*>(current.thread);
}

// Lane read by a shuffle, or the caller's own lane when the source lies
// outside its width segment.
unsigned shuffle_source(ShuffleOp op, unsigned lane, int operand, int width) {
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) fatal("shuffle width must be a power of two up to 32");
    const unsigned w = static_cast<unsigned>(width);
    const unsigned segment = lane & ~(w - 1);
    const unsigned pos = lane & (w - 1);
    switch (op) {
        case ShuffleOp::Down: {
            const unsigned d = static_cast<unsigned>(operand);
            return d < w - pos ? lane + d : lane;
        }
        case ShuffleOp::Up: {
            const unsigned d = static_cast<unsigned>(operand);
            return pos >= d ? lane - d : lane;
        }
        case ShuffleOp::Xor: {
            const unsigned src = lane ^ static_cast<unsigned>(operand);
            return src < segment + w ? src : lane;  // later segments are out of reach
        }
        case ShuffleOp::Index:
            return segment + (static_cast<unsigned>(operand) & (w - 1));
    }
    return lane;
}

}  // namespace

namespace velmora::emu {

bool parse_schedule(const char* text, Schedule* out) { return read_schedule(text, out); }

Schedule schedule() {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.schedule;
}

Schedule set_schedule(Schedule next) {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::exchange(s.schedule, next);
}

std::vector<std::string> set_failing_kernels(std::vector<std::string> names, cudaError_t error) {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failure = error;
    s.any_failing = !names.empty();
    return std::exchange(s.failing_kernels, std::move(names));
}

bool race_check() {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.race_check;
}

bool set_race_check(bool on) {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::exchange(s.race_check, on);
}

}  // namespace velmora::emu

namespace velmora::emu::detail {

void launch_erased(KernelId kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream,
                   KernelBody body) {
    std::shared_ptr<void> owned(body.body, body.destroy);
    if (!valid_shape(grid, block)) {
        host_runtime::record_error(cudaErrorInvalidConfiguration);
        return;
    }
    if (dynamic_shared_bytes > host_runtime::dynamic_shared_limit(kernel.address)) {
        host_runtime::record_error(cudaErrorInvalidValue);
        return;
    }
    if (t_current.executor != nullptr) fatal("a kernel launched a kernel; device-side launches are not emulated");
    // Failure injection: the launch fails as on a GPU without an image of
    // the kernel for its architecture (an error from the launch, nothing run).
    if (kernel.name != nullptr && settings().any_failing.load()) {
        Settings& s = settings();
        std::unique_lock<std::mutex> lock(s.mutex);
        for (const std::string& name : s.failing_kernels) {
            if (name == kernel.name) {
                const cudaError_t failure = s.failure;
                lock.unlock();
                host_runtime::record_error(failure);
                return;
            }
        }
    }

    Launch launch{kernel, grid, block, dynamic_shared_bytes, body.invoke, owned.get(), schedule(), race_check()};
    // An invalid stream or one of another device records its error here.
    host_runtime::enqueue(stream, [launch, owned] {
        Executor* ex = acquire_executor();
        ex->run(launch);
        release_executor(ex);
    });
}

void block_barrier() {
    Executor* ex;
    Fiber* self = current_fiber("__syncthreads", ex);
    ex->barrier(self);
}

void warp_barrier(unsigned mask) {
    Executor* ex;
    Fiber* self = current_fiber("__syncwarp", ex);
    ex->warp_rendezvous(self, WarpKind::SyncWarp, mask, 0, self->lane);
}

uint64_t warp_shuffle(ShuffleOp op, unsigned mask, uint64_t bits, int operand, int width) {
    Executor* ex;
    Fiber* self = current_fiber("a warp shuffle", ex);
    return ex->warp_rendezvous(self, WarpKind::Shuffle, mask, bits, shuffle_source(op, self->lane, operand, width));
}

void record_slot_access(int k, const void* address, size_t size, bool write) {
    auto* ex = static_cast<Executor*>(g_shared_ranges[k].owner.load(std::memory_order_relaxed));
    if (ex != nullptr) ex->record_access(ex->running_fiber(), reinterpret_cast<uintptr_t>(address), size, write);
}

void record_shared_access(const void* address, size_t size, bool write) {
    // Only accesses of the fibers of a grid on this OS thread count; the
    // executor checks the ranges exactly.
    const CurrentState& current = t_current;
    if (current.executor == nullptr || current.thread == nullptr) return;
    auto* ex = static_cast<Executor*>(current.executor);
    auto* self = static_cast<Fiber*>(current.thread);
    ex->record_access(self, reinterpret_cast<uintptr_t>(address), size, write);
}

}  // namespace velmora::emu::detail
