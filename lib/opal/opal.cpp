// Runtime start-up before the scheduler, and the Init thread's background.

#include "opal.h"

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

namespace {

// Prepares the runtime's shared services and then hands control to the FreeRTOS scheduler;
// opal_init has to come before opal_run, and opal_background later serves as the reclaim loop.
void opal_check_before_scheduler() {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

} // namespace

void opal_init(void) {
    opal_check_before_scheduler();
    opal_kernel_stack_guard_init();
    // An ending thread posts to this queue, so it has to exist first.
    opal_thread_init();
    opal_log_init();
    opal_record_init();
}

void opal_run(void) {
    opal_check_before_scheduler();
    vTaskStartScheduler();
}

void opal_background(void) { opal_thread_scrub(); }
