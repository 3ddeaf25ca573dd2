// The logger on the virtual device: line bytes, levels, handler rules, the
// number printers and raw output from interrupt handlers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "tests/core/device_fixture.h"

namespace {

// Being a std::string, it lets the literals beside it be joined with + into expected text.
const std::string kEsc = "\x1b";

// The delay is the distance to tick 1523 from wherever the firmware body starts, so the time stamp
// is known in advance; the current tick must not be past 1523, or the unsigned difference wraps.
// One line is expected as three chunks: the header up to the colour reset, the formatted message,
// and the line end.
TEST(LogLine, BytesOfOneLineInThreeTransmissions) {
    DeviceRun run = run_firmware([] {
        opal_delay_tick(1523 - opal_get_tick());
        opal_log_print_format(OpalLogLevelInfo, "SvcStartup", "Starting %d services", 6);
    });
    const std::vector<std::string> expected = {
        "1523 " + kEsc + "[0;32m[I][SvcStartup] " + kEsc + "[0m", "Starting 6 services", "\r\n"};
    // Anything sent earlier is ignored by looking at the last three chunks only, and this
    // assertion keeps end() - 3 inside the vector.
    ASSERT_GE(run.chunks.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(run.chunks.end() - 3, run.chunks.end()), expected);
}

// The level is raised to Trace first, because Debug and Trace lines would otherwise be filtered
// out. The table is static so that the lambda can read it without a capture.
TEST(LogLine, EachLevelHasItsLetterAndColour) {
    struct Case {
        OpalLogLevel level;
        const char* header;
    };
    static const Case cases[] = {
        {OpalLogLevelDefault, " \x1b[0m[ ][T] "},
        {OpalLogLevelNone, " \x1b[0m[ ][T] "},
        {OpalLogLevelError, " \x1b[0;31m[E][T] "},
        {OpalLogLevelWarn, " \x1b[0;33m[W][T] "},
        {OpalLogLevelInfo, " \x1b[0;32m[I][T] "},
        {OpalLogLevelDebug, " \x1b[0;34m[D][T] "},
        {OpalLogLevelTrace, " \x1b[0;35m[T][T] "},
    };
    DeviceRun run = run_firmware([] {
        opal_log_set_level(OpalLogLevelTrace);
        for (const Case& c : cases) opal_log_print_format(c.level, "T", "m");
    });
    std::string expected;
    // No delay runs before the lines, so each carries time stamp 0. In "[0mm" the first m ends the
    // colour reset and the second is the message itself.
    for (const Case& c : cases) expected += "0" + std::string(c.header) + kEsc + "[0mm\r\n";
    EXPECT_EQ(run.log, expected);
}

// The first Debug line is printed before a level is set, so it tests the level in force after
// start-up. Setting Default must read back as Info: Info lines pass again and Debug lines stay
// hidden.
TEST(LogLevel, FiltersAboveTheCurrentLevel) {
    DeviceRun run = run_firmware([] {
        opal_log_print_format(OpalLogLevelDebug, "T", "hidden at Info");
        opal_log_print_format(OpalLogLevelNone, "T", "none always passes");
        opal_log_set_level(OpalLogLevelError);
        opal_log_print_format(OpalLogLevelWarn, "T", "hidden at Error");
        opal_log_set_level(OpalLogLevelDefault); // stores Info
        opal_log_print_format(OpalLogLevelInfo, "T", "info again");
        opal_log_print_format(OpalLogLevelDebug, "T", "hidden at Default");
        // The level can only be read on the device, so the result is sent out as raw text and
        // checked in the log afterwards.
        opal_log_puts(opal_log_get_level() == OpalLogLevelInfo ? "level Info\n" : "level wrong\n");
    });
    // One search covers the three suppressed lines, since each has "hidden" in its text; a line
    // meant to pass must not contain that word.
    EXPECT_EQ(run.log.find("hidden"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("none always passes\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("info again\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("level Info\n"), std::string::npos);
}

TEST(LogLevel, AboveTraceIsACrash) {
    DeviceRun run = run_firmware([] { opal_log_set_level(static_cast<OpalLogLevel>(7)); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

// Handlers write into a shared text with their tag.
std::string g_seen;
// The context must point to a terminated string, as it is used as the tag. The data is taken with
// its size, so it needs no terminator.
void handler_a(const uint8_t* data, size_t size, void* context) {
    g_seen += static_cast<const char*>(context) + std::string(reinterpret_cast<const char*>(data), size);
}
// Ignores its context, which is why it can be registered with a null one.
void handler_b(const uint8_t* data, size_t size, void*) {
    g_seen += "B:" + std::string(reinterpret_cast<const char*>(data), size);
}

// A handler is identified by callback and context together: handler_a with ctx1 is refused the
// second time but accepted with ctx2. The latest added is called first, so "x" gives B, A2, A1;
// once ctx1 is removed, "y" gives B, A2.
TEST(LogHandlers, AddRemoveRulesAndOrder) {
    static char ctx1[] = "A1:";
    static char ctx2[] = "A2:";
    std::vector<bool> results;
    run_firmware([&] {
        results.push_back(opal_log_add_handler({handler_a, ctx1}));    // added
        results.push_back(opal_log_add_handler({handler_a, ctx1}));    // equal: refused
        results.push_back(opal_log_add_handler({handler_a, ctx2}));    // other context: added
        results.push_back(opal_log_add_handler({handler_b, nullptr})); // added, called first
        // Drops whatever the handlers received so far, so that the exact comparison below covers
        // the two puts calls only.
        g_seen.clear();
        opal_log_puts("x");
        results.push_back(opal_log_remove_handler({handler_a, ctx1})); // removed
        results.push_back(opal_log_remove_handler({handler_a, ctx1})); // no longer there
        opal_log_puts("y");
    });
    EXPECT_EQ(results, (std::vector<bool>{true, false, true, true, true, false}));
    EXPECT_EQ(g_seen, "B:xA2:xA1:xB:yA2:y");
}

TEST(LogHandlers, NullCallbackIsACrash) {
    DeviceRun run = run_firmware([] { opal_log_add_handler({nullptr, nullptr}); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

TEST(LogRaw, NullTextIsACrash) {
    DeviceRun run = run_firmware([] { opal_log_puts(nullptr); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

// A handler that logs from inside the log: the recursive mutex lets it.
void handler_that_logs(const uint8_t* data, size_t size, void*) {
    static bool inside = false;
    // The nested line comes back to this handler piece by piece. The flag and the exact match on
    // "outer" keep those pieces from starting another line, which would recurse without end.
    if (inside || std::string(reinterpret_cast<const char*>(data), size) != "outer") return;
    inside = true;
    opal_log_print_format(OpalLogLevelInfo, "Inner", "from a handler");
    inside = false;
}

TEST(LogHandlers, AHandlerMayLogAgain) {
    DeviceRun run = run_firmware([] {
        opal_log_add_handler({handler_that_logs, nullptr});
        opal_log_puts("outer");
        opal_log_puts("|done");
    });
    EXPECT_FALSE(run.crashed);
    EXPECT_NE(run.log.find("[Inner] " + kEsc + "[0mfrom a handler\r\n"), std::string::npos) << run.log;
    // Text sent after the nested line still arrives, so the log was usable again once the outer
    // call had returned.
    EXPECT_NE(run.log.find("|done"), std::string::npos);
}

// The cases include zero, which must still give one digit, and values above the signed 32-bit
// range: 0xDEADBEEF has to print as 3735928559, not as a negative number. Hex digits are lower
// case.
TEST(LogNumbers, DecimalAndHexWithoutPadding) {
    struct Case {
        uint32_t value;
        const char* decimal;
        const char* hex;
    };
    static const Case cases[] = {
        {0, "0", "0"},
        {9, "9", "9"},
        {255, "255", "ff"},
        {4096, "4096", "1000"},
        {0xDEADBEEF, "3735928559", "deadbeef"},
        {4294967295u, "4294967295", "ffffffff"},
    };
    DeviceRun run = run_firmware([] {
        for (const Case& c : cases) {
            opal_log_putu32(c.value);
            opal_log_puts(" ");
            opal_log_puthex32(c.value);
            opal_log_puts("\n");
        }
    });
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.decimal) + " " + c.hex + "\n";
    // Comparing the whole log also shows that raw output carries no time stamp, header or added
    // line end.
    EXPECT_EQ(run.log, expected);
}

// In an interrupt handler a line is dropped, raw output goes out while no
// thread holds the log, and is dropped while one does.
void handler_interrupting(const uint8_t* data, size_t size, void*) {
    // Handlers run while the writing thread holds the log, so an interrupt raised from here finds
    // it held. Reacting to "held" alone keeps other output from raising the interrupt too.
    if (std::string(reinterpret_cast<const char*>(data), size) != "held") return;
    run_in_interrupt([] { opal_log_puts("<dropped while held>"); });
}

// The first interrupt comes before the handler is added and while no thread is logging, so its raw
// text must appear and its formatted line must not. The second comes from inside the puts of
// "held", where even raw text is lost. Neither case may crash.
TEST(LogInterrupts, LinesDroppedRawOutputOnlyWhileNobodyHoldsTheLog) {
    DeviceRun run = run_firmware([] {
        run_in_interrupt([] {
            opal_log_print_format(OpalLogLevelError, "Isr", "line from an interrupt");
            opal_log_puts("raw from an interrupt|");
        });
        opal_log_add_handler({handler_interrupting, nullptr});
        opal_log_puts("held");
    });
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.log.find("line from an interrupt"), std::string::npos);
    EXPECT_NE(run.log.find("raw from an interrupt|"), std::string::npos);
    EXPECT_EQ(run.log.find("<dropped while held>"), std::string::npos);
}

} // namespace
