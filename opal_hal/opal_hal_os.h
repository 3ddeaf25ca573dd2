// The kernel's hardware side: the SysTick tick and the idle hook.
#pragma once

// Logs "Init OK".
void opal_hal_os_init(void);
// Called from the SysTick handler: feeds the kernel tick once the scheduler
// has started.
void opal_hal_os_tick(void);
