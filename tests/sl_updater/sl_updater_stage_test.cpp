// The SiWx917 update stages: update_task_write_917 on the virtual device with
// a package on the card, the SiWx917 model at the end of the serial line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "sim/core/sim_cpu.h"
#include "tests/kermit/kermit_test_support.h"
#include "tests/sl_updater/sl_updater_line_host.h"
#include "tests/sl_updater/sl_updater_test_log.h"
#include "tests/update/update_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using update_test::card_ext;
using update_test::write_file;

// Runs update_task_write_917 on the virtual device and checks three outcomes: an image stored at
// the first attempt, a chip that never answers, and an image file that is not on the card. Each
// test first puts a package on the card, because run_stage loads the manifest from there, and then
// hands run_stage a chip model. What comes back is a StageRun with the stage's result, the virtual
// time it took, its progress reports and its log, and the tests judge the retries from these. The
// stage image's content matters only through the CRC the manifest gives for it.
const std::string kStage = "updater stage image";

struct Report {
    UpdateExecutorTaskStage stage;
};

// Filled from two sides: record_report appends to reports while the stage runs, run_stage sets the
// rest. If the run ends before the stage is called, result stays false and elapsed_ns stays 0.
struct StageRun {
    bool result = false;
    uint64_t elapsed_ns = 0;
    std::vector<Report> reports;
    std::string log; // without colours
};

// The context is the StageRun that run_stage registered. The text and the number that come with a
// report are dropped, so tests can check the order of stages but not how far each one got.
void record_report(const char*, UpdateExecutorTaskStage stage, uint8_t, void* context) {
    auto* run = static_cast<StageRun*>(context);
    run->reports.push_back({stage});
}

// A package in /ext/update/pkg naming "nwp.rps" and "fw.rps"; the images are
// written only when given.
void write_package(const Bytes* radio, const Bytes* application) {
    const update_test::fs::path pkg = card_ext() / "update" / "pkg";
    write_file(pkg / "stage.bin", kStage);
    // The target and the CRC are computed, so the manifest keeps agreeing with the build and with
    // kStage when either changes. Both 917 images are named here even when their files are not
    // written.
    write_file(pkg / "update.json", "{\"version\": 1, \"target\": " + std::to_string(sim_mcu_build_hw_target()) +
                                        ", \"updater_stage_crc32\": " + std::to_string(update_test::crc32(kStage)) +
                                        ", \"updater_stage\": \"stage.bin\", \"updater_sil_radio_fw\": \"nwp.rps\", "
                                        "\"updater_sil_fw\": \"fw.rps\"}");
    // A null pointer leaves the file off the card while the manifest still names it, which is how
    // the missing-image case is made. The string is built from iterators, so zero bytes in the
    // image are kept.
    if (radio) write_file(pkg / "nwp.rps", std::string(radio->begin(), radio->end()));
    if (application) write_file(pkg / "fw.rps", std::string(application->begin(), application->end()));
}

// Runs the stage for the radio stack or the application image against `chip`.
StageRun run_stage(Siwx917BootloaderHost& chip, bool use_stack_image) {
    StageRun result;
    const DeviceRun run = update_test::run_with_storage({}, [&](Storage* storage) {
        UpdateExecutorTask task = {};
        task.state.status = opal_string_alloc();
        task.storage = storage;
        task.config = update_config_alloc();
        // A failing ASSERT leaves only this lambda; run_stage goes on and returns a result that is
        // still false.
        ASSERT_EQ(update_config_load(task.config, "/ext/update/pkg/update.json"), UpdateConfigValidationOK);
        // Both 917 groups are set whichever image is written, and the total below is summed from
        // them, so the groups have to be set first.
        task.state.groups = UpdateExecutorTaskStageGroup917Radio | UpdateExecutorTaskStageGroup917;
        task.state.total_progress_points = update_executor_task_sum_points(
            task.state.groups, UpdateExecutorTaskStageProgress, UpdateExecutorTaskStageError);
        update_executor_task_set_progress_callback(&task, record_report, &result);
        // The chip has to be on the line before the stage starts and is taken off before the
        // lambda ends, since it belongs to the calling test. The tests still read the line's
        // counters after the removal.
        sl_updater_line_host_install(&chip);
        const uint64_t start = sim_clock_now_ns();
        result.result = update_task_write_917(&task, use_stack_image);
        result.elapsed_ns = sim_clock_now_ns() - start;
        sl_updater_line_host_remove();
        update_config_free(task.config);
        opal_string_free(task.state.status);
    });
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(run.crashed) << run.crash_message;
    result.log = sl_updater_test_log_plain(run.log);
    return result;
}

// The lines must appear in this order.
void expect_lines_in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = log.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing after offset " << from << ": " << line << "\n" << log;
        // Searching on from the end of the match makes repeated lines count separately: three
        // "Watchdog expired" entries need three occurrences. After a missing line the offset
        // stays, so the remaining lines are still checked.
        if (at != std::string::npos) from = at + line.size();
    }
}

