// Deferred streams of the emulated target: the stream model of a GPU, made
// deterministic.
//
// Queues. Every stream keeps a FIFO queue of items: work (a launch, an
// asynchronous copy or memset, a library call of the algorithm or cuDSS
// stand-ins), a wait (on another stream reaching an item: cudaStreamWaitEvent
// and the implicit ordering of the legacy stream) or an event marker. Issuing
// only queues; a queue runs only at a synchronisation point:
//   * cudaStreamSynchronize, cudaEventSynchronize, and the queries (which
//     answer cudaErrorNotReady for unfinished work, then run it so that a
//     polling loop ends);
//   * cudaDeviceSynchronize, and cudaMalloc, cudaFree, cudaHostAlloc and
//     cudaFreeHost, which synchronise the current device;
//   * synchronous operations on the legacy stream (copies from or to the
//     host, memsets of page-locked memory), and library calls that return a
//     value to the host.
// So a consumer that reads a result before the work producing it has been
// ordered before it (by the same stream, an event or a synchronisation) runs
// before that work, every time, and reads NaN from fresh memory.
//
// Ordering. The legacy stream of a device and its blocking streams (created
// with default flags, and the per-thread default streams) order each other:
// an item issued to the legacy stream waits for everything issued before it
// to the blocking streams of its device, and an item issued to a blocking
// stream waits for everything issued before it to the legacy stream. Streams
// created with cudaStreamNonBlocking take part in neither. Waiting for a
// stream means running its queue up to the item waited for, on the waiting
// thread; streams with no order between them run in an order that puts late
// work first (see drain_order), so a missing dependency shows.
//
// Devices. kEmulatedDeviceCount devices; the current device is per host
// thread; a stream belongs to the device that was current when it was
// created (the legacy and per-thread handles name the streams of the current
// device). Issuing work to a stream of another device fails with
// cudaErrorInvalidResourceHandle and runs nothing, as a kernel launch on a
// GPU does.
//
// Threads. One mutex guards every queue. Items run with it released, on
// whichever host thread reaches the synchronisation point, one item of a
// stream at a time and in queue order (a stream being run by one thread is
// busy for the others, which wait for it to progress). Work issued to a
// stream by the thread that is running one of its items runs at once: it
// belongs to that item, which is at the head of the stream; waiting for that
// stream from inside the item waits for nothing more. A destroyed stream and
// the per-thread stream of an exited thread keep their queued work, which
// runs at later device-wide synchronisation points.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/emulator/emulator.h"
#include "platform/runtime_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::host_runtime::detail::current_device;
using velmora::host_runtime::detail::fail;

constexpr int kDevices = velmora::host_runtime::kEmulatedDeviceCount;

enum class StreamKind : unsigned char { Created, Legacy, PerThread };

struct Stream;
using StreamRef = std::shared_ptr<Stream>;

// Completion time of an event record, written when its marker runs.
struct Stamp {
    Clock::time_point when{};
};

struct Item {
    enum class Kind : unsigned char { Work, Wait, Marker };
    Kind kind = Kind::Work;
    uint64_t seq = 0;  // position in the stream, from 1
    std::function<void()> work;
    StreamRef wait_on;  // Wait: until wait_on has completed wait_seq
    uint64_t wait_seq = 0;
    std::shared_ptr<Stamp> stamp;  // Marker
    Clock::time_point queued{};
};

struct Stream {
    StreamKind kind = StreamKind::Created;
    int device = 0;
    bool blocking = true;
    std::deque<Item> queue;
    uint64_t issued = 0;      // items ever queued
    uint64_t completed = 0;   // items run, in order
    uint64_t last_issue = 0;  // global issue number of the newest item
    bool busy = false;        // an item is running
    std::thread::id runner;   // the thread running it
    bool retired = false;     // destroyed handle or exited thread
    Clock::time_point last_end{};
    bool pending() const { return issued > completed; }
};

struct EventState {
    int device = 0;
    unsigned flags = 0;
    StreamRef stream;  // of the latest record, null before the first
    uint64_t seq = 0;
    std::shared_ptr<Stamp> stamp;
};

// Never destroyed: threads may still synchronise while the process exits.
struct Runtime {
    std::mutex mutex;
    std::condition_variable progress;
    std::unordered_map<uintptr_t, StreamRef> handles;
    uintptr_t next_handle = 0x1000;
    std::vector<StreamRef> streams[kDevices];  // every stream but the legacy ones that may hold work
    StreamRef legacy[kDevices];
    std::unordered_set<EventState*> events;
    uint64_t issue_count = 0;
    uint64_t drain_count = 0;
};

