// SlUpdater attempts on the virtual device: the updater's own event loop,
// stream buffer and timers, the image read from the card through the storage
// service, the SiWx917 model at the far end of the serial line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "sim/core/sim_cpu.h"
#include "tests/kermit/kermit_test_support.h"
#include "tests/sl_updater/sl_updater_line_host.h"
#include "tests/update/update_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Attempt {
    bool installed = false;
    uint64_t elapsed_ns = 0;
    std::vector<std::pair<SlUpdaterProgressPhase, uint8_t>> progress;
};

void note_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    static_cast<Attempt*>(context)->progress.emplace_back(phase, percentage);
}

// One attempt from "/ext/<name>" against `chip`; the device's log comes back in `log`.
Attempt run_attempt(Siwx917BootloaderHost& chip, const char* path, bool stack, uint8_t throttle, uint8_t timeout,
    std::string* log = nullptr) {
    Attempt attempt;
    const DeviceRun run = update_test::run_with_storage({}, [&](Storage*) {
        sl_updater_line_host_install(&chip);
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, note_progress, &attempt);
        const uint64_t start = sim_clock_now_ns();
        attempt.installed = sl_updater_run(updater, path, stack, timeout, throttle);
        attempt.elapsed_ns = sim_clock_now_ns() - start;
        sl_updater_free(updater);
        sl_updater_line_host_remove();
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    if(log) *log = run.log;
    return attempt;
}

void write_image(const char* name, const Bytes& image) {
    update_test::write_file(update_test::card_ext() / name, std::string(image.begin(), image.end()));
}

TEST(SlUpdaterRun, StoresTheCardImageByteForByteAtEachAttemptRate) {
    struct Case {
        const char* name;
        Bytes image;
        bool stack;
        uint8_t throttle;
    };
    const Case cases[] = {
        {"random radio stack at 921600", kermit_test_random_image(40000, 31), true, 0},
        {"zero-filled application at 460800", Bytes(30000, 0), false, 1},
        {"random application at 230400", kermit_test_random_image(20000, 32), false, 2},
        {"1 MB radio stack at 921600", kermit_test_random_image(1 << 20, 33), true, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_image("image.rps", c.image);
        Siwx917BootloaderHost chip;
        std::string log;
        const Attempt attempt = run_attempt(chip, "/ext/image.rps", c.stack, c.throttle, c.stack ? 30 : 15, &log);
        ASSERT_TRUE(attempt.installed) << log;
        EXPECT_EQ(chip.error(), "");
        const Bytes* stored = chip.stored_image(c.stack ? 'B' : '4', c.stack ? '0' : '1');
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(*stored == c.image);
        EXPECT_NE(log.find("BL baud rate set to " + std::to_string(sl_updater_baudrate[c.throttle].baudrate)),
            std::string::npos);
        ASSERT_FALSE(attempt.progress.empty());
        EXPECT_EQ(attempt.progress.back().first, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
    }
}

TEST(SlUpdaterRun, MissingImageFailsAtOnceWithoutTouchingTheChip) {
    Siwx917BootloaderHost chip;
    std::string log;
    const Attempt attempt = run_attempt(chip, "/ext/absent.rps", true, 0, 30, &log);
    EXPECT_FALSE(attempt.installed);
    EXPECT_NE(log.find("[E][SlUpdater] Failed to open firmware file"), std::string::npos) << log;
    EXPECT_EQ(sl_updater_line_host_stats().opens, 0u);
    EXPECT_LT(attempt.elapsed_ns, 100'000'000u);
}

// The watchdog runs from the start of the attempt: reset and boot-select
// hold take 170 ms of it, 3 s of silence end it.
TEST(SlUpdaterRun, SilentChipEndsTheAttemptWithTheWatchdog) {
    write_image("silent.rps", {1, 2, 3});
    Siwx917ModelConfig config;
    config.behaviour = Siwx917Behaviour::Silent;
    Siwx917BootloaderHost chip(config);
    std::string log;
    const Attempt attempt = run_attempt(chip, "/ext/silent.rps", false, 0, 15, &log);
    EXPECT_FALSE(attempt.installed);
    EXPECT_NE(log.find("[W][SlUpdater] Watchdog expired"), std::string::npos) << log;
    EXPECT_NEAR(static_cast<double>(attempt.elapsed_ns) / 1e6, 3000.0 + 20.0, 30.0);
}

TEST(SlUpdaterRun, FailuresOfTheChipFailTheAttempt) {
    const char* behaviours[] = {"install-failure", "nak", "no-lock"};
    write_image("fail.rps", kermit_test_random_image(10000, 34));
    for(const char* name : behaviours) {
        SCOPED_TRACE(name);
        Siwx917ModelConfig config;
        ASSERT_TRUE(siwx917_behaviour_from_name(name, &config.behaviour));
        Siwx917BootloaderHost chip(config);
        std::string log;
        EXPECT_FALSE(run_attempt(chip, "/ext/fail.rps", true, 0, 30, &log).installed);
        EXPECT_NE(log.find("Stopping event loop"), std::string::npos) << log;
    }
}

}  // namespace