size_t count(const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
}

TEST(SlUpdaterStage, RadioStackIsFlashedAtTheFirstAttemptAndMovesOnToInstall) {
    const Bytes image = kermit_test_random_image(60000, 41);
    write_package(&image, nullptr);
    Siwx917BootloaderHost chip;
    const StageRun run = run_stage(chip, true);
    EXPECT_TRUE(run.result) << run.log;
    // Guards the dereference in the next check, as the model returns null when it holds no such
    // image.
    ASSERT_NE(chip.stored_image('B', '0'), nullptr);
    EXPECT_TRUE(*chip.stored_image('B', '0') == image);
    expect_lines_in_order(run.log, {
                                       "[I][UpdExecTask] Starting 917 NWP update from: /ext/update/pkg/nwp.rps",
                                       "[I][SlUpdater] Starting",
                                       "[I][UpdExecTask] Attempt 1/3 for 917 NWP update (baud_throttle_ratio: 0)",
                                       "[W][SlUpdater] Install success",
                                       "[I][UpdExecTask] 917 NWP flashed",
                                       "[I][SlUpdater] Stopped",
                                   });
    EXPECT_EQ(count(run.log, "Attempt "), 1u);
    // Write reports first, then install reports only.
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.front().stage, UpdateExecutorTaskStage917RadioWrite);
    EXPECT_EQ(run.reports.back().stage, UpdateExecutorTaskStage917RadioInstall);
    const auto first_install = std::find_if(run.reports.begin(), run.reports.end(),
        [](const Report& r) { return r.stage == UpdateExecutorTaskStage917RadioInstall; });
    // No write report may follow the first install report. The range cannot be empty here, because
    // the check on the last report already requires an install report.
    EXPECT_TRUE(std::all_of(first_install, run.reports.end(),
        [](const Report& r) { return r.stage == UpdateExecutorTaskStage917RadioInstall; }));
}

// No answer at all: three attempts at falling rates, each ended by the
// watchdog 3 s after the reset.
TEST(SlUpdaterStage, SilentChipFailsThreeAttemptsAtFallingRates) {
    const Bytes image = kermit_test_random_image(1000, 42);
    write_package(nullptr, &image);
    Siwx917ModelConfig config;
    config.behaviour = Siwx917Behaviour::Silent;
    Siwx917BootloaderHost chip(config);
    const StageRun run = run_stage(chip, false);
    EXPECT_FALSE(run.result);
    expect_lines_in_order(run.log, {
                                       "[I][UpdExecTask] Starting 917 FW update from: /ext/update/pkg/fw.rps",
                                       "[I][UpdExecTask] Attempt 1/3 for 917 FW update (baud_throttle_ratio: 0)",
                                       "[W][SlUpdater] Watchdog expired",
                                       "[W][UpdExecTask] 917 FW update attempt 1 failed",
                                       "[I][UpdExecTask] Attempt 2/3 for 917 FW update (baud_throttle_ratio: 1)",
                                       "[W][SlUpdater] Watchdog expired",
                                       "[W][UpdExecTask] 917 FW update attempt 2 failed",
                                       "[I][UpdExecTask] Attempt 3/3 for 917 FW update (baud_throttle_ratio: 2)",
                                       "[W][SlUpdater] Watchdog expired",
                                       "[W][UpdExecTask] 917 FW update attempt 3 failed",
                                       "[E][UpdExecTask] 917 FW update failed after all retries",
                                   });
    // One open per attempt: the line is closed and opened again for each retry.
    EXPECT_EQ(sl_updater_line_host_stats().opens, 3u);
    // About 3.19 s per attempt, the 3 s watchdog plus some 0.19 s around it, so 9.57 s of virtual
    // time in all, give or take 0.05 s.
    EXPECT_NEAR(static_cast<double>(run.elapsed_ns) / 1e9, 3 * 3.19, 0.05);
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.back().stage, UpdateExecutorTaskStage917Write);
}

TEST(SlUpdaterStage, MissingImageFailsAllThreeAttemptsAtOnce) {
    write_package(nullptr, nullptr);
    Siwx917BootloaderHost chip;
    const StageRun run = run_stage(chip, true);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(count(run.log, "[E][SlUpdater] Failed to open firmware file"), 3u) << run.log;
    EXPECT_EQ(count(run.log, "[E][UpdExecTask] 917 NWP update failed after all retries"), 1u);
    // The image file is opened before the line, so a missing file never gets as far as the chip.
    EXPECT_EQ(sl_updater_line_host_stats().opens, 0u);
    // Under 100 ms of virtual time for all three attempts, where a single watchdog wait would take
    // 3 s.
    EXPECT_LT(run.elapsed_ns, 100'000'000u);
}

} // namespace
