// The crash report: exact layout for a crash in a thread, in an interrupt
// handler and before the scheduler; the message codes; and that nothing of
// the firmware runs after the halt.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/memmgr.h"
#include "lib/opal/core/thread.h"
#include "sim/port/firmware_entry.h"
#include "tests/core/device_fixture.h"

namespace {

// Boots firmware on a virtual device, makes it crash in different places and compares the captured
// log with the expected report. That report is put together from pieces: a red head with origin
// and message, twelve registers and lr printed as 0, the heap lines and the closing text. Each
// test hands its body to run_firmware and checks the returned DeviceRun once the device has
// stopped, so the checks themselves run outside the firmware. Lambdas passed as plain function
// pointers cannot capture, hence the static and file-level data.
std::string registers_block() {
    std::string text;
    for (int i = 0; i < 12; i++) text += "\r\n\tr" + std::to_string(i) + " : 0";
    return text + "\r\n\tlr : 0";
}

const std::string kTail =
    "No additional crash handler defined.\r\n"
    "\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n";

// The text is compared byte for byte, so the padding and the uneven "\r\n\n" at the end are part
// of the layout.
std::string heap_block(size_t total, size_t free, size_t watermark) {
    return "\r\n\t     heap total: " + std::to_string(total) + "\r\n\t      heap free: " + std::to_string(free) +
           "\r\n\t heap watermark: " + std::to_string(watermark) + "\r\n\n";
}

// Filled by the thread that is about to crash and read by the test after the run, to predict the
// heap lines.
struct HeapFigures {
    size_t total, free, watermark;
};

// Takes the figures after logging and directly before the crash, so whatever logging does to the
// heap is already in them.
int32_t crash_in_gui(void* context) {
    auto* figures = static_cast<HeapFigures*>(context);
    opal_log_puts("before|");
    *figures = {xPortGetTotalHeapSize(), xPortGetFreeHeapSize(), xPortGetMinimumEverFreeHeapSize()};
    opal_check(false);
    return 0;
}

// Writes once per tick without end, so a scheduler still running after the crash would leave
// "chatter|" behind the report.
int32_t lower_priority_chatter(void*) {
    for (;;) {
        opal_log_puts("chatter|");
        opal_delay_tick(1);
    }
}

TEST(CrashReport, ThreadCrashLayoutAndNothingRunsAfterIt) {
    static HeapFigures figures;
    DeviceRun run = run_firmware([] {
        OpalThread* chatter = opal_thread_alloc_ex("Chatter", 2048, lower_priority_chatter, nullptr);
        opal_thread_set_priority(chatter, OpalThreadPriorityLow);
        opal_thread_start(chatter);
        opal_delay_tick(5);
        OpalThread* gui = opal_thread_alloc_ex("Gui", 4096, crash_in_gui, &figures);
        opal_thread_start(gui);
        opal_delay_tick(100);
    });
    ASSERT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
    const size_t start = run.log.find("before|");
    ASSERT_NE(start, std::string::npos) << run.log;
    const std::string report = run.log.substr(start + 7);
    const std::string head =
        "\r\n\x1b[0;31m[CRASH][Gui] opal_check failed" + registers_block() + "\r\n\tstack watermark: ";
    ASSERT_EQ(report.substr(0, head.size()), head);
    const std::string rest = report.substr(head.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(rest, match, std::regex("^([0-9]+)\r\n\t"))) << rest;
    EXPECT_GT(std::stoul(match[1]), 0u);
    EXPECT_LE(std::stoul(match[1]), 4096u);
    EXPECT_EQ(rest.substr(match[1].length()), heap_block(figures.total, figures.free, figures.watermark) + kTail)
        << "nothing may follow the report";
}

// The heap line comes straight after the registers here, where a thread's report has its stack
// watermark.
TEST(CrashReport, InterruptCrashNamesTheExceptionAndHasNoStackLine) {
    DeviceRun run = run_firmware([] {
        opal_log_puts("before|");
        run_in_interrupt([] { opal_crash("bad irq"); });
        opal_log_puts("after the crash|");
    });
    ASSERT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "bad irq");
    const size_t start = run.log.find("before|");
    ASSERT_NE(start, std::string::npos);
    const std::string report = run.log.substr(start + 7);
    const std::string head =
        // Device interrupt 40 (exception 56) carries the HAL's name.
        "\r\n\x1b[0;31m[CRASH][ISR FDCAN1_IT1] bad irq" + registers_block() + "\r\n\t     heap total: ";
    EXPECT_EQ(report.substr(0, head.size()), head) << report;
    EXPECT_EQ(report.find("stack watermark"), std::string::npos);
    EXPECT_EQ(report.find("after the crash"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - kTail.size()), kTail);
}

