// Timer over a kernel software timer; the callback runs in the kernel's
// timer task with the timer's own context.

#include "timer.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <timers.h>

#include "check.h"
#include "kernel.h"

struct OpalTimer {
    StaticTimer_t container; // the kernel timer; its handle is this object
    OpalTimerCallback cb_func;
    void* cb_context;
};

namespace {

TimerHandle_t timer_handle(OpalTimer* timer) { return reinterpret_cast<TimerHandle_t>(timer); }

void timer_callback(TimerHandle_t handle) {
    auto* timer = static_cast<OpalTimer*>(pvTimerGetTimerID(handle));
    opal_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

} // namespace

OpalTimer* opal_timer_alloc(OpalTimerCallback func, OpalTimerType type, void* context) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(func != nullptr);
    auto* timer = static_cast<OpalTimer*>(malloc(sizeof(OpalTimer)));
    timer->cb_func = func;
    timer->cb_context = context;
    const UBaseType_t reload = type == OpalTimerTypePeriodic ? pdTRUE : pdFALSE;
    // Created with a period of 1; every start sets the real period.
    TimerHandle_t handle = xTimerCreateStatic(nullptr, 1, reload, timer, timer_callback, &timer->container);
    opal_check(handle == timer_handle(timer));
    return timer;
}

OpalStatus opal_timer_start(OpalTimer* timer, uint32_t ticks) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(timer != nullptr);
    opal_check(ticks != OpalWaitForever);
    // Changing the period also (re)starts the timer from now.
    if (xTimerChangePeriod(timer_handle(timer), ticks, portMAX_DELAY) != pdPASS) return OpalStatusErrorResource;
    return OpalStatusOk;
}

OpalStatus opal_timer_stop(OpalTimer* timer) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(timer != nullptr);
    opal_check(xTimerStop(timer_handle(timer), portMAX_DELAY) == pdPASS);
    return OpalStatusOk;
}

bool opal_timer_is_running(OpalTimer* timer) {
    opal_check(timer != nullptr);
    return xTimerIsTimerActive(timer_handle(timer)) != pdFALSE;
}
