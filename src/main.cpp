// The image's entry after the reset code: runtime, early hardware, the Init
// thread, the scheduler.

#include "lib/opal/bramble.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/opal.h"
#include "opal_hal/opal_hal.h"
#include "opal_hal/opal_hal_serial_control.h"

namespace {

constexpr uint32_t kInitStackSize = 4096;
constexpr uint32_t kLogBaudRate = 230400;

} // namespace

// The Init thread: full hardware start, the log port, the system's start-up,
// then the reclaim loop for the rest of its life.
int32_t init_task(void* context) {
    (void)context;
    opal_hal_init();
    opal_hal_serial_control_set_logging_config(OpalHalSerialIdUsart6, kLogBaudRate);
    bramble_init();
    opal_background();
    return 0;
}

int main(void) {
    opal_init();
    opal_hal_init_early();

    OpalThread* init = opal_thread_alloc_ex("Init", kInitStackSize, init_task, nullptr);
    opal_thread_set_priority(init, OpalThreadPriorityInit);
    opal_thread_start(init);

    opal_run();
    opal_crash("Kernel is Dead");
}
