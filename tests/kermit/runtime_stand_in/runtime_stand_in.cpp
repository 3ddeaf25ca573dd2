// Test stand-in for the runtime's logger and checks (see the headers).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

std::string g_stand_in_log;

void opal_log_print_format(OpalLogLevel level, const char* tag, const char* format, ...) {
    // Levels 0 and 1 have no letter of their own, so two blanks put 'E' at index 2, the value of
    // OpalLogLevelError.
    static const char letters[] = "  EWIDT";
    char text[512];
    va_list args;
    va_start(args, format);
    // Text past 511 characters is cut off and still logged.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_stand_in_log += std::string("[") + (level < 7 ? letters[level] : ' ') + "][" + tag + "] " + text + "\r\n";
}

void opal_stand_in_crash(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}
