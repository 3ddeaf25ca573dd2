// Whole bootloader sessions: the dialog and the Kermit sender against the
// SiWx917 model over the virtual UART, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/models/siwx917/siwx917_link_host.h"
#include "tests/kermit/kermit_test_support.h"
#include "tests/test_out.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The log lines of the SlUpdater tag since `from`, without ticks; repeats of
// a line in a row count once (the leader goes out once per received chunk,
// and the chunk count depends on timing).
std::vector<std::string> updater_lines(size_t from) {
    std::vector<std::string> lines;
    const std::string log = kermit_test_log().substr(from);
    size_t at = 0;
    while ((at = log.find("][SlUpdater] ", at)) != std::string::npos) {
        const size_t start = at + 13;
        const size_t end = log.find("\r\n", start);
        const std::string line = log.substr(start, end - start);
        if (lines.empty() || lines.back() != line) lines.push_back(line);
        at = end;
    }
    return lines;
}

bool log_has(size_t from, const std::string& text) { return kermit_test_log().find(text, from) != std::string::npos; }

TEST(SlUpdaterSession, RadioStackDialogRunsInOrderAndStoresTheImage) {
    const Bytes image = kermit_test_random_image(50000, 21);
    Siwx917BootloaderHost chip;
    Siwx917Link link(chip);
    const size_t from = kermit_test_log().size();
    ASSERT_TRUE(link.run_attempt(image, true, 0, 30)) << kermit_test_log().substr(from);
    EXPECT_EQ(chip.error(), "");
    const std::vector<std::string> expected = {
        "Leader sent: U",
        "UART Baud Rate change request sent: b",
        "UART Baud Rate speed request sent: 4",
        "Reference baud set 919540", // 160 MHz / divider 174
        "Baud rate auto set 935424", // the chip runs 1.5 % fast
        "New Leader sent: U",
        "BL baud rate set to 921600",
        "Image type set to: B",
        "Image slot set to: 0",
        "Kermit init",
        "Kermit upload complete",
        "Install success",
        "Stopping event loop, state: 10",
    };
    EXPECT_EQ(updater_lines(from), expected);
    ASSERT_NE(chip.stored_image('B', '0'), nullptr);
    EXPECT_TRUE(*chip.stored_image('B', '0') == image);
    EXPECT_EQ(chip.stored_image('4', '1'), nullptr);
}

// Every row of the baud-rate menu down to 38400, for both image kinds. (At
// 9600 a full 9 KB packet takes longer than the 3 s watchdog allows.)
TEST(SlUpdaterSession, EachBaudRateDeliversTheImageByteForByte) {
    const Bytes image = kermit_test_random_image(20000, 22);
    for (uint8_t throttle = 0; throttle < sl_updater_baudrate_count - 1; throttle++) {
        for (bool stack : {true, false}) {
            SCOPED_TRACE("throttle " + std::to_string(throttle) + (stack ? " radio stack" : " application"));
            Siwx917BootloaderHost chip;
            Siwx917Link link(chip);
            const size_t from = kermit_test_log().size();
            EXPECT_TRUE(link.run_attempt(image, stack, throttle, stack ? 30 : 15));
            EXPECT_EQ(chip.error(), "");
            const Bytes* stored = chip.stored_image(stack ? 'B' : '4', stack ? '0' : '1');
            ASSERT_NE(stored, nullptr);
            EXPECT_TRUE(*stored == image);
            EXPECT_TRUE(log_has(from, "BL baud rate set to " + std::to_string(sl_updater_baudrate[throttle].baudrate)));
        }
    }
}

