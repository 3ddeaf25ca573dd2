// Support for EXPECT_CRASH.

#include "tests/core/crash_expect.h"

#include <cstdio>
#include <csignal>
#include <sys/wait.h>

#include "lib/opal/core/log.h"

namespace {

// Supplies the parts of a gtest death test for crashes: a log handler that copies the child's log
// to stderr, where gtest looks for the pattern, the pattern itself, and the test of the exit
// status.
void write_to_stderr(const uint8_t* data, size_t size, void*) {
    fwrite(data, 1, size, stderr);
    fflush(stderr);
}

} // namespace

void crash_expect_log_to_stderr() { opal_log_add_handler(OpalLogHandler{write_to_stderr, nullptr}); }

std::string crash_expect_pattern(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        // Makes the message match literally: malloc(0) becomes malloc\(0\).
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    // The second bracket accepts any origin.
    return "\\[CRASH\\]\\[[^]]*\\] " + escaped;
}

bool crash_expect_exited_by_crash(int status) {
    // Outside a virtual device run the halt aborts the process.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}
