// Hardware entry points that start-up calls but that this image does not
// build yet.
//
// Every definition here is a placeholder: it does the least that lets the
// runtime start (no hardware is touched). Whoever implements one of these
// functions in its own module deletes its placeholder here in the same
// change; a duplicate shows up as a link error.

#include "opal_hal.h"
#include "opal_hal_debug.h"
#include "opal_hal_interrupt.h"
#include "opal_hal_nvm.h"
#include "opal_hal_serial_control.h"

#include "lib/opal/core/kernel.h"
#include "opal_hal/regs/core_cm33.h"

// Placeholder: no hardware to bring up yet.
void opal_hal_init_early(void) {}

// Placeholder: no hardware to bring up yet.
void opal_hal_init(void) {}

// Placeholder: there is no serial control yet, so the log has no port.
void opal_hal_serial_control_set_logging_config(OpalHalSerialId id, uint32_t baud_rate) {
    (void)id;
    (void)baud_rate;
}

// Placeholder: no boot record yet; no flag is set.
bool opal_hal_nvm_is_flag_set(OpalHalNvmFlag flag) {
    (void)flag;
    return false;
}

// Placeholder: no boot record yet; the normal boot mode.
OpalHalNvmBootMode opal_hal_nvm_get_boot_mode(void) { return OpalHalNvmBootModeNormal; }

// Placeholder: no interrupt table yet, so no exception has a name.
const char* opal_hal_interrupt_get_name(uint32_t exception_number) {
    (void)exception_number;
    return nullptr;
}

// Placeholder: no debug block yet.
void opal_hal_debug_enable(void) {}

// Placeholder: no debug block yet.
void opal_hal_debug_disable(void) {}

// Placeholder: busy-waits on the core's cycle counter (160 MHz) until the
// microsecond timer exists.
void opal_delay_us(uint32_t us) {
    constexpr uint32_t kCyclesPerMicrosecond = 160;
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
    const uint32_t start = DWT->CYCCNT;
    const uint64_t cycles = static_cast<uint64_t>(us) * kCyclesPerMicrosecond;
    uint64_t waited = 0;
    uint32_t last = start;
    while (waited < cycles) {
        const uint32_t now = DWT->CYCCNT;
        waited += static_cast<uint32_t>(now - last);
        last = now;
    }
}
