// The hardware start-up sequences as the image runs them: their log lines in
// order, and the boot record's settings reaching the image's start-up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/models/mcu/sim_mcu.h"
#include "tests/core/device_fixture.h"

namespace {

// "[tag] message" of every log line, in order.
std::vector<std::string> tagged_lines(const std::string& log) {
    // A line ends its colour code with "m", then has "[level][tag] ", a colour reset and the
    // message up to "\r\n". So "[I][Bramble] \x1b[0mBoot mode 1" becomes "[Bramble] Boot mode 1";
    // the level is dropped.
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = log.find("m[", at)) != std::string::npos) {
        const size_t tag_start = log.find("][", at);
        const size_t tag_end = log.find("] \x1b[0m", at);
        const size_t end = log.find("\r\n", tag_end);
        // A search that starts at npos finds nothing, so any missing piece shows up here, and a
        // line cut off at the end of the log is left out.
        if (tag_start == std::string::npos || tag_end == std::string::npos || end == std::string::npos) break;
        // The offsets skip the delimiters: 2 characters for "][" and 6 for the bracket, the space
        // and the four-character colour reset.
        lines.push_back("[" + log.substr(tag_start + 2, tag_end - tag_start - 2) + "] " +
                        log.substr(tag_end + 6, end - tag_end - 6));
        // Going on from the line's end keeps an "m[" inside a message from being taken for a new
        // line.
        at = end;
    }
    return lines;
}

TEST(HardwareStartup, EarlyThenFullSequenceInOrder) {
    const DeviceRun run = run_image(2000);
    ASSERT_FALSE(run.crashed) << run.log;
    std::vector<std::string> hal;
    for (const std::string& line : tagged_lines(run.log)) {
        // The first line tagged Bramble ends the part under test; what is logged from there on is
        // not compared.
        if (line.rfind("[Bramble]", 0) == 0) break;
        hal.push_back(line);
    }
    const std::vector<std::string> expected = {
        "[OpalHalOs] Init OK",
        "[OpalHalVersion] OTP1: valid, OTP2: valid, OTP3: empty, OTP4: empty",
        "[MPU] Initialization successful",
        "[OpalHalClock] Init OK",
        "[OpalHalNvm] Init OK",
        "[OpalHalSDMMC] Init OK",
        "[OpalHalRtc] Init OK",
        "[OpalHalInterrupt] Init OK",
        "[OpalHalSpiConfig] Init OK",
        "[OpalHalI2c] Init OK",
        "[OpalHalSAI] mckdiv: 14, real_freq: 44642",
        "[OpalHalSAI] error: 1.23%",
        "[OpalHalSAI] opal_hal_sai_init done",
    };
    // Compares the whole list, so a missing, extra or reordered line fails as well as a changed
    // one.
    EXPECT_EQ(hal, expected) << run.log;
}

TEST(HardwareStartup, BootRecordSetsTheBootModeAndTheDebugLevel) {
    SimMcuConfig config;
    config.boot_mode = 1;
    config.debug = true;
    // Must come before run_image, which takes no configuration itself: the image reads these
    // settings while it starts.
    sim_mcu_init(config);
    const DeviceRun run = run_image(2000);
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(run.log.find("[I][Bramble] \x1b[0mBoot mode 1\r\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[D][SvcStartup] \x1b[0mStarting service StorageSrv"), std::string::npos) << run.log;
}

TEST(HardwareStartup, WithoutTheDebugFlagDebugLinesStayOut) {
    const DeviceRun run = run_image(2000);
    ASSERT_FALSE(run.crashed) << run.log;
    // Also shows that the log did get as far as the boot mode, so the missing debug lines below
    // are not due to an empty log.
    EXPECT_NE(run.log.find("Boot mode 0"), std::string::npos);
    EXPECT_EQ(run.log.find("[D]"), std::string::npos) << run.log;
}

} // namespace
