// The crash report. Prints through the log's raw output only (no heap, no
// kernel calls that could wait), so it works from any context and before the
// scheduler or the heap exist.

#include "check.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <task.h>

#include "crash_platform.h"
#include "log.h"
#include "memmgr.h"
#include "opal_hal/opal_hal_debug.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/core_cm33.h"

const char* volatile __opal_check_message = nullptr;
uint32_t __opal_check_registers[13];

namespace {

// Set by the first crash: a crash while reporting goes straight to the halt.
volatile bool opal_crash_in_progress = false;

const char* crash_message_text(uintptr_t message) {
    switch (message) {
    case OPAL_CRASH_CODE_NONE: return "Fatal Error";
    case OPAL_CRASH_CODE_ASSERT: return "opal_assert failed";
    case OPAL_CRASH_CODE_CHECK: return "opal_check failed";
    default: return reinterpret_cast<const char*>(message);
    }
}

void crash_print_origin(bool in_exception) {
    if (in_exception) {
        const uint32_t exception_number = __get_IPSR();
        opal_log_puts("[ISR ");
        const char* name = opal_hal_interrupt_get_name(exception_number);
        if (name != nullptr) {
            opal_log_puts(name);
        } else {
            opal_log_putu32(exception_number);
        }
        opal_log_puts("] ");
    } else if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && xTaskGetCurrentTaskHandle() != nullptr) {
        opal_log_puts("[");
        opal_log_puts(pcTaskGetName(nullptr));
        opal_log_puts("] ");
    } else {
        opal_log_puts("[main] ");
    }
}

void crash_print_registers() {
    for (uint32_t i = 0; i < 12; i++) {
        opal_log_puts("\r\n\tr");
        opal_log_putu32(i);
        opal_log_puts(" : ");
        opal_log_puthex32(__opal_check_registers[i]);
    }
    opal_log_puts("\r\n\tlr : ");
    opal_log_puthex32(__opal_check_registers[12]);
}

void crash_print_heap() {
    // Before the heap's first use there is nothing to report; the figures
    // print as 0 instead of failing a second time.
    const bool ready = memmgr_heap_is_initialized();
    opal_log_puts("\r\n\t     heap total: ");
    opal_log_putu32(ready ? static_cast<uint32_t>(xPortGetTotalHeapSize()) : 0);
    opal_log_puts("\r\n\t      heap free: ");
    opal_log_putu32(static_cast<uint32_t>(xPortGetFreeHeapSize()));
    opal_log_puts("\r\n\t heap watermark: ");
    opal_log_putu32(static_cast<uint32_t>(xPortGetMinimumEverFreeHeapSize()));
    opal_log_puts("\r\n\n");
}

} // namespace

extern "C" __attribute__((weak)) void opal_crash_handler(void) {
    opal_log_puts("No additional crash handler defined.\r\n");
}

extern "C" void __opal_crash_implementation(uintptr_t message) {
    __disable_irq();
    __opal_check_message = reinterpret_cast<const char*>(message);
    opal_crash_platform_capture_registers(__opal_check_registers);
    const bool in_exception = __get_IPSR() != 0;
    const char* text = crash_message_text(message);

    if (opal_crash_in_progress) {
        // A crash while reporting: no second report, just stop.
        opal_crash_platform_halt(__opal_check_registers, false, text);
    }
    opal_crash_in_progress = true;
    {
        opal_log_puts("\r\n\033[0;31m[CRASH]");
        crash_print_origin(in_exception);
        opal_log_puts(text);
        crash_print_registers();
        if (!in_exception && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED &&
            xTaskGetCurrentTaskHandle() != nullptr) {
            opal_log_puts("\r\n\tstack watermark: ");
            opal_log_putu32(static_cast<uint32_t>(uxTaskGetStackHighWaterMark(nullptr) * 4));
        }
        crash_print_heap();
        opal_crash_handler();
    }

    const bool debugger = opal_crash_platform_is_debugger_attached();
    opal_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    opal_log_puts("\033[0m");
    opal_log_puts("\r\n");
    opal_hal_debug_enable();
    opal_crash_platform_halt(__opal_check_registers, debugger, text);
}

// The C library's abort ends here (on the virtual device the firmware's
// abort is renamed, so the host keeps its own).
extern "C" [[noreturn]] void abort(void) { __opal_crash_implementation(reinterpret_cast<uintptr_t>("AbortHandler")); }

// The C library's assertion routine.
#if !defined(BRAMBLE_SIM)
extern "C" void __assert_func(const char* file, int line, const char* function, const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    __opal_crash_implementation(reinterpret_cast<uintptr_t>(expression));
}
#endif
