// The front panel's power line on PB12: open drain with pull-up, so the panel
// is powered while nobody pulls the line low. Another circuit shares the line
// and may pull it low; both edges raise the line's interrupt.

#include "applications/services/front_display/front_display_i.h"

#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_resources.h"

void opal_hal_display_power_pin_init(void) {
    // The edge triggers are set up first, while the line is still masked, so
    // the output configuration that follows keeps them.
    opal_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    opal_hal_gpio_write(&gpio_front_display_power_en, true);
    opal_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

void opal_hal_display_power_enable(void) { opal_hal_gpio_write(&gpio_front_display_power_en, true); }

void opal_hal_display_power_disable(void) { opal_hal_gpio_write(&gpio_front_display_power_en, false); }

bool opal_hal_display_power_pin_read(void) { return opal_hal_gpio_read(&gpio_front_display_power_en); }

void opal_hal_display_power_pin_attach_callback(void (*callback)(void* context), void* context) {
    opal_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void opal_hal_display_power_pin_interrupt_enable(void) {
    opal_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void opal_hal_display_power_pin_interrupt_disable(void) {
    opal_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}
