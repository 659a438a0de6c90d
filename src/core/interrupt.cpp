/*
 * Holds one interrupt check per thread. A scope installs its check with a cleared flag and puts
 * the outer check and flag back when it ends, so scopes can nest.
 */
#include "interrupt.h"

namespace velmora {

namespace {

thread_local InterruptCheck current_check = nullptr;
thread_local bool current_fired = false;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check)
    : previous_check_(current_check), previous_fired_(current_fired) {
    current_check = check;
    current_fired = false;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
    current_check = previous_check_;
    current_fired = previous_fired_;
}

bool ScopedInterruptCheck::fired() const { return current_fired; }

bool interrupt_requested() {
    // A true answer is latched: the check is not called again while this scope is current. With no
    // check installed the answer stays false.
    if (!current_fired && current_check != nullptr) current_fired = current_check();
    return current_fired;
}

}  // namespace velmora
