// Emulator of the CUDA execution model: launch, fibers, barriers, shuffles.
//
// Scheduling. The fibers of a block switch to each other directly through a
// FIFO run queue (no scheduler context in between): a fiber that has to wait
// puts nothing back and jumps to the head of the queue; the fiber whose
// arrival completes a barrier or warp rendezvous queues the others it
// releases (in arrival or lane order) and carries on itself. When the last
// fiber of a block exits it jumps back to the launching context, which starts
// the next block. When a fiber must wait and the queue is empty while some
// fibers have not exited, nothing can ever run again: that is a deadlock.
//
// Warp rendezvous. Every lane deposits its value and the lane it reads from;
// the fiber completing the rendezvous computes all results before anyone
// runs, so a lane that races ahead to the next shuffle cannot overwrite a
// value that a slower lane has still to read.
//
// Resources. Executors (fiber records, guarded stacks, the dynamic shared
// buffer) are pooled process-wide and handed to one launch at a time, so
// stacks are reused across blocks, launches and OS threads; they live until
// the process ends.
#include "platform/emulator/emulator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace velmora::emu::detail {
__thread CurrentState t_current = {};
}  // namespace velmora::emu::detail

namespace {

namespace ctx = boost::context::detail;
using velmora::emu::detail::BlockView;
using velmora::emu::detail::CurrentState;
using velmora::emu::detail::ShuffleOp;
using velmora::emu::detail::t_current;
using velmora::emu::detail::ThreadView;

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kWarpLanes = 32;
constexpr size_t kStackBytes = 64 * 1024;
constexpr size_t kSharedAlignment = 64;  // at least the 16 bytes device code may assume

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "velmora emulator: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

enum class State : unsigned char { Ready, AtBarrier, AtWarp, Exited };
enum class WarpKind : unsigned char { Shuffle, SyncWarp };

struct Fiber : ThreadView {
    ctx::fcontext_t context = nullptr;
    State state = State::Ready;
    unsigned char src_lane = 0;  // lane read by the pending shuffle
    unsigned warp = 0;
    uint64_t value = 0;   // deposited by the pending shuffle
    uint64_t result = 0;  // delivered when the rendezvous completes
};

struct Warp {
    uint32_t live = 0;     // lanes that exist and have not exited
    uint32_t arrived = 0;  // lanes waiting in the pending rendezvous
    uint32_t mask = 0;     // union of the masks they named
    WarpKind kind = WarpKind::Shuffle;
};

// A stack with an inaccessible guard page below it, so that an overflowing
// kernel faults instead of writing into the neighbouring stack.
struct Stack {
    void* region = nullptr;
    size_t region_bytes = 0;
    void* top = nullptr;
};

Stack allocate_stack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Stack s;
    s.region_bytes = page + kStackBytes;
    s.region =
        mmap(nullptr, s.region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (s.region == MAP_FAILED) fatal("cannot map a fiber stack");
    if (mprotect(s.region, page, PROT_NONE) != 0) fatal("cannot protect a fiber stack guard page");
    s.top = static_cast<char*>(s.region) + s.region_bytes;
    return s;
}

class Executor {
public:
    void run(dim3 grid, dim3 block, size_t dynamic_shared_bytes, void (*invoke)(void*), void* body);

    void barrier(Fiber* self);
    uint64_t warp_rendezvous(Fiber* self, WarpKind kind, unsigned mask, uint64_t value, unsigned src_lane);

private:
    static void fiber_entry(ctx::transfer_t t);
    [[noreturn]] void exit_fiber(Fiber* self);
    void prepare_launch(dim3 block, size_t dynamic_shared_bytes);
    void run_block();
    void switch_to(Fiber* from, Fiber* to);
    void wait(Fiber* self);
    void release_barrier(Fiber* self);
    void release_warp(Warp& w, Fiber* self);
    static bool warp_complete(const Warp& w) { return (w.mask & w.live & ~w.arrived) == 0; }
    [[noreturn]] void deadlock();

