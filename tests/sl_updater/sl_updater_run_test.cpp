// SlUpdater attempts on the virtual device: the updater's own event loop,
// stream buffer and timers, the image read from the card through the storage
// service, the SiWx917 model at the far end of the serial line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "sim/core/sim_cpu.h"
#include "tests/kermit/kermit_test_support.h"
#include "tests/sl_updater/sl_updater_line_host.h"
#include "tests/sl_updater/sl_updater_test_log.h"
#include "tests/update/update_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one attempt left behind: its result, its duration in virtual time and the progress reports
// in the order they came.
struct Attempt {
    bool installed = false;
    uint64_t elapsed_ns = 0;
    std::vector<std::pair<SlUpdaterProgressPhase, uint8_t>> progress;
};

void note_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    // The context is the local `attempt` of `run_attempt`, which stays alive until the updater has
    // been freed.
    static_cast<Attempt*>(context)->progress.emplace_back(phase, percentage);
}

// Runs `body` on a fresh device with the storage service (one device per
// test process); returns the device's log without colours.
std::string on_device(const std::function<void()>& body) {
    // The log is available only after the device has finished, so the tests collect results inside
    // `body` and check them against the log afterwards.
    const DeviceRun run = update_test::run_with_storage({}, [&](Storage*) { body(); });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    return sl_updater_test_log_plain(run.log);
}

// One attempt from `path` against `chip`, on the running device.
Attempt run_attempt(Siwx917BootloaderHost& chip, const char* path, bool stack, uint8_t throttle, uint8_t timeout) {
    Attempt attempt;
    // The line has to be in place before the updater runs, and it is taken away only after the
    // updater is freed. Since it is gone on return, the caller may then destroy the chip.
    sl_updater_line_host_install(&chip);
    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, note_progress, &attempt);
    // Just the run itself is timed, without allocating or freeing the updater.
    const uint64_t start = sim_clock_now_ns();
    attempt.installed = sl_updater_run(updater, path, stack, timeout, throttle);
    attempt.elapsed_ns = sim_clock_now_ns() - start;
    sl_updater_free(updater);
    sl_updater_line_host_remove();
    return attempt;
}

void write_image(const char* name, const Bytes& image) {
    // The name is relative to the card's folder on the host, which the device sees as /ext.
    update_test::write_file(update_test::card_ext() / name, std::string(image.begin(), image.end()));
}

TEST(SlUpdaterRun, StoresTheCardImageByteForByteAtEachAttemptRate) {
    struct Case {
        const char* name;
        Bytes image;
        bool stack;
        uint8_t throttle;
    };
    // The cases cover both image kinds and throttles 0 to 2. The zero-filled image is one long run
    // of a single byte value, and the last one, 1,048,576 bytes, is far longer than the others.
    const Case cases[] = {
        {"random radio stack at 921600", kermit_test_random_image(40000, 31), true, 0},
        {"zero-filled application at 460800", Bytes(30000, 0), false, 1},
        {"random application at 230400", kermit_test_random_image(20000, 32), false, 2},
        {"1 MB radio stack at 921600", kermit_test_random_image(1 << 20, 33), true, 0},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(cases); i++) {
        files.push_back("/ext/image" + std::to_string(i) + ".rps");
        // Skips the five characters of "/ext/", so "/ext/image0.rps" is written as "image0.rps".
        // The files must exist before the device starts.
        write_image(files.back().c_str() + 5, cases[i].image);
    }
    std::vector<Attempt> attempts;
    // The chips live outside the device run, so their stored images can still be examined after
    // it.
    std::vector<Siwx917BootloaderHost> chips(std::size(cases));
    const std::string log = on_device([&] {
        // All the attempts share one device, one after another, because a test process can have
        // only one.
        for (size_t i = 0; i < std::size(cases); i++) {
            attempts.push_back(
                run_attempt(chips[i], files[i].c_str(), cases[i].stack, cases[i].throttle, cases[i].stack ? 30 : 15));
        }
    });
    // If the device stopped early there are fewer results than cases, and the loop below would
    // index past the end.
    ASSERT_EQ(attempts.size(), std::size(cases)) << log;
    size_t from = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(attempts[i].installed);
        EXPECT_EQ(chips[i].error(), "");
        const Bytes* stored = chips[i].stored_image(c.stack ? 'B' : '4', c.stack ? '0' : '1');
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(*stored == c.image);
        // Each search starts at the previous case's match, which checks the order too. The match
        // itself is not skipped, so neighbouring cases need different rates: here 921600, 460800,
        // 230400 and 921600 again. After a miss, `from` is npos and the later searches miss as
        // well.
        from = log.find("BL baud rate set to " + std::to_string(sl_updater_baudrate[c.throttle].baudrate), from);
        EXPECT_NE(from, std::string::npos);
        ASSERT_FALSE(attempts[i].progress.empty());
        EXPECT_EQ(attempts[i].progress.back().first, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
    }
}

