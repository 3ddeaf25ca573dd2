// The update task's stage tables, error texts and overall-percentage rule,
// driven through the one reporting entry on a task whose state the test sets
// as the manifest stage would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "tests/core/device_fixture.h"

namespace {

// Feeds stage and percent reports to a bare update task and compares the callback's status text,
// stage and overall percentage with hand-computed values. A helper builds the task on the device
// and records callbacks in a vector; another sets the chosen groups and their point total, which
// the percentage rule divides by. Lookup tables for texts, weights and errors are tested directly.
// The last part passes invalid arguments and expects the firmware to stop on a failed check.
struct Report {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t overall;
};

// The context is the vector given at registration. The status is stored as a std::string, so a
// later change to the task's own text cannot alter an earlier report.
void record_report(const char* status, UpdateExecutorTaskStage stage, uint8_t overall, void* context) {
    static_cast<std::vector<Report>*>(context)->push_back({status, stage, overall});
}

// Runs `body` on the device with a bare task (no worker, no package) that
// records every callback.
void with_task(const std::function<void(UpdateExecutorTask*, std::vector<Report>&)>& body) {
    const DeviceRun run = run_firmware([&] {
        // Zeroed state means no groups and a point total of 0, the condition before a manifest has
        // been read. The status string has to be allocated by hand because error texts are written
        // into it.
        UpdateExecutorTask task = {};
        task.state.status = opal_string_alloc();
        std::vector<Report> reports;
        update_executor_task_set_progress_callback(&task, record_report, &reports);
        body(&task, reports);
        opal_string_free(task.state.status);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
}

// As the manifest stage leaves the state once it has chosen the groups.
void select(UpdateExecutorTask* task, uint8_t groups) {
    task->state.groups = groups;
    task->state.total_progress_points =
        update_executor_task_sum_points(groups, UpdateExecutorTaskStageProgress, UpdateExecutorTaskStageError);
}

// Groups are bits and can be joined with |, which is how the tests select several at once.
constexpr uint8_t kPrepare = UpdateExecutorTaskStageGroupPrepare;
constexpr uint8_t kFirmware = UpdateExecutorTaskStageGroupFirmware;
constexpr uint8_t kRadio = UpdateExecutorTaskStageGroup917Radio;
constexpr uint8_t k917 = UpdateExecutorTaskStageGroup917;
constexpr uint8_t kResources = UpdateExecutorTaskStageGroupResources;

} // namespace

TEST(UpdateTaskStages, StatusTextsAndWeightsPerGroup) {
    const char* texts[] = {"...", "Loading update manifest", "Checking DFU file", "Writing flash", "Validating flash",
        "Writing 917 Radio FW", "Installing 917 Radio FW", "Writing 917 FW", "Installing 917 FW", "Cleaning up files",
        "Cleaning up folders", "Extracting resources", "Restarting...", "Error"};
    for (int s = 0; s < UpdateExecutorTaskStageMAX; s++) {
        EXPECT_STREQ(update_executor_task_stage_get_text(UpdateExecutorTaskStage(s)), texts[s]) << "stage " << s;
    }
    EXPECT_EQ(update_executor_task_stage_get_text(UpdateExecutorTaskStageMAX), nullptr);

    struct {
        uint8_t groups;
        uint32_t points;
    } const sums[] = {
        {kPrepare, 0},
        {kFirmware, 24},
        {kRadio, 254},
        {k917, 124},
        {kResources, 25},
        {kPrepare | kFirmware | kRadio | k917 | kResources, 427},
        // Misc is no bit at all: Progress, Completed and Error never count.
        {UpdateExecutorTaskStageGroupMisc, 0},
    };
    for (const auto& row : sums) {
        EXPECT_EQ(
            update_executor_task_sum_points(row.groups, UpdateExecutorTaskStageProgress, UpdateExecutorTaskStageError),
            row.points)
            << "groups " << int(row.groups);
    }
}

TEST(UpdateTaskErrors, TextForEveryRowAndItsEdges) {
    struct {
        int stage;
        int percent;
        const char* text;
    } const cases[] = {
        {1, 0, "Wrong Updater HW"},
        {1, 13, "Wrong Updater HW"},
        {1, 14, "Manifest pointer error"},
        {1, 20, "Manifest pointer error"},
        {1, 21, "Manifest load error"},
        {1, 30, "Manifest load error"},
        {1, 31, "Wrong package version"},
        {1, 40, "Wrong package version"},
        {1, 41, "HW Target mismatch"},
        {1, 50, "HW Target mismatch"},
        {1, 51, "No DFU file"},
        {1, 60, "No DFU file"},
        {1, 61, "No Radio file"},
        {1, 80, "No Radio file"},
        {1, 81, "No resources file"},
        {1, 90, "No resources file"},
        {1, 91, "Unknown error"},
        {1, 95, "SD I/O error"}, // a check stopped by the card itself
        {1, 96, "Unknown error"},
        {1, 100, "Unknown error"},
        {7, 0, "917 FW write: error"},
        {7, 100, "917 FW write: error"},
        {8, 10, "917 FW write: error"},
        {8, 11, "Unknown error"},
        // A SiWx917 that never answers fails its radio stack's write early.
        {5, 0, "Stack write: error"},
        {5, 10, "Stack write: error"},
        {5, 11, "Stack install: wait failed"},
        {5, 100, "Stack install: wait failed"},
        {6, 0, "Failed to start C2"},
        {6, 11, "Unknown error"},
        // Rows 11 and 12 overlap at 1: the earlier row wins.
        {2, 0, "Failed to open DFU file"},
        {2, 1, "Failed to open DFU file"},
        {2, 2, "DFU file read error"},
        {2, 97, "DFU file read error"},
        {2, 98, "DFU file CRC mismatch"},
        {2, 100, "DFU file CRC mismatch"},
        {3, 42, "Flash write error"},
        {4, 7, "Flash compare error"},
        {9, 0, "SD I/O error"},
        {10, 50, "SD I/O error"},
        {11, 100, "SD I/O error"},
        {0, 0, "Unknown error"},
        {12, 100, "Unknown error"},
        {13, 0, "Unknown error"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(update_executor_task_error_get_text(UpdateExecutorTaskStage(c.stage), uint8_t(c.percent)), c.text)
            << "stage " << c.stage << " at " << c.percent;
    }
}

TEST(UpdateTaskProgress, BeforeTheManifestEveryReportGivesOnePercent) {
    with_task([](UpdateExecutorTask* task, std::vector<Report>& reports) {
        update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
        // The Progress value is not a stage to enter: it updates the percent of the current one,
        // so the stage set by the call before stays in force.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 100);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].overall, 1);
        EXPECT_EQ(reports[0].status, "Loading update manifest");
        EXPECT_EQ(reports[1].overall, 1);
        EXPECT_EQ(task->state.stage_progress, 100);
        // Once groups are chosen the same stage can give 0.
        select(task, kPrepare | kFirmware);
        // Reading the manifest weighs 0 points, so half of it is still 0 of 24. The fixed 1
        // percent applies only while no total is known.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 50);
        EXPECT_EQ(reports.back().overall, 0);
    });
}

TEST(UpdateTaskProgress, OverallPercentFollowsTheSelectedGroupsWeights) {
    with_task([](UpdateExecutorTask* task, std::vector<Report>& reports) {
        select(task, kPrepare | kFirmware); // 24 points
        // Entering a stage sets the completed points to the weights of the selected stages before
        // it, here 15 for the DFU check.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
        EXPECT_EQ(task->state.completed_stages_points, 15u);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 50);
        // (15 + 50 x 5 / 100) x 100 / 24
        EXPECT_EQ(reports.back().overall, 70);
        EXPECT_EQ(reports.back().status, "Writing flash");
        EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageFlashWrite);

        // With everything selected the radio stack alone is 254 of 427 points.
        select(task, kPrepare | kFirmware | kRadio | k917 | kResources);
        update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        // 24 points come from the firmware group and 202 from writing the radio stack; the install
        // has the other 52 of the group's 254.
        EXPECT_EQ(task->state.completed_stages_points, 24u + 202u);
        EXPECT_EQ(reports.back().overall, (24 + 202) * 100 / 427);
        // The 917 firmware and clean-up stages are jumped over without a report, yet the result is
        // 100. Completed points therefore come from the stage's place in the table, not from a
        // tally of the stages reported.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 100);
        EXPECT_EQ(reports.back().overall, 100);

        // Completed keeps the last percentage instead of forcing 100.
        select(task, kPrepare | kFirmware);
        // Validation weighs 4 points, so half of it adds 2 to the 20 before it: 22 x 100 / 24 is
        // 91.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 50);
        const uint8_t before = reports.back().overall;
        EXPECT_EQ(before, (20 + 2) * 100 / 24);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
        EXPECT_EQ(reports.back().overall, before);
        EXPECT_EQ(reports.back().status, "Restarting...");
    });
}

TEST(UpdateTaskProgress, ErrorNamesTheStageAndPercentWhereItStopped) {
    struct {
        UpdateExecutorTaskStage stage;
        uint8_t percent;
        const char* status;
    } const cases[] = {
        {UpdateExecutorTaskStageFlashValidate, 7, "Flash compare error\n#[4-7]"},
        {UpdateExecutorTaskStageFlashWrite, 42, "Flash write error\n#[3-42]"},
        {UpdateExecutorTaskStage917RadioWrite, 5, "Stack write: error\n#[5-5]"},
        {UpdateExecutorTaskStage917Install, 11, "Unknown error\n#[8-11]"},
    };
    with_task([&cases](UpdateExecutorTask* task, std::vector<Report>& reports) {
        for (const auto& c : cases) {
            task->state.stage = UpdateExecutorTaskStageReadManifest; // a fresh run
            select(task, kPrepare | kFirmware | kRadio);
            update_executor_task_set_progress(task, c.stage, 0);
            update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, c.percent);
            const uint8_t overall = reports.back().overall;
            update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
            EXPECT_EQ(reports.back().status, c.status);
            EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageError);
            EXPECT_EQ(reports.back().overall, overall);
            EXPECT_EQ(task->state.stage_progress, c.percent);

            // A second error changes nothing and calls nobody.
            const size_t count = reports.size();
            task->state.stage_progress = 99;
            update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
            EXPECT_EQ(reports.size(), count);
            EXPECT_STREQ(opal_string_get_cstr(task->state.status), c.status);
        }
    });
}