    void push(Fiber* f) { queue_[queue_tail_++ & (kMaxThreadsPerBlock - 1)] = f; }
    Fiber* pop() { return queue_[queue_head_++ & (kMaxThreadsPerBlock - 1)]; }
    bool queue_empty() const { return queue_head_ == queue_tail_; }

    void (*invoke_)(void*) = nullptr;
    void* body_ = nullptr;
    CurrentState* current_ = nullptr;  // t_current of the launching OS thread

    std::vector<Fiber> fibers_;
    std::vector<Stack> stacks_;
    Fiber launcher_;  // the context of the launching OS thread
    unsigned threads_ = 0;
    unsigned live_ = 0;

    Fiber* queue_[kMaxThreadsPerBlock] = {};
    unsigned queue_head_ = 0, queue_tail_ = 0;

    Fiber* barrier_waiting_[kMaxThreadsPerBlock] = {};
    unsigned barrier_count_ = 0;
    Warp warps_[kMaxThreadsPerBlock / kWarpLanes];
    unsigned warp_count_ = 0;

    unsigned char* shared_ = nullptr;
    size_t shared_capacity_ = 0;
    size_t shared_bytes_ = 0;
};

void Executor::fiber_entry(ctx::transfer_t t) {
    static_cast<Fiber*>(t.data)->context = t.fctx;
    CurrentState& current = t_current;
    auto* ex = static_cast<Executor*>(current.executor);
    auto* self = static_cast<Fiber*>(current.thread);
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
    ctx::transfer_t t = ctx::jump_fcontext(to->context, from);
    // Resumed: whoever jumped here left its own context in the transfer.
    static_cast<Fiber*>(t.data)->context = t.fctx;
}

void Executor::wait(Fiber* self) {
    if (queue_empty()) deadlock();
    switch_to(self, pop());
}

void Executor::prepare_launch(dim3 block, size_t dynamic_shared_bytes) {
    threads_ = block.x * block.y * block.z;
    if (fibers_.size() < threads_) fibers_.resize(threads_);
    while (stacks_.size() < threads_) stacks_.push_back(allocate_stack());
    for (unsigned k = 0; k < threads_; ++k) {
        Fiber& f = fibers_[k];
        f.thread_idx = uint3{k % block.x, (k / block.x) % block.y, k / (block.x * block.y)};
        f.lane = k % kWarpLanes;
        f.warp = k / kWarpLanes;
    }
    warp_count_ = (threads_ + kWarpLanes - 1) / kWarpLanes;

    shared_bytes_ = dynamic_shared_bytes;
    if (shared_bytes_ > shared_capacity_) {
        std::free(shared_);
        size_t rounded = (shared_bytes_ + kSharedAlignment - 1) / kSharedAlignment * kSharedAlignment;
        shared_ = static_cast<unsigned char*>(std::aligned_alloc(kSharedAlignment, rounded));
        if (shared_ == nullptr) fatal("cannot allocate dynamic shared memory");
        shared_capacity_ = rounded;
    }
    current_->block.dynamic_shared = shared_bytes_ > 0 ? shared_ : nullptr;
}

void Executor::run(dim3 grid, dim3 block, size_t dynamic_shared_bytes, void (*invoke)(void*), void* body) {
    invoke_ = invoke;
    body_ = body;
    current_ = &t_current;
    current_->executor = this;
    prepare_launch(block, dynamic_shared_bytes);
    BlockView& view = current_->block;
    view.block_dim = block;
    view.grid_dim = grid;
    for (unsigned z = 0; z < grid.z; ++z) {
        for (unsigned y = 0; y < grid.y; ++y) {
            for (unsigned x = 0; x < grid.x; ++x) {
                view.block_idx = uint3{x, y, z};
                run_block();
            }
        }
    }
    *current_ = CurrentState{};
}

void Executor::run_block() {
    if (shared_bytes_ > 0) std::memset(shared_, 0xFF, shared_bytes_);
    queue_head_ = queue_tail_ = 0;
    for (unsigned k = 0; k < threads_; ++k) {
        Fiber& f = fibers_[k];
        f.context = ctx::make_fcontext(stacks_[k].top, kStackBytes, &fiber_entry);
        f.state = State::Ready;
        if (k > 0) push(&f);
    }
    for (unsigned w = 0; w < warp_count_; ++w) {
        unsigned lanes = std::min(kWarpLanes, threads_ - w * kWarpLanes);
        warps_[w] = Warp{};
        warps_[w].live = lanes == kWarpLanes ? ~0u : (1u << lanes) - 1;
    }
    live_ = threads_;
    barrier_count_ = 0;
    switch_to(&launcher_, &fibers_[0]);  // back here when the block's last fiber exits
}

void Executor::barrier(Fiber* self) {
    self->state = State::AtBarrier;
    barrier_waiting_[barrier_count_++] = self;
    if (barrier_count_ == live_) {
        release_barrier(self);
        return;
    }
    wait(self);
}

void Executor::release_barrier(Fiber* self) {
    for (unsigned k = 0; k < barrier_count_; ++k) {
        Fiber* f = barrier_waiting_[k];
        f->state = State::Ready;
        if (f != self) push(f);
    }
    barrier_count_ = 0;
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
        release_warp(w, self);
    } else {
        wait(self);
    }
    return self->result;
}

