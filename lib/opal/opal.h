// Runtime start-up: prepares the runtime before the scheduler starts and
// starts the scheduler. Both calls are for `main` only, before the scheduler
// runs and outside interrupt handlers.
#pragma once

// Thread reclaim queue, logger, record registry.
void opal_init(void);
// Starts the kernel scheduler; does not return while the system runs.
void opal_run(void);
// The Init thread's life after start-up: reclaims finished threads forever.
[[noreturn]] void opal_background(void);
