// Debug support in low-power modes.
#pragma once

// Keeps the debug connection alive in Stop and Standby.
void opal_hal_debug_enable(void);
// Lets Stop and Standby switch the debug connection off.
void opal_hal_debug_disable(void);
