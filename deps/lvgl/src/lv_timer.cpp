// Timers run by lv_timer_handler in creation order.
//
// Each handler pass runs every due timer at most once, even when a callback
// creates or deletes timers (the pass then restarts from the head and skips
// the timers that already ran), so a timer of period 0 runs once a pass.
#include "lv_internal.h"

namespace {

// Unsigned subtraction keeps the elapsed time right when the tick counter wraps: last_run
// 0xFFFFFFF0 and now 0x10 give 32, so a timer of period 30 is due. The run_id test holds back a
// timer that already ran in this pass.
bool timer_is_due(const lv_timer_t* t, uint32_t now) {
    return !t->paused && t->run_id != lv_global.timer_run_id && now - t->last_run >= t->period;
}

// Overdue timers give 0 rather than an underflowed difference: with period 30, elapsed 20 leaves
// 10 and elapsed 45 leaves 0.
uint32_t timer_time_left(const lv_timer_t* t, uint32_t now) {
    uint32_t elapsed = now - t->last_run;
    return elapsed >= t->period ? 0 : t->period - elapsed;
}

// Walks the links rather than the nodes, so removing the head needs no special case.
void timer_unlink(lv_timer_t* timer) {
    for (lv_timer_t** p = &lv_global.timer_head; *p; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            return;
        }
    }
}

} // namespace

lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(nullptr, 500, nullptr); }

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data) {
    auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    t->cb = cb;
    t->period = period;
    t->user_data = user_data;
    // A negative count is neither decremented nor equal to 0 in lv_timer_handler, so the timer
    // repeats without end.
    t->repeat_count = -1;
    t->last_run = lv_tick_get();
    t->auto_delete = true;
    lv_timer_t** tail = &lv_global.timer_head;
    while (*tail) tail = &(*tail)->next;
    *tail = t;
    lv_global.timer_list_changed = true;
    return t;
}

void lv_timer_delete(lv_timer_t* timer) {
    LV_ASSERT_NULL(timer);
    timer_unlink(timer);
    // Tells a pass whose callback got here that its own timer pointer may be stale.
    lv_global.timer_list_changed = true;
    lv_free(timer);
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }

// last_run is left alone, so a timer paused for longer than its period is due at once.
void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }

bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }

void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t cb) { timer->cb = cb; }

void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }

// Elapsed time now equals the period, so the next pass runs the timer unless it is paused.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period; }

void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }

void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }

void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) { timer->auto_delete = auto_delete; }

void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }

void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }

uint32_t lv_timer_handler(void) {
    lv_lock();
    lv_global.timer_run_id++;
    bool restart;
    do {
        restart = false;
        for (lv_timer_t* t = lv_global.timer_head; t; t = t->next) {
            uint32_t now = lv_tick_get();
            if (!timer_is_due(t, now)) continue;
            // Marked before the callback, which may delete t or set last_run itself through
            // lv_timer_reset or lv_timer_ready.
            t->run_id = lv_global.timer_run_id;
            t->last_run = now;
            if (t->repeat_count > 0) t->repeat_count--;
            lv_global.timer_list_changed = false;
            if (t->cb) t->cb(t);
            bool changed = lv_global.timer_list_changed;
            if (changed) {
                // The callback may have deleted this very timer.
                lv_timer_t* still = lv_global.timer_head;
                while (still && still != t) still = still->next;
                if (!still) t = nullptr;
            }
            // Tested after the callback, so a callback that sets a new repeat count keeps its
            // timer alive.
            if (t && t->repeat_count == 0) {
                if (t->auto_delete) {
                    lv_timer_delete(t);
                    changed = true;
                } else {
                    t->paused = true;
                }
            }
            // t or its next link may be gone, so the loop must not step on from it.
            if (changed) {
                restart = true;
                break;
            }
        }
    } while (restart);

    // Read afresh because the callbacks took time.
    uint32_t now = lv_tick_get();
    uint32_t next = LV_NO_TIMER_READY;
    for (lv_timer_t* t = lv_global.timer_head; t; t = t->next) {
        if (t->paused) continue;
        uint32_t left = timer_time_left(t, now);
        if (left < next) next = left;
    }
    lv_unlock();
    return next;
}

void lv_timer_periodic_handler(void) {
    uint32_t now = lv_tick_get();
    // The signed difference orders ticks across a wrap, which a plain comparison would not.
    if (int32_t(now - lv_global.periodic_next_tick) < 0) return;
    uint32_t left = lv_timer_handler();
    // Nothing scheduled: look again after one refresh period.
    if (left == LV_NO_TIMER_READY) left = LV_DEF_REFR_PERIOD;
    lv_global.periodic_next_tick = lv_tick_get() + left;
}

void lv_timer_core_deinit(void) {
    while (lv_global.timer_head) lv_timer_delete(lv_global.timer_head);
}
