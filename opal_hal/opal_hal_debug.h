// The MCU debug block: debugging in low-power modes.
#pragma once

void opal_hal_debug_enable(void);
void opal_hal_debug_disable(void);