// Misuse of the task is fatal, not reported.
struct MisuseCase {
    // Becomes the end of the generated test's name, so it has to be unique and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need comes in as the task.
    void (*misuse)(UpdateExecutorTask* task);
};

class UpdateTaskMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(UpdateTaskMisuse, IsAFailedCheck) {
    const DeviceRun run = run_firmware([] {
        UpdateExecutorTask task = {};
        task.state.status = opal_string_alloc();
        // Expected not to return. The crash ends the firmware run and is reported in the result,
        // where the host side checks it.
        GetParam().misuse(&task);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

INSTANTIATE_TEST_SUITE_P(Calls, UpdateTaskMisuse,
    testing::Values(MisuseCase{"null_task_report",
                        [](UpdateExecutorTask*) {
                            update_executor_task_set_progress(nullptr, UpdateExecutorTaskStageProgress, 0);
                        }},
        MisuseCase{"stage_out_of_range",
            [](UpdateExecutorTask* task) { update_executor_task_set_progress(task, UpdateExecutorTaskStageMAX, 0); }},
        MisuseCase{"null_task_state", [](UpdateExecutorTask*) { update_executor_task_get_state(nullptr); }},
        MisuseCase{"group_of_no_stage",
            [](UpdateExecutorTask*) { update_executor_task_stage_get_group_map(UpdateExecutorTaskStageMAX); }}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });
