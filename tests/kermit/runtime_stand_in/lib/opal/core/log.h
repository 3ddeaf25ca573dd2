// Test stand-in for the runtime's logger while the runtime is not in the
// tree: the same names, lines collected in memory (runtime_stand_in.cpp).
#pragma once
#include <stdint.h>
typedef enum : uint8_t {
    OpalLogLevelDefault = 0,
    OpalLogLevelNone = 1,
    OpalLogLevelError = 2,
    OpalLogLevelWarn = 3,
    OpalLogLevelInfo = 4,
    OpalLogLevelDebug = 5,
    OpalLogLevelTrace = 6,
} OpalLogLevel;
void opal_log_print_format(OpalLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