Runtime& runtime() {
    static Runtime* r = new Runtime;
    return *r;
}

using Lock = std::unique_lock<std::mutex>;

StreamRef make_stream(Runtime& rt, StreamKind kind, int device, bool blocking) {
    auto s = std::make_shared<Stream>();
    s->kind = kind;
    s->device = device;
    s->blocking = blocking;
    if (kind != StreamKind::Legacy) rt.streams[device].push_back(s);
    return s;
}

const StreamRef& legacy_stream(Runtime& rt, int device) {
    if (!rt.legacy[device]) rt.legacy[device] = make_stream(rt, StreamKind::Legacy, device, true);
    return rt.legacy[device];
}

// The per-thread default streams of a host thread, one per device, made on
// first use and retired when the thread exits.
struct PerThreadStreams {
    StreamRef of_device[kDevices];
    ~PerThreadStreams() {
        Runtime& rt = runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        for (StreamRef& s : of_device)
            if (s) s->retired = true;
    }
};
thread_local PerThreadStreams t_per_thread;

// Streams whose items the calling thread is running, innermost last.
thread_local std::vector<const Stream*> t_running;

bool running_here(const Stream* s) { return std::find(t_running.begin(), t_running.end(), s) != t_running.end(); }

// The stream a handle names for a thread whose current device is `device`;
// null for an unknown or destroyed handle.
StreamRef resolve(Runtime& rt, cudaStream_t handle, int device) {
    if (handle == nullptr || handle == cudaStreamLegacy) return legacy_stream(rt, device);
    if (handle == cudaStreamPerThread) {
        StreamRef& s = t_per_thread.of_device[device];
        if (!s) s = make_stream(rt, StreamKind::PerThread, device, true);
        return s;
    }
    auto it = rt.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == rt.handles.end() ? nullptr : it->second;
}

uint64_t push(Runtime& rt, Stream& s, Item&& item) {
    item.seq = ++s.issued;
    s.last_issue = ++rt.issue_count;
    s.queue.push_back(std::move(item));
    return s.issued;
}

void push_wait(Runtime& rt, Stream& s, const StreamRef& on, uint64_t seq) {
    Item w;
    w.kind = Item::Kind::Wait;
    w.wait_on = on;
    w.wait_seq = seq;
    push(rt, s, std::move(w));
}

// The implicit order between the legacy stream and the blocking streams of a
// device, for an item about to be issued to `s`.
void order_with_legacy(Runtime& rt, Stream& s) {
    if (s.kind == StreamKind::Legacy) {
        for (const StreamRef& b : rt.streams[s.device])
            if (b->blocking && b->pending()) push_wait(rt, s, b, b->issued);
    } else if (s.blocking) {
        const StreamRef& legacy = rt.legacy[s.device];
        if (legacy && legacy->pending()) push_wait(rt, s, legacy, legacy->issued);
    }
}

void advance(Lock& lock, Runtime& rt, const StreamRef& stream, uint64_t target);

// Runs one item taken off the head of `s` (which is busy, by this thread).
void run_item(Lock& lock, Runtime& rt, Stream& s, Item& item) {
    switch (item.kind) {
        case Item::Kind::Wait:
            advance(lock, rt, item.wait_on, item.wait_seq);
            break;
        case Item::Kind::Marker:
            // An idle GPU reaches a marker when it is recorded; a busy one
            // when the work before it ends.
            item.stamp->when = std::max(item.queued, s.last_end);
            break;
        case Item::Kind::Work: {
            lock.unlock();
            {
                std::function<void()> work = std::move(item.work);  // released before relocking
                t_running.push_back(&s);
                work();
                t_running.pop_back();
            }
            lock.lock();
            s.last_end = Clock::now();
            break;
        }
    }
}

// Runs the queue of `stream` until it has completed `target` items.
void advance(Lock& lock, Runtime& rt, const StreamRef& stream, uint64_t target) {
    Stream& s = *stream;
    while (s.completed < target) {
        if (s.busy) {
            // Waited for from inside one of its own items: what precedes the
            // item is complete, and the item itself is the caller.
            if (s.runner == std::this_thread::get_id()) return;
            rt.progress.wait(lock);
            continue;
        }
        Item item = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy = true;
        s.runner = std::this_thread::get_id();
        run_item(lock, rt, s, item);
        s.busy = false;
        s.completed = item.seq;
        rt.progress.notify_all();
    }
}

