// The kernel's hardware side: SysTick feeds the tick; the idle hook sleeps
// only while some component holds insomnia.
//
// On the virtual device the kernel's host port drives the tick and the idle
// state from virtual time itself, so the tick handler and the idle hook are
// device-only.

#include "opal_hal_os.h"

#include "lib/opal/core/log.h"

#if defined(BRAMBLE_DEVICE)
#include "FreeRTOS.h"
#include "task.h"
#include "opal_hal_power.h"
#include "opal_hal/regs/core_cm33.h"

extern "C" void xPortSysTickHandler(void);
#endif

constexpr const char* kTag = "OpalHalOs";

void opal_hal_os_init(void) { OPAL_LOG_I(kTag, "Init OK"); }

void opal_hal_os_tick(void) {
#if defined(BRAMBLE_DEVICE)
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
#endif
}

extern "C" void OpalSysTick_Handler(void) { opal_hal_os_tick(); }

#if defined(BRAMBLE_DEVICE)
// Waits for an interrupt only while sleep is not available; otherwise the
// idle thread spins.
extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_time) {
    (void)expected_idle_time;
    if (!opal_hal_power_sleep_available()) __WFI();
}
#endif