TEST(SlUpdaterSession, ModelBehavioursEndTheAttemptAsTheyShould) {
    struct Case {
        const char* behaviour;
        bool installed;
        std::vector<const char*> log; // lines expected, in any order
        Si917BootloaderState state;
    };
    const Case cases[] = {
        {"normal", true, {"[W][SlUpdater] Install success"}, Si917BootloaderStateInstallSuccess},
        {"silent", false, {"[W][SlUpdater] Watchdog expired"}, Si917BootloaderStateInit},
        {"install-failure", false, {"[E][SlUpdater] Install failed"}, Si917BootloaderStateInstallFail},
        {"nak", false, {"[E][Kermit] NAK received", "[E][SlUpdater] Kermit error"}, Si917BootloaderStateKermitSend},
        {"wrong-sequence", false, {"[E][Kermit] Broken sequencing", "[E][SlUpdater] Kermit error"},
            Si917BootloaderStateKermitSend},
        {"short-send-init", false, {"[E][Kermit] Invalid ACK packet size: 9"}, Si917BootloaderStateKermitSend},
        {"small-max-packet", true, {"Established max len: 20, max ext len: 200"}, Si917BootloaderStateInstallSuccess},
        {"no-lock", false, {"[E][SlUpdater] Baud rate auto set failed", "[W][SlUpdater] Watchdog expired"},
            Si917BootloaderStateChangeBaudRateNewLeader},
        {"garbage", true, {"[W][SlUpdater] Install success"}, Si917BootloaderStateInstallSuccess},
        {"slow-install", false, {"Setting install timeout to 30 seconds", "[W][SlUpdater] Watchdog expired"},
            Si917BootloaderStateWaitInstall},
        {"split-prompts", true, {"[W][SlUpdater] Install success"}, Si917BootloaderStateInstallSuccess},
    };
    const Bytes image = kermit_test_random_image(30000, 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Siwx917ModelConfig config;
        ASSERT_TRUE(siwx917_behaviour_from_name(c.behaviour, &config.behaviour));
        Siwx917BootloaderHost chip(config);
        Siwx917Link link(chip);
        const size_t from = kermit_test_log().size();
        EXPECT_EQ(link.run_attempt(image, true, 0, 30), c.installed);
        EXPECT_EQ(link.state(), c.state);
        for (const char* line : c.log)
            EXPECT_TRUE(log_has(from, line)) << line << "\n" << kermit_test_log().substr(from);
        EXPECT_EQ(chip.error(), "") << "the dialog itself must never break the protocol";
    }
}

// With no answer at all the attempt ends 3 s after it began (the reset and
// the 3 s watchdog counted from the start of the attempt).
TEST(SlUpdaterSession, SilentChipFailsTheAttemptAfterThreeSeconds) {
    Siwx917ModelConfig config;
    config.behaviour = Siwx917Behaviour::Silent;
    Siwx917BootloaderHost chip(config);
    Siwx917Link link(chip);
    EXPECT_FALSE(link.run_attempt({1, 2, 3}, true, 0, 30));
    EXPECT_EQ(link.stats().end_us - link.stats().start_us, 3'000'000u + 20'000u);
}

// After the upload, 3 s of silence switch the watchdog to the install
// timeout, and the install progress then climbs from 0 over that timeout.
TEST(SlUpdaterSession, InstallProgressRunsOverTheInstallTimeout) {
    struct Case {
        bool stack;
        uint8_t timeout;
        uint32_t install_ms;
    };
    const Case cases[] = {{true, 30, 12000}, {false, 15, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack ? "radio stack" : "application");
        Siwx917ModelConfig config;
        config.install_time_ms = c.install_ms;
        Siwx917BootloaderHost chip(config);
        Siwx917Link link(chip);
        const size_t from = kermit_test_log().size();
        ASSERT_TRUE(link.run_attempt(kermit_test_random_image(5000, 24), c.stack, 0, c.timeout));
        EXPECT_TRUE(log_has(from, "Setting install timeout to " + std::to_string(c.timeout) + " seconds"));
        std::vector<uint8_t> install;
        for (const auto& [phase, pct] : link.progress()) {
            if (phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL) install.push_back(pct);
        }
        ASSERT_GE(install.size(), 10u);
        EXPECT_EQ(install.front(), 0);
        EXPECT_TRUE(std::is_sorted(install.begin(), install.end()));
        // The result comes install_ms after the upload; the progress counts
        // from 3 s after the last byte.
        const unsigned expected_last = (c.install_ms - 3000) * 100 / (c.timeout * 1000u);
        EXPECT_NEAR(install.back(), expected_last, 1);
    }
}

TEST(SlUpdaterSession, UploadProgressReachesNinetyNineBeforeTheInstall) {
    const Bytes image = kermit_test_random_image(100000, 25);
    Siwx917BootloaderHost chip;
    Siwx917Link link(chip);
    ASSERT_TRUE(link.run_attempt(image, false, 1, 15));
    std::vector<uint8_t> upload;
    for (const auto& [phase, pct] : link.progress()) {
        if (phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) upload.push_back(pct);
    }
    ASSERT_FALSE(upload.empty());
    EXPECT_TRUE(std::is_sorted(upload.begin(), upload.end()));
    EXPECT_EQ(upload.back(), 99); // position * 100 / (size + 1)
}

// The install result may come in the same chunk as the last acknowledgement
// (an instant install, a worker slow to take the chunk): it must count.
TEST(SlUpdaterSession, ResultInTheChunkOfTheLastAcknowledgementIsRecognised) {
    Siwx917ModelConfig config;
    config.install_time_ms = 0;
    Siwx917BootloaderHost chip(config);
    Siwx917Link link(chip, {.chunk_latency_us = 5000});
    const size_t from = kermit_test_log().size();
    EXPECT_TRUE(link.run_attempt(kermit_test_random_image(10000, 26), true, 0, 30)) << kermit_test_log().substr(from);
}

// A chip whose clock is off by more than a byte tolerates: only the rate
// measured on its "U" makes the link work.
TEST(SlUpdaterSession, AutomaticBaudDetectionFollowsAChipClockFarOff) {
    for (int32_t ppm : {-50000, 50000}) {
        SCOPED_TRACE(ppm);
        Siwx917ModelConfig config;
        config.clock_error_ppm = ppm;
        Siwx917BootloaderHost chip(config);
        Siwx917Link link(chip);
        const size_t from = kermit_test_log().size();
        EXPECT_TRUE(link.run_attempt(kermit_test_random_image(10000, 27), true, 1, 30));
        const long chip_rate = std::lround(460800 * (1 + ppm / 1e6));
        EXPECT_TRUE(log_has(from, "Baud rate auto set " + std::to_string(chip_rate)));
    }
}

TEST(SlUpdaterSession, FullReceiveBufferFailsTheAttempt) {
    Siwx917BootloaderHost chip;
    Siwx917Link link(chip, {.chunk_latency_us = 20000, .rx_buffer_size = 16});
    const size_t from = kermit_test_log().size();
    EXPECT_FALSE(link.run_attempt({1, 2, 3}, true, 0, 30));
    EXPECT_TRUE(log_has(from, "[E][SlUpdater] Serial receive buffer full"));
}

// The radio stack is several of the store's pieces long and not a whole
// number of them; the chip made next with the same state folder has both.
TEST(SlUpdaterSession, StoredImagesAreWrittenToTheModelsFoldersAndReadBackByTheNextChip) {
    const std::filesystem::path folder = bramble_test_out() / "siwx917_images";
    const std::filesystem::path state = bramble_test_out() / "siwx917_state";
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(state);
    const Bytes nwp = kermit_test_random_image(200001, 28);
    const Bytes m4 = kermit_test_every_byte_image(9000);
    Siwx917ModelConfig config;
    config.image_folder = folder.string();
    config.state_folder = state.string();
    Siwx917BootloaderHost chip(config);
    Siwx917Link link(chip);
    ASSERT_TRUE(link.run_attempt(nwp, true, 0, 30));
    ASSERT_TRUE(link.run_attempt(m4, false, 0, 15));
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    for (const std::filesystem::path& f : {folder, state}) {
        SCOPED_TRACE(f.string());
        EXPECT_TRUE(read(f / Siwx917BootloaderHost::image_file_name('B', '0')) == nwp);
        EXPECT_TRUE(read(f / Siwx917BootloaderHost::image_file_name('4', '1')) == m4);
    }
    const Siwx917BootloaderHost next(config);
    ASSERT_NE(next.stored_image('B', '0'), nullptr);
    ASSERT_NE(next.stored_image('4', '1'), nullptr);
    EXPECT_TRUE(*next.stored_image('B', '0') == nwp);
    EXPECT_TRUE(*next.stored_image('4', '1') == m4);
    EXPECT_EQ(next.stored_image('B', '1'), nullptr);
}

} // namespace
