// The kernel's context-switch hook: calls what the runtime installed.

#include "kernel_hooks.h"

namespace {

void (*opal_kernel_task_switch_hook)(void) = nullptr;

} // namespace

extern "C" void opal_kernel_task_switched_in(void) {
    if (opal_kernel_task_switch_hook != nullptr) opal_kernel_task_switch_hook();
}

extern "C" void opal_kernel_set_task_switch_hook(void (*hook)(void)) { opal_kernel_task_switch_hook = hook; }
