// Resets and the sleep permission.

#include "opal_hal_power.h"

#include "lib/opal/core/kernel.h"
#include "opal_hal_cortex.h"
#include "opal_hal_resources.h"

// Restarts the microcontroller or the SiWx917 and answers whether sleep is allowed from one shared
// counter, which starts at zero and so permits sleep.
OpalHalPower opal_hal_power = {0};

namespace {

constexpr uint32_t reset_917_pulse_ms = 20;
constexpr uint32_t reset_917_boot_select_hold_ms = 150;

} // namespace

void opal_hal_power_reset(void) { opal_hal_cortex_system_reset(); }

void opal_hal_power_reset_917(bool to_dfu) {
    // Both levels are set before the pins become outputs, so that reset does not see a stray low
    // pulse.
    opal_hal_gpio_write(&gpio_917_swo, true);
    opal_hal_gpio_write(&gpio_917_rst, true);
    opal_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    opal_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (to_dfu) opal_hal_gpio_write(&gpio_917_swo, false);

    opal_hal_gpio_write(&gpio_917_rst, false);
    opal_delay_ms(reset_917_pulse_ms);
    opal_hal_gpio_write(&gpio_917_rst, true);
    // The chip samples its boot-select line while it starts.
    if (to_dfu) opal_delay_ms(reset_917_boot_select_hold_ms);

    // Analog mode stops driving both lines, leaving SWO free for its trace use.
    opal_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    opal_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}

bool opal_hal_power_sleep_available(void) { return opal_hal_power.insomnia == 0; }
