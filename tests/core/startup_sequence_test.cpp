// Start-up of the image with a service table of its own: the order of the
// version block, boot mode, each service's start-up up to its first wait,
// and "Startup complete" last; and the same boot twice gives the same bytes.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/firmware_applications_u5/applications.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/thread.h"
#include "tests/core/device_fixture.h"

namespace {

// Each test service logs, yields (Init is below it, so it keeps the
// processor), logs again and waits; the last one then ticks a few times.
int32_t test_service(void* context) {
    (void)context;
    const char* name = opal_thread_get_name(opal_thread_get_current_id());
    opal_log_print_format(
        OpalLogLevelInfo, "TestSvc", "%s up, appid %s", name, opal_thread_get_appid(opal_thread_get_current_id()));
    opal_thread_yield();
    opal_log_print_format(OpalLogLevelInfo, "TestSvc", "%s waiting", name);
    if (std::string(name) == "Third") {
        for (int i = 1; i <= 3; i++) {
            opal_delay_ms(250);
            opal_log_print_format(OpalLogLevelInfo, "TestSvc", "tick %d", i);
        }
    }
    for (;;) opal_thread_flags_wait(1u << 30, OpalFlagWaitAny, OpalWaitForever);
}

} // namespace

const BrambleInternalApplication BRAMBLE_SERVICES[] = {
    {test_service, "First", "first", 2048, BrambleInternalApplicationFlagDefault},
    {test_service, "Second", "second", 2048, BrambleInternalApplicationFlagDefault},
    {test_service, "Third", "third", 4096, BrambleInternalApplicationFlagDefault},
};
const size_t BRAMBLE_SERVICES_COUNT = 3;

namespace {

// The message texts of the log's lines, in order (a message may itself
// hold line breaks, like the version block).
std::vector<std::string> messages_of(const std::string& log) {
    static const std::regex header("[0-9]+ \x1b\\[[0-9;]*m\\[.\\]\\[[^\\]]*\\] \x1b\\[0m");
    std::vector<std::string> messages;
    std::vector<std::pair<size_t, size_t>> headers; // start, length
    for (auto it = std::sregex_iterator(log.begin(), log.end(), header); it != std::sregex_iterator(); ++it) {
        headers.emplace_back(it->position(), it->length());
    }
    for (size_t i = 0; i < headers.size(); i++) {
        const size_t begin = headers[i].first + headers[i].second;
        const size_t end = i + 1 < headers.size() ? headers[i + 1].first : log.size();
        std::string message = log.substr(begin, end - begin);
        if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0)
            message.resize(message.size() - 2);
        messages.push_back(message);
    }
    return messages;
}

TEST(StartupSequence, ServicesStartInOrderAndStartupCompleteComesLast) {
    DeviceRun run = run_image();
    EXPECT_FALSE(run.crashed) << run.log;
    std::vector<std::string> messages = messages_of(run.log);
    // The hardware start-up's own lines come first; the version block follows.
    const auto version = std::find_if(messages.begin(), messages.end(),
        [](const std::string& m) { return m.rfind("\r\n\tFirmware version:\t", 0) == 0; });
    ASSERT_NE(version, messages.end()) << run.log;
    const std::vector<std::string> rest(version + 1, messages.end());
    const std::vector<std::string> expected = {
        "Boot mode 0",
        "Starting 3 services",
        "First up, appid first",
        "First waiting",
        "Second up, appid second",
        "Second waiting",
        "Third up, appid third",
        "Third waiting",
        "Startup complete",
        "tick 1",
        "tick 2",
        "tick 3",
    };
    EXPECT_EQ(rest, expected) << run.log;
    // Tags of the start-up lines.
    EXPECT_NE(run.log.find("[I][Bramble] \x1b[0mBoot mode 0\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("[I][SvcStartup] \x1b[0mStarting 3 services\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("\r\n776 \x1b[0;32m[I][TestSvc] \x1b[0mtick 3\r\n"), std::string::npos) << run.log;
}

// The child half of the determinism test (disabled: BootIsDeterministic
// runs it in child processes) prints the boot log to stdout.
TEST(StartupSequence, DISABLED_PrintBootLogForDeterminismCheck) {
    DeviceRun run = run_image();
    printf("<boot log>");
    fwrite(run.log.data(), 1, run.log.size(), stdout);
    printf("<end %llu ns>", static_cast<unsigned long long>(run.end_ns));
}

std::string boot_log_in_child() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return {};
    const std::string command = std::string("'") + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=StartupSequence.DISABLED_PrintBootLogForDeterminismCheck 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    const size_t begin = output.find("<boot log>");
    const size_t end = output.find("ns>", begin);
    return begin == std::string::npos || end == std::string::npos ? output : output.substr(begin, end - begin);
}

TEST(StartupSequence, BootIsDeterministic) {
    const std::string first = boot_log_in_child();
    const std::string second = boot_log_in_child();
    ASSERT_NE(first.find("Startup complete"), std::string::npos) << first;
    EXPECT_EQ(first, second);
}

} // namespace
