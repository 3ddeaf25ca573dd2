// Device half of the crash's platform operations (Cortex-M33).

#include "crash_platform.h"

#include "opal_hal/regs/core_cm33.h"

namespace {

constexpr uint32_t kDhcsrDebugEnable = 1u << 0; // C_DEBUGEN

} // namespace

// Called first thing by the crash entry, so the argument registers and the
// callee-saved registers still hold what the failing code left in them; the
// link register is the crash entry's return address into that code.
__attribute__((noinline)) void opal_crash_platform_capture_registers(uint32_t registers[13]) {
    __asm volatile(
        "str r0, [%0, #0]\n"
        "str r1, [%0, #4]\n"
        "str r2, [%0, #8]\n"
        "str r3, [%0, #12]\n"
        "str r4, [%0, #16]\n"
        "str r5, [%0, #20]\n"
        "str r6, [%0, #24]\n"
        "str r7, [%0, #28]\n"
        "str r8, [%0, #32]\n"
        "str r9, [%0, #36]\n"
        "str r10, [%0, #40]\n"
        "str r11, [%0, #44]\n"
        "str lr, [%0, #48]\n"
        :
        : "r"(registers)
        : "memory");
}

bool opal_crash_platform_is_debugger_attached(void) { return (CoreDebug->DHCSR & kDhcsrDebugEnable) != 0; }

void opal_crash_platform_halt(const uint32_t registers[13], bool debugger, const char* message) {
    (void)message;
    // Put the failing code's registers back for the debugger to see, then
    // stay halted with interrupts off.
    __asm volatile(
        "mov r12, %0\n"
        "ldr r0, [r12, #0]\n"
        "ldr r1, [r12, #4]\n"
        "ldr r2, [r12, #8]\n"
        "ldr r3, [r12, #12]\n"
        "ldr r4, [r12, #16]\n"
        "ldr r5, [r12, #20]\n"
        "ldr r6, [r12, #24]\n"
        "ldr r8, [r12, #32]\n"
        "ldr r9, [r12, #36]\n"
        "ldr r10, [r12, #40]\n"
        "ldr r11, [r12, #44]\n"
        :
        : "r"(registers)
        : "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r8", "r9", "r10", "r11", "r12", "memory");
    for (;;) {
        if (debugger) __BKPT(0);
        __WFI();
    }
}
