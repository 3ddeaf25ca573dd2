// NS4168 class-D amplifier: its one control line (CTRL, the enable).
//
// Rule: the line is driven low before it becomes an output, so the amplifier
// never sees a high level while the device starts.
#pragma once

#include "opal_hal/opal_hal_gpio.h"

typedef struct {
    const GpioPin* gpio_pin; // the amplifier's CTRL input
} NS4168;

// Stores the pin; from the heap, never freed. Failed checks: a null pin, no memory.
NS4168* ns4168_alloc(const GpioPin* gpio_pin);
// The amplifier off: CTRL low, then push-pull output.
void ns4168_init(NS4168* handle);