// Order in which a device-wide synchronisation runs streams that have no
// order between them. Default and reverse schedules: the stream with the
// newest work first (a consumer issued after its producer, without an event,
// runs before it), or the oldest first; shuffle: a seeded random order.
void drain_order(Runtime& rt, std::vector<std::pair<StreamRef, uint64_t>>& targets) {
    const velmora::emu::Schedule schedule = velmora::emu::schedule();
    auto newest_first = [](const auto& x, const auto& y) { return x.first->last_issue > y.first->last_issue; };
    std::sort(targets.begin(), targets.end(), newest_first);
    if (schedule.kind == velmora::emu::ScheduleKind::Reverse) {
        std::reverse(targets.begin(), targets.end());
    } else if (schedule.kind == velmora::emu::ScheduleKind::Shuffle) {
        uint64_t state = schedule.seed * 0x9E3779B97F4A7C15ull + ++rt.drain_count;
        for (size_t k = targets.size(); k > 1; --k) {
            state = velmora::emu::detail::mix64(state);
            std::swap(targets[k - 1], targets[state % k]);
        }
    }
}

// Runs everything issued so far to the streams of `device`.
void drain_device(Lock& lock, Runtime& rt, int device) {
    std::vector<std::pair<StreamRef, uint64_t>> targets;
    for (const StreamRef& s : rt.streams[device])
        if (s->pending()) targets.emplace_back(s, s->issued);
    if (rt.legacy[device] && rt.legacy[device]->pending())
        targets.emplace_back(rt.legacy[device], rt.legacy[device]->issued);
    drain_order(rt, targets);
    for (auto& [s, target] : targets) advance(lock, rt, s, target);
    // Retired streams leave once their work has run.
    auto& list = rt.streams[device];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const StreamRef& s) { return s->retired && !s->pending() && !s->busy; }),
               list.end());
}

// Runs what a synchronisation of `s` waits for: for the legacy stream also
// the work issued before to the blocking streams of its device.
void synchronize_stream(Lock& lock, Runtime& rt, const StreamRef& s) {
    if (s->kind != StreamKind::Legacy) {
        advance(lock, rt, s, s->issued);
        return;
    }
    std::vector<std::pair<StreamRef, uint64_t>> targets;
    for (const StreamRef& b : rt.streams[s->device])
        if (b->blocking && b->pending()) targets.emplace_back(b, b->issued);
    drain_order(rt, targets);
    const uint64_t own = s->issued;
    for (auto& [b, target] : targets) advance(lock, rt, b, target);
    advance(lock, rt, s, own);
}

bool stream_pending(Runtime& rt, const StreamRef& s) {
    if (s->pending()) return true;
    if (s->kind != StreamKind::Legacy) return false;
    for (const StreamRef& b : rt.streams[s->device])
        if (b->blocking && b->pending()) return true;
    return false;
}

EventState* live_event(Runtime& rt, cudaEvent_t event) {
    auto* e = reinterpret_cast<EventState*>(event);
    return rt.events.count(e) != 0 ? e : nullptr;
}

bool event_complete(const EventState& e) { return !e.stream || e.stream->completed >= e.seq; }

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

namespace velmora::host_runtime {

int live_stream_count() {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return static_cast<int>(rt.handles.size());
}

cudaError_t check_stream(cudaStream_t stream) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const int device = current_device();
    const StreamRef s = resolve(rt, stream, device);
    return s && s->device == device ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const int device = current_device();
    const StreamRef s = resolve(rt, stream, device);
    if (!s || s->device != device) return fail(cudaErrorInvalidResourceHandle);
    if (running_here(s.get())) {
        lock.unlock();
        work();
        return cudaSuccess;
    }
    order_with_legacy(rt, *s);
    Item item;
    item.work = std::move(work);
    push(rt, *s, std::move(item));
    return cudaSuccess;
}