// A handler that crashes on one text: the crash happens while this thread
// holds the log, and its report still goes out.
void handler_crashing_on_boom(const uint8_t* data, size_t size, void*) {
    // Reacts to this one text; crashing on each chunk would also hit the report's own output.
    if (std::string(reinterpret_cast<const char*>(data), size) == "boom") opal_crash("handler failed");
}

TEST(CrashReport, ACrashInsideALogHandlerIsStillReported) {
    DeviceRun run = run_firmware([] {
        opal_log_add_handler({handler_crashing_on_boom, nullptr});
        opal_log_puts("boom");
    });
    ASSERT_TRUE(run.crashed);
    // The origin is Test because the handler runs in the thread that called opal_log_puts.
    EXPECT_NE(run.log.find("[CRASH][Test] handler failed\r\n\tr0 : 0"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.substr(run.log.size() - kTail.size()), kTail);
}

// A handler that keeps the log for a while (as a slow port would).
void handler_holding_the_log(const uint8_t* data, size_t size, void*) {
    // The delay lets other threads run while this one is still inside the log.
    if (std::string(reinterpret_cast<const char*>(data), size) == "slow") opal_delay_tick(20);
}

int32_t log_slowly(void*) {
    opal_log_puts("slow");
    return 0;
}

// While another thread is in the middle of its output, raw output from
// elsewhere is dropped rather than mixed into it; that includes a crash report.
TEST(CrashReport, ACrashWhileAnotherThreadHoldsTheLogIsDropped) {
    DeviceRun run = run_firmware([] {
        opal_log_add_handler({handler_holding_the_log, nullptr});
        opal_thread_start(opal_thread_alloc_ex("Slow", 2048, log_slowly, nullptr));
        // 5 ticks are fewer than the handler's 20, so Slow still holds the log when the interrupt
        // crashes.
        opal_delay_tick(5);
        run_in_interrupt([] { opal_crash("while held"); });
    });
    ASSERT_TRUE(run.crashed);
    // The message comes from the device's result and not from the log, so it is known although the
    // report was dropped.
    EXPECT_EQ(run.crash_message, "while held");
    // The slow handler is the newest, so it runs first and the capture never
    // saw "slow" either.
    EXPECT_EQ(run.log, "");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct CrashCase {
    const char* name;
    void (*act)();
    const char* message;
};

// Pairs each way to crash with its text: a caller's message replaces the default, as "custom
// check" does for "opal_check failed".
const CrashCase kCrashCases[] = {
    {"CrashWithoutMessage", [] { opal_crash(); }, "Fatal Error"},
    {"CrashWithText", [] { opal_crash("disk on fire"); }, "disk on fire"},
    {"FailedCheck", [] { opal_check(1 == 2); }, "opal_check failed"},
    {"FailedCheckWithText", [] { opal_check(1 == 2, "custom check"); }, "custom check"},
    {"FailedAssert", [] { opal_assert(1 == 2); }, "opal_assert failed"},
    {"Abort", [] { opal_abort(); }, "AbortHandler"},
    {"ThreadCatch", [] { opal_thread_catch(); }, "You are doing it wrong"},
    {"KernelAssert", [] { bramble_kernel_assert_failed(); }, "FreeRTOS Assert"},
};

class CrashMessage : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashMessage, IsPrintedAfterTheOrigin) {
    const CrashCase& c = GetParam();
    DeviceRun run = run_firmware(c.act);
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, c.message);
    // The register line right after the message shows that the message ends there; a longer text
    // with the same beginning would not match.
    EXPECT_NE(run.log.find(std::string("\r\n\x1b[0;31m[CRASH][Test] ") + c.message + "\r\n\tr0 : "), std::string::npos)
        << run.log;
}

INSTANTIATE_TEST_SUITE_P(CrashReport, CrashMessage, testing::ValuesIn(kCrashCases),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// Before the runtime exists the origin is "main" and the report still
// completes.
TEST(CrashReport, CrashBeforeTheFirstThreadSaysMain) {
    DeviceRunOptions options;
    // This hook runs ahead of opal_init, so no thread exists yet and the empty body is not
    // reached.
    options.before_runtime = [] { opal_crash("early"); };
    DeviceRun run = run_firmware([] {}, options);
    ASSERT_TRUE(run.crashed);
    const std::string head = "\r\n\x1b[0;31m[CRASH][main] early" + registers_block() + "\r\n\t     heap total: ";
    EXPECT_EQ(run.log.substr(0, head.size()), head) << run.log;
    // Guards the subtraction below, which would wrap around for a log shorter than the tail.
    ASSERT_GE(run.log.size(), kTail.size());
    EXPECT_EQ(run.log.substr(run.log.size() - kTail.size()), kTail);
}

} // namespace
