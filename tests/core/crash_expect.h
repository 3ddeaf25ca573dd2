// Expecting a crash report in a test: the statement runs in a child process
// (a gtest death test) whose log is mirrored to stderr, and the child must
// end through the crash halt with a report naming `message`.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Registers a log handler that writes every byte to stderr.
void crash_expect_log_to_stderr();
// The regular expression of a crash report line with `message`.
std::string crash_expect_pattern(const std::string& message);
// True for the way a crash outside a virtual device run ends the process.
bool crash_expect_exited_by_crash(int status);

#define EXPECT_CRASH(statement, message)  \
    EXPECT_EXIT(                          \
        {                                 \
            crash_expect_log_to_stderr(); \
            statement;                    \
        },                                \
        crash_expect_exited_by_crash, crash_expect_pattern(message))
