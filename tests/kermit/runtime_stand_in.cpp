// Test stand-in for the two runtime entries the Kermit sender calls, used
// while the runtime library is not in the tree: log lines are collected in
// memory and a failed check ends the process.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

std::string g_stand_in_log;

void opal_log_print_format(OpalLogLevel level, const char* tag, const char* format, ...) {
    static const char letters[] = "  EWIDT";
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if(level == OpalLogLevelTrace || level == OpalLogLevelDebug) return;  // the default level is Info
    g_stand_in_log += std::string("[") + (level < 7 ? letters[level] : ' ') + "][" + tag + "] " + text + "\r\n";
}

extern "C" void __opal_crash_implementation(uintptr_t message) {
    fprintf(stderr, "crash: %s\n", message > 2 ? reinterpret_cast<const char*>(message) : "opal_check failed");
    abort();
}