TEST(SlUpdaterRun, MissingImageFailsAtOnceWithoutTouchingTheChip) {
    Siwx917BootloaderHost chip;
    Attempt attempt;
    const std::string log = on_device([&] { attempt = run_attempt(chip, "/ext/absent.rps", true, 0, 30); });
    EXPECT_FALSE(attempt.installed);
    EXPECT_NE(log.find("[E][SlUpdater] Failed to open firmware file"), std::string::npos) << log;
    // Installing the line zeroed the count, so 0 means that this attempt never opened the port.
    EXPECT_EQ(sl_updater_line_host_stats().opens, 0u);
    // The limit of 100 ms is below the 170 ms that a reset into the bootloader takes, so a reset
    // would show here.
    EXPECT_LT(attempt.elapsed_ns, 100'000'000u);
}

// The reset into the bootloader takes 170 ms (pulse and boot-select hold),
// then 3 s of silence end the attempt, and the reset into normal operation
// takes 20 ms more.
TEST(SlUpdaterRun, SilentChipEndsTheAttemptWithTheWatchdog) {
    write_image("silent.rps", {1, 2, 3});
    Siwx917ModelConfig config;
    config.behaviour = Siwx917Behaviour::Silent;
    Siwx917BootloaderHost chip(config);
    Attempt attempt;
    const std::string log = on_device([&] { attempt = run_attempt(chip, "/ext/silent.rps", false, 0, 15); });
    EXPECT_FALSE(attempt.installed);
    EXPECT_NE(log.find("[W][SlUpdater] Watchdog expired"), std::string::npos) << log;
    EXPECT_NEAR(static_cast<double>(attempt.elapsed_ns) / 1e6, 170.0 + 3000.0 + 20.0, 5.0);
}

TEST(SlUpdaterRun, FailuresOfTheChipFailTheAttempt) {
    write_image("fail.rps", kermit_test_random_image(10000, 34));
    struct Case {
        const char* behaviour;
        const char* line; // the log line that ends the attempt
    };
    // The three cases fail at different stages: after the upload, during it, and at the change of
    // baud rate.
    const Case cases[] = {
        {"install-failure", "[E][SlUpdater] Install failed"},
        {"nak", "[E][SlUpdater] Kermit error"},
        {"no-lock", "[W][SlUpdater] Watchdog expired"},
    };
    std::vector<bool> installed;
    const std::string log = on_device([&] {
        for (const Case& c : cases) {
            Siwx917ModelConfig config;
            siwx917_behaviour_from_name(c.behaviour, &config.behaviour);
            Siwx917BootloaderHost chip(config);
            // A chip per case is enough here, as only the result is kept and the line is removed
            // before the chip goes out of scope.
            installed.push_back(run_attempt(chip, "/ext/fail.rps", true, 0, 30).installed);
        }
    });
    ASSERT_EQ(installed.size(), std::size(cases)) << log;
    size_t from = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].behaviour);
        EXPECT_FALSE(installed[i]);
        // The lines are searched in case order from the previous match, so neighbouring cases need
        // different texts.
        from = log.find(cases[i].line, from);
        EXPECT_NE(from, std::string::npos) << log;
    }
}

} // namespace

