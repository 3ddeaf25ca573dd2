// NS4168 amplifier control line.

#include "lib/drivers/ns4168/ns4168.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    opal_check(gpio_pin != nullptr);
    auto* handle = static_cast<NS4168*>(malloc(sizeof(NS4168)));
    opal_check(handle != nullptr);
    handle->gpio_pin = gpio_pin;
    return handle;
}

void ns4168_init(NS4168* handle) {
    opal_check(handle != nullptr);
    // The output latch first: the pin never drives high.
    opal_hal_gpio_write(handle->gpio_pin, false);
    opal_hal_gpio_init_simple(handle->gpio_pin, GpioModeOutputPushPull);
}
