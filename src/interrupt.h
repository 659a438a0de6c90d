// Stopping a run early on request (Ctrl-C in Python).
//
// Whoever calls a driver may install a check on its own thread for the
// length of the call; the drivers poll it once per iteration, on the thread
// that called them, and end the run when it fires (the results are then
// those of the last iteration, and the caller decides what to do with them).
// Nothing is installed by default, and a thread the core starts itself sees
// no check.
#pragma once

namespace velmora {

// Returns true when the run should stop. Called only on the installing thread.
using InterruptCheck = bool (*)();

class ScopedInterruptCheck {
public:
    explicit ScopedInterruptCheck(InterruptCheck check);
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

    // Whether a poll during this scope fired.
    bool fired() const;

private:
    InterruptCheck previous_check_;
    bool previous_fired_;
};

// Polls the calling thread's check. Once it has fired, it keeps answering
// true until its scope ends, without calling the check again.
bool interrupt_requested();

}  // namespace velmora