namespace {

// After the upload, 3 s of silence switch the watchdog to the install
// timeout; the install progress then climbs from 0 over that timeout.
TEST(SlUpdaterRun, InstallProgressRunsOverTheInstallTimeout) {
    struct Case {
        const char* name;
        bool stack;
        uint8_t timeout;
        uint32_t install_ms;
    };
    // Both install times are longer than the 3 s of silence, so the watchdog switches over, and
    // end well inside the install timeout: 9 of 30 s and 6 of 15 s are used.
    const Case cases[] = {{"radio stack", true, 30, 12000}, {"application", false, 15, 9000}};
    write_image("install.rps", kermit_test_random_image(5000, 35));
    std::vector<Attempt> attempts;
    const std::string log = on_device([&] {
        for (const Case& c : cases) {
            Siwx917ModelConfig config;
            config.install_time_ms = c.install_ms;
            Siwx917BootloaderHost chip(config);
            attempts.push_back(run_attempt(chip, "/ext/install.rps", c.stack, 0, c.timeout));
        }
    });
    ASSERT_EQ(attempts.size(), std::size(cases)) << log;
    size_t from = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(attempts[i].installed);
        from = log.find("Setting install timeout to " + std::to_string(c.timeout) + " seconds", from);
        EXPECT_NE(from, std::string::npos) << log;
        std::vector<uint8_t> install;
        for (const auto& [phase, pct] : attempts[i].progress) {
            // Upload reports are left out, since their percentages follow a scale of their own.
            if (phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL) install.push_back(pct);
        }
        // With a report every 100 ms, 9 s and 6 s give roughly 90 and 60 of them; ten is a loose
        // lower bound that keeps the checks below from passing on a handful.
        ASSERT_GE(install.size(), 10u);
        EXPECT_EQ(install.front(), 0);
        EXPECT_TRUE(std::is_sorted(install.begin(), install.end()));
        // The result comes install_ms after the upload; the progress counts
        // from 3 s after the last byte, one report per 100 ms tick.
        EXPECT_NEAR(install.back(), (c.install_ms - 3000) * 100 / (c.timeout * 1000u), 1);
    }
}

// A line that delivers more than the receive buffer holds in one interrupt.
void flood_rx(SlUpdaterLineRx rx, void* context) {
    const std::string text(sl_updater_rx_buffer_size + 100, 'x');
    // Everything goes in with a single call, 100 bytes more than fit, so the updater gets no
    // chance to empty the buffer in between.
    rx(reinterpret_cast<const uint8_t*>(text.data()), text.size(), context);
}

// Kept in globals because the line's functions are plain pointers and their lambdas can't capture
// anything. Opening the line fills them in, and the reset uses them.
SlUpdaterLineRx g_flood_rx;
void* g_flood_context;

// A line without a chip behind it: it swallows what is sent, accepts every rate and detects none.
// The flood relies on the updater opening the line before it resets the chip. The reset into
// normal operation delivers nothing.
const SlUpdaterLine kFloodLine = {
    [](void*, uint32_t, SlUpdaterLineRx rx, void* context) {
        g_flood_rx = rx;
        g_flood_context = context;
        return true;
    },
    [](void*) {},
    [](void*, const uint8_t*, size_t) {},
    [](void*, uint32_t baud_rate) { return baud_rate; },
    [](void*, uint32_t, uint32_t*) { return false; },
    [](void*, bool to_dfu) {
        // The chip answers its reset with more text than the buffer holds.
        if (to_dfu) flood_rx(g_flood_rx, g_flood_context);
    },
};

TEST(SlUpdaterRun, FullReceiveBufferFailsTheAttempt) {
    write_image("flood.rps", {1, 2, 3});
    // Starts as true so that the check below can pass only if the run really took place and
    // returned false.
    bool installed = true;
    const std::string log = on_device([&] {
        sl_updater_line_set(&kFloodLine, nullptr);
        SlUpdater* updater = sl_updater_alloc();
        installed = sl_updater_run(updater, "/ext/flood.rps", true, 30, 0);
        sl_updater_free(updater);
        // Takes the line away again once the updater that used it is freed.
        sl_updater_line_set(nullptr, nullptr);
    });
    EXPECT_FALSE(installed);
    EXPECT_NE(log.find("[E][SlUpdater] Serial receive buffer full"), std::string::npos) << log;
    // Without this line in the log, it was the full buffer that ended the attempt and not the 3 s
    // of silence that would follow.
    EXPECT_EQ(log.find("Watchdog expired"), std::string::npos);
}

} // namespace