void Executor::release_warp(Warp& w, Fiber* self) {
    Fiber* lanes = &fibers_[static_cast<size_t>(&w - warps_) * kWarpLanes];
    const uint32_t arrived = w.arrived;
    w.arrived = 0;
    w.mask = 0;
    for (uint32_t rest = arrived; rest != 0; rest &= rest - 1) {
        Fiber* f = &lanes[__builtin_ctz(rest)];
        const unsigned src = f->src_lane;
        // Lanes that are not taking part supply nothing: the reader keeps its own value.
        f->result = (arrived >> src) & 1u ? lanes[src].value : f->value;
        f->state = State::Ready;
        if (f != self) push(f);
    }
}

void Executor::exit_fiber(Fiber* self) {
    self->state = State::Exited;
    --live_;
    Warp& w = warps_[self->warp];
    w.live &= ~(1u << self->lane);
    // An exited thread counts as arrived everywhere: its exit may complete a
    // barrier or its warp's rendezvous.
    if (barrier_count_ > 0 && barrier_count_ == live_) release_barrier(nullptr);
    if (w.arrived != 0 && warp_complete(w)) release_warp(w, nullptr);
    if (queue_empty()) {
        if (live_ != 0) deadlock();
        switch_to(self, &launcher_);
    } else {
        switch_to(self, pop());
    }
    fatal("an exited fiber was resumed");
}

void Executor::deadlock() {
    unsigned at_barrier = 0, at_warp = 0;
    for (unsigned k = 0; k < threads_; ++k) {
        at_barrier += fibers_[k].state == State::AtBarrier;
        at_warp += fibers_[k].state == State::AtWarp;
    }
    std::fprintf(stderr,
                 "velmora emulator: deadlock in block (%u,%u,%u) of a launch of %u threads per block: "
                 "%u threads have not exited, %u wait at __syncthreads and %u at a warp shuffle or __syncwarp, "
                 "and none can proceed\n",
                 current_->block.block_idx.x, current_->block.block_idx.y, current_->block.block_idx.z, threads_, live_,
                 at_barrier, at_warp);
    std::fflush(stderr);
    std::abort();
}

// Idle executors; each is handed to one launch at a time. Never destroyed:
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

namespace velmora::emu::detail {

void launch_erased(dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, void (*invoke)(void*),
                   void* body) {
    if (!valid_shape(grid, block)) {
        host_runtime::record_error(cudaErrorInvalidConfiguration);
        return;
    }
    // Streams run eagerly, so synchronising is only the runtime's handle check
    // (it records cudaErrorInvalidResourceHandle for a bad handle).
    if (cudaStreamSynchronize(stream) != cudaSuccess) return;
    if (t_current.executor != nullptr) fatal("a kernel launched a kernel; device-side launches are not emulated");

    Executor* ex = acquire_executor();
    ex->run(grid, block, dynamic_shared_bytes, invoke, body);
    release_executor(ex);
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

}  // namespace velmora::emu::detail