namespace detail {

void synchronize_device_implicitly() {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    drain_device(lock, rt, current_device());
}

cudaError_t legacy_operation(std::function<void()> op, bool wait) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const StreamRef& legacy = legacy_stream(rt, current_device());
    if (running_here(legacy.get())) {
        lock.unlock();
        op();
        return cudaSuccess;
    }
    order_with_legacy(rt, *legacy);
    Item item;
    item.work = std::move(op);
    const uint64_t seq = push(rt, *legacy, std::move(item));
    if (wait) advance(lock, rt, legacy, seq);
    return cudaSuccess;
}

}  // namespace detail
}  // namespace velmora::host_runtime

// ---------------------------------------------------------------------------
// Streams

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

namespace {

// VELMORA_EMU_NONBLOCKING=1: every stream created is non-blocking, whatever
// its flags, so that code which relies on the legacy stream's implicit order
// with its streams (instead of events) shows it.
bool all_streams_nonblocking() {
    static const bool on = [] {
        const char* v = std::getenv("VELMORA_EMU_NONBLOCKING");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const bool blocking = (flags & cudaStreamNonBlocking) == 0 && !all_streams_nonblocking();
    StreamRef s = make_stream(rt, StreamKind::Created, current_device(), blocking);
    // Handles are never reused, so a destroyed one stays invalid.
    const uintptr_t handle = rt.next_handle;
    rt.next_handle += 0x10;
    rt.handles.emplace(handle, std::move(s));
    *stream = reinterpret_cast<cudaStream_t>(handle);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (velmora::host_runtime::detail::is_special_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    auto it = rt.handles.find(reinterpret_cast<uintptr_t>(stream));
    if (it == rt.handles.end()) return fail(cudaErrorInvalidResourceHandle);
    // Work already queued still runs, as on a GPU.
    it->second->retired = true;
    rt.handles.erase(it);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kStream);
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const StreamRef s = resolve(rt, stream, current_device());
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    synchronize_stream(lock, rt, s);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const StreamRef s = resolve(rt, stream, current_device());
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (!stream_pending(rt, s)) return cudaSuccess;
    synchronize_stream(lock, rt, s);  // progress, for the next query
    return cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (flags != 0) return fail(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const StreamRef s = resolve(rt, stream, current_device());
    EventState* e = live_event(rt, event);
    if (!s || e == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (e->stream) {  // waiting for an event never recorded waits for nothing
        order_with_legacy(rt, *s);
        push_wait(rt, *s, e->stream, e->seq);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kDevice);
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    drain_device(lock, rt, current_device());
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Events

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (event == nullptr || (flags & ~unsigned(cudaEventDisableTiming)) != 0) return fail(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    auto* e = new EventState;
    e->device = current_device();
    e->flags = flags;
    rt.events.insert(e);
    *event = reinterpret_cast<cudaEvent_t>(e);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    EventState* e = live_event(rt, event);
    if (e == nullptr) return fail(cudaErrorInvalidResourceHandle);
    // A queued marker keeps its own stamp, so the event may go now.
    rt.events.erase(e);
    delete e;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const int device = current_device();
    EventState* e = live_event(rt, event);
    const StreamRef s = resolve(rt, stream, device);
    if (e == nullptr || !s || s->device != device || e->device != device)
        return fail(cudaErrorInvalidResourceHandle);
    order_with_legacy(rt, *s);
    Item marker;
    marker.kind = Item::Kind::Marker;
    marker.stamp = std::make_shared<Stamp>();
    marker.queued = Clock::now();
    e->stamp = marker.stamp;
    e->seq = push(rt, *s, std::move(marker));
    e->stream = s;
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    EventState* e = live_event(rt, event);
    if (e == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (event_complete(*e)) return cudaSuccess;
    const StreamRef s = e->stream;
    advance(lock, rt, s, e->seq);  // progress, for the next query
    return cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    velmora::host_runtime::count_wait(velmora::host_runtime::Wait::kEvent);
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    EventState* e = live_event(rt, event);
    if (e == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (e->stream) {
        const StreamRef s = e->stream;
        const uint64_t seq = e->seq;
        advance(lock, rt, s, seq);
    }
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) return fail(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    EventState* a = live_event(rt, start);
    EventState* b = live_event(rt, end);
    if (a == nullptr || b == nullptr || !a->stream || !b->stream) return fail(cudaErrorInvalidResourceHandle);
    if ((a->flags | b->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
    if (!event_complete(*a) || !event_complete(*b)) return fail(cudaErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(b->stamp->when - a->stamp->when).count();
    return cudaSuccess;
}
