// Kernel hooks of the runtime; the kernel's configuration includes this file.
//
// On every context switch the processor's stack guard moves to the incoming
// task (once the runtime has installed that hook), so a task that overflows
// its stack faults on its last 32 bytes instead of silently overwriting its
// neighbour. The hook itself depends on nothing, so kernel-only programs
// link it without the rest of the runtime.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// Runs inside the kernel's context switch, with the incoming task current.
void opal_kernel_task_switched_in(void);
// Installs what opal_kernel_task_switched_in runs (null: nothing).
void opal_kernel_set_task_switch_hook(void (*hook)(void));
#ifdef __cplusplus
}
#endif

#define traceTASK_SWITCHED_IN() opal_kernel_task_switched_in()
