// Crash handling: the single place where every failed check, assertion,
// fault and fatal error ends.
//
// The crash entry prints the crash report (origin, message, registers, stack
// and heap figures) through the log's raw output and halts for good. It may
// be entered from a thread or an interrupt handler, before or after the
// scheduler started, and never returns.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Crash message codes, carried instead of a text.
#define OPAL_CRASH_CODE_NONE ((uintptr_t)0)   // "Fatal Error"
#define OPAL_CRASH_CODE_ASSERT ((uintptr_t)1) // "opal_assert failed"
#define OPAL_CRASH_CODE_CHECK ((uintptr_t)2)  // "opal_check failed"

// The message of the crash in progress (a text or one of the codes above).
extern const char* volatile __opal_check_message;
// r0 to r11 as the failing code left them, then the link register.
extern uint32_t __opal_check_registers[13];

// The crash entry: `message` is a text pointer or a crash code.
[[noreturn]] void __opal_crash_implementation(uintptr_t message);

// Hook called near the end of every crash report.
void opal_crash_handler(void);

#ifdef __cplusplus
}

[[noreturn]] inline void opal_crash(const char* message = nullptr) {
    __opal_crash_implementation(reinterpret_cast<uintptr_t>(message));
}

inline uintptr_t opal_check_pick_message(uintptr_t code) { return code; }
inline uintptr_t opal_check_pick_message(uintptr_t, const char* text) { return reinterpret_cast<uintptr_t>(text); }
#endif

// opal_check(condition) or opal_check(condition, "text"): always active.
#define opal_check(cond, ...)                                                                                       \
    do {                                                                                                            \
        if (!(cond)) [[unlikely]]                                                                                   \
            __opal_crash_implementation(opal_check_pick_message(OPAL_CRASH_CODE_CHECK __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

// opal_assert(condition): active in this system.
#define opal_assert(cond)                                        \
    do {                                                         \
        if (!(cond)) [[unlikely]]                                \
            __opal_crash_implementation(OPAL_CRASH_CODE_ASSERT); \
    } while (0)
