// Event loop timers and the tick.
//
// Timer operations only queue a request; the loop applies the queue on its
// next pass, so the sorted list of active timers is touched by the loop's own
// processing alone. Everything runs on the loop's owning thread.

#include "event_loop_timer.h"

#include <cstdlib>

#include "check.h"
#include "event_loop_i.h"
#include "kernel.h"

namespace {

// --- internal helpers ---------------------------------------------------------

void timer_check(const OpalEventLoopTimer* timer) {
    opal_check(timer);
    opal_event_loop_check_owner(timer->owner);
}

// Unsigned arithmetic keeps this right across wrap-around of the tick count.
uint32_t timer_remaining(const OpalEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

bool timer_is_due(const OpalEventLoopTimer* timer, uint32_t now) { return now - timer->start_time >= timer->interval; }

// Inserts an active timer in ascending order of remaining time. The walk goes
// from the back and stops at the first timer that is not later, so timers
// with equal deadlines expire in the order they were scheduled.
void timer_schedule(OpalEventLoop* loop, OpalEventLoopTimer* timer) {
    OpalEventLoopCritical critical;
    uint32_t now = opal_get_tick();
    uint32_t remaining = timer_remaining(timer, now);
    OpalEventLoopTimer* position = loop->timer_list.tail;
    while (position && timer_remaining(position, now) > remaining) {
        position = position->active_prev;
    }
    loop->timer_list.insert_after(position, timer);
}

void timer_queue_request(OpalEventLoopTimer* timer, OpalEventLoopTimerRequest request) {
    OpalEventLoop* loop = timer->owner;
    if (timer->request != OpalEventLoopTimerRequestNone) {
        // Nothing may follow a free; any other request is replaced.
        opal_check(timer->request != OpalEventLoopTimerRequestFree);
        loop->timer_queue.remove(timer);
    }
    timer->request = request;
    loop->timer_queue.push_back(timer);
    opal_event_loop_raise(loop, OpalEventLoopFlagTimer);
}

} // namespace

// --- timers -----------------------------------------------------------------------

OpalEventLoopTimer* opal_event_loop_timer_alloc(
    OpalEventLoop* loop, OpalEventLoopTimerCallback callback, OpalEventLoopTimerType type, void* context) {
    opal_event_loop_check_owner(loop);
    opal_check(callback);
    opal_check(type == OpalEventLoopTimerTypeOnce || type == OpalEventLoopTimerTypePeriodic);

    auto* timer = static_cast<OpalEventLoopTimer*>(calloc(1, sizeof(OpalEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == OpalEventLoopTimerTypePeriodic;
    return timer;
}

void opal_event_loop_timer_free(OpalEventLoopTimer* timer) {
    timer_check(timer);
    timer_queue_request(timer, OpalEventLoopTimerRequestFree);
}

void opal_event_loop_timer_start(OpalEventLoopTimer* timer, uint32_t interval) {
    timer_check(timer);
    // A periodic timer without a period would fire on every pass for ever.
    opal_check(!(timer->periodic && interval == 0));
    timer->next_interval = interval;
    timer_queue_request(timer, OpalEventLoopTimerRequestStart);
}

void opal_event_loop_timer_restart(OpalEventLoopTimer* timer) {
    timer_check(timer);
    // A start that the loop has not applied yet carries the period to use:
    // restarting must not replace it with the period of the previous start.
    if (timer->request != OpalEventLoopTimerRequestStart) {
        timer->next_interval = timer->interval;
    }
    opal_check(!(timer->periodic && timer->next_interval == 0));
    timer_queue_request(timer, OpalEventLoopTimerRequestStart);
}

uint32_t opal_event_loop_timer_get_remaining_time(OpalEventLoopTimer* timer) {
    timer_check(timer);
    return timer_remaining(timer, opal_get_tick());
}

uint32_t opal_event_loop_timer_get_interval(OpalEventLoopTimer* timer) {
    timer_check(timer);
    return timer->interval;
}

// --- the run loop's side -------------------------------------------------------------

uint32_t opal_event_loop_get_timer_wait_time(OpalEventLoop* loop) {
    OpalEventLoopTimer* first = loop->timer_list.head;
    return first ? timer_remaining(first, opal_get_tick()) : OpalWaitForever;
}

void opal_event_loop_process_timer_queue(OpalEventLoop* loop) {
    while (OpalEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        if (timer->active) {
            loop->timer_list.remove(timer);
        }
        switch (timer->request) {
        case OpalEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = opal_get_tick();
            timer->request = OpalEventLoopTimerRequestNone;
            timer_schedule(loop, timer);
            break;
        case OpalEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = OpalEventLoopTimerRequestNone;
            break;
        case OpalEventLoopTimerRequestFree: free(timer); break;
        default: opal_crash();
        }
    }
}

bool opal_event_loop_process_expired_timers(OpalEventLoop* loop) {
    OpalEventLoopTimer* timer = loop->timer_list.head;
    uint32_t now = opal_get_tick();
    if (!timer || !timer_is_due(timer, now)) return false;
    // A pending stop or free is applied before the timer may fire again.
    if (timer->request == OpalEventLoopTimerRequestStop || timer->request == OpalEventLoopTimerRequestFree) {
        return false;
    }

    loop->timer_list.remove(timer);
    if (timer->periodic) {
        // Periods missed while the loop was busy are skipped, not replayed.
        uint32_t elapsed = now - timer->start_time;
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        timer_schedule(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

// --- tick -------------------------------------------------------------------------------

void opal_event_loop_tick_set(
    OpalEventLoop* loop, uint32_t interval, OpalEventLoopTickCallback callback, void* context) {
    opal_event_loop_check_owner(loop);
    opal_check(!(callback && interval == 0));
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = opal_get_tick();
}

void opal_event_loop_init_tick(OpalEventLoop* loop) {
    if (loop->tick.callback) {
        loop->tick.prev_time = opal_get_tick();
    }
}

uint32_t opal_event_loop_get_tick_wait_time(OpalEventLoop* loop) {
    if (!loop->tick.callback) return OpalWaitForever;
    uint32_t since = opal_get_tick() - loop->tick.prev_time;
    return since < loop->tick.interval ? loop->tick.interval - since : 0;
}

void opal_event_loop_process_tick(OpalEventLoop* loop) {
    if (!loop->tick.callback) return;
    if (opal_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    // prev_time advances by one period, not to now: a tick that fell behind
    // is made up one call per pass.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}
