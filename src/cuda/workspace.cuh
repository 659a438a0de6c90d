// Small device workspace for the split reductions (the per-chunk pairs of
// the dual updates, the per-block sums of the iterate difference, the
// partial row and column sums of the plan passes), with no allocation.
//
// The launchers take no scratch, run on any stream and from any host
// thread (the SPLR candidate sweeps on a thread of their own), and a solve
// may allocate nothing per iteration. So each kernel source keeps a few
// fixed slots of static device memory, and a launcher that needs one leases
// it for the kernels it queues: the lease makes the stream wait for the
// event recorded by the slot's previous user (unless that was the same
// stream, which already orders them) and records the slot's event when it
// ends. Every user of a slot is thus ordered after the one before it, on the
// device, whatever the streams and threads; the host never waits.
//
// The split is chosen so that it fits a slot (kSlotDoubles). A lease is
// held only while its launcher queues kernels, never across a wait for the
// device, so a thread that finds every slot leased by other threads waits
// for one of them on the host for as long as that queueing takes.
// Internal to the kernel sources; `static` storage, one set per source file.
#pragma once

// The emulator defines __noinline__ as a macro, which the standard
// library's own attributes spell too.
#pragma push_macro("__noinline__")
#undef __noinline__
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#pragma pop_macro("__noinline__")

#include "platform/check.h"
#include "platform/platform.h"

namespace velmora::kernels {

constexpr int kWorkspaceSlots = 4;
constexpr long long kSlotDoubles = 65536;  // 512 KiB a slot

// Devices with a table of their own. On cuda static device memory exists
// once per device; the emulator's devices share the host's memory, and their
// slots are made at their first lease, so that a process that never splits
// a line keeps no megabytes of static storage (address space is checked
// before solves).
#if defined(VELMORA_TARGET_CUDA)
constexpr int kWorkspaceDevices = 64;
#else
constexpr int kWorkspaceDevices = 4;
#endif

struct WorkspaceState {
    std::mutex lock;
    std::condition_variable freed;
    struct Slot {
        cudaEvent_t event = nullptr;
        cudaStream_t last_stream = nullptr;
        std::thread::id last_thread{};
        bool used = false;
        bool leased = false;
    } slot[kWorkspaceDevices][kWorkspaceSlots];
#if !defined(VELMORA_TARGET_CUDA)
    std::unique_ptr<double[]> storage[kWorkspaceDevices * kWorkspaceSlots];
    double* data[kWorkspaceDevices * kWorkspaceSlots] = {};
#endif
};

// One lease: `index` names the slot for the kernels, which read it as
// `workspace_slot(index)`. Keep it alive until the last kernel that uses
// the slot is queued.
class WorkspaceLease {
public:
    WorkspaceLease(WorkspaceState& state, cudaStream_t stream) : state_(state), stream_(stream) {
        CUDA_CHECK(cudaGetDevice(&device_));
        if (device_ < 0) device_ = 0;
        if (device_ >= kWorkspaceDevices) device_ = kWorkspaceDevices - 1;
        const std::thread::id me = std::this_thread::get_id();
        // The per-thread stream has the same handle on every thread; the
        // legacy stream is one stream for all of them.
        const bool thread_bound = stream == cudaStreamPerThread;
        std::unique_lock<std::mutex> guard(state_.lock);
        int pick = -1;
        // A free slot this stream used last needs no wait on the device.
        auto choose = [&] {
            pick = -1;
            for (int s = 0; s < kWorkspaceSlots; ++s) {
                auto& slot = state_.slot[device_][s];
                if (slot.leased) continue;
                if (slot.used && slot.last_stream == stream && (!thread_bound || slot.last_thread == me)) {
                    pick = s;
                    return true;
                }
                if (pick < 0) pick = s;
            }
            return pick >= 0;
        };
        state_.freed.wait(guard, choose);
        auto& slot = state_.slot[device_][pick];
        if (slot.event == nullptr) CUDA_CHECK(cudaEventCreateWithFlags(&slot.event, cudaEventDisableTiming));
        const bool same = slot.used && slot.last_stream == stream && (!thread_bound || slot.last_thread == me);
        if (slot.used && !same) CUDA_CHECK(cudaStreamWaitEvent(stream, slot.event, 0));
        slot.leased = true;
        pick_ = pick;
#if defined(VELMORA_TARGET_CUDA)
        index_ = pick;
#else
        index_ = device_ * kWorkspaceSlots + pick;
        if (state_.data[index_] == nullptr) {
            state_.storage[index_].reset(new double[kSlotDoubles]);
            state_.data[index_] = state_.storage[index_].get();
        }
#endif
    }
    // A failed record leaves its error for the next checked call.
    ~WorkspaceLease() {
        {
            std::lock_guard<std::mutex> guard(state_.lock);
            auto& slot = state_.slot[device_][pick_];
            (void)cudaEventRecord(slot.event, stream_);
            slot.leased = false;
            slot.used = true;
            slot.last_stream = stream_;
            slot.last_thread = std::this_thread::get_id();
        }
        state_.freed.notify_one();
    }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    int index() const { return index_; }

private:
    WorkspaceState& state_;
    cudaStream_t stream_;
    int device_ = 0;
    int pick_ = 0;
    int index_ = 0;
};

}  // namespace velmora::kernels

// Defines this source file's slots: `workspace_slot(index)` in device code
// gives the doubles of slot `index`, `workspace_state()` the host-side table.
#if defined(VELMORA_TARGET_CUDA)
#define VELMORA_DEFINE_WORKSPACE()                                                                                 \
    namespace {                                                                                                     \
    __device__ double g_workspace[velmora::kernels::kWorkspaceSlots][velmora::kernels::kSlotDoubles];              \
    __device__ __forceinline__ double* workspace_slot(int index) { return g_workspace[index]; }                    \
    velmora::kernels::WorkspaceState& workspace_state() {                                                           \
        static velmora::kernels::WorkspaceState state;                                                              \
        return state;                                                                                               \
    }                                                                                                               \
    }
#else
#define VELMORA_DEFINE_WORKSPACE()                                                                                 \
    namespace {                                                                                                     \
    velmora::kernels::WorkspaceState& workspace_state() {                                                           \
        static velmora::kernels::WorkspaceState state;                                                              \
        return state;                                                                                               \
    }                                                                                                               \
    __device__ __forceinline__ double* workspace_slot(int index) { return workspace_state().data[index]; }         \
    }
#endif
