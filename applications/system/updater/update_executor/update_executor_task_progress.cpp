// The update task's stage tables and its progress rule: what each report
// does to the status text, the stage and the overall percentage.

#include "applications/system/updater/update_executor/update_executor_task.h"

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/update_executor_task_manifest_steps.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

namespace {

// Turns each stage report into what the user sees. A report enters through
// update_executor_task_set_progress, which updates the state held in the task, recomputes the
// overall percentage from the stage weights, and then hands text, stage and percentage to the
// callback. On an error, the stage and percentage still held in the state pick the text from the
// error table, so a stage body has to report its position before it fails. The tables are
// constants, and the manifest rows among them are checked while compiling. Overall progress stays
// at its starting value until the manifest stage has filled in the selected groups and their
// total.
constexpr const char* kTag = "UpdExecWorker";

// Indexed by UpdateExecutorTaskStage.
constexpr const char* update_task_stage_descr[UpdateExecutorTaskStageMAX] = {
    "...",
    "Loading update manifest",
    "Checking DFU file",
    "Writing flash",
    "Validating flash",
    "Writing 917 Radio FW",
    "Installing 917 Radio FW",
    "Writing 917 FW",
    "Installing 917 FW",
    "Cleaning up files",
    "Cleaning up folders",
    "Extracting resources",
    "Restarting...",
    "Error",
};

// Indexed by UpdateExecutorTaskStage. Weights follow how long each stage
// takes on the device; the radio stack dominates.
constexpr UpdateTaskStageGroupMap update_task_stage_progress[UpdateExecutorTaskStageMAX] = {
    {UpdateExecutorTaskStageGroupMisc, 0},
    {UpdateExecutorTaskStageGroupPrepare, 0},
    {UpdateExecutorTaskStageGroupFirmware, 15},
    {UpdateExecutorTaskStageGroupFirmware, 5},
    {UpdateExecutorTaskStageGroupFirmware, 4},
    {UpdateExecutorTaskStageGroup917Radio, 202},
    {UpdateExecutorTaskStageGroup917Radio, 52},
    {UpdateExecutorTaskStageGroup917, 98},
    {UpdateExecutorTaskStageGroup917, 26},
    {UpdateExecutorTaskStageGroupResources, 3},
    {UpdateExecutorTaskStageGroupResources, 4},
    {UpdateExecutorTaskStageGroupResources, 18},
    {UpdateExecutorTaskStageGroupMisc, 1},
    {UpdateExecutorTaskStageGroupMisc, 1},
};

// One row maps a range of percentages within a stage to a failure text. Ranges of the same stage
// may overlap, so a row's place in the table matters: narrow codes stand ahead of the wide range
// that would otherwise swallow them.
struct UpdateTaskErrorDetail {
    UpdateExecutorTaskStage stage;
    uint8_t percent_min; // inclusive
    uint8_t percent_max; // inclusive
    const char* descr;
};

// The manifest stage's rows are its checks' rows, taken from the one table
// the worker reports its steps from.
constexpr UpdateTaskErrorDetail manifest_row(UpdateManifestCheck check) {
    // Only the range and text are carried over; the check's step stays behind, because a lookup
    // needs just the percentage that was last reported.
    const UpdateManifestCheckRow& row = update_manifest_checks[check];
    return {UpdateExecutorTaskStageReadManifest, row.percent_min, row.percent_max, row.descr};
}

// Searched in order; the first row that covers the stage and percentage wins.
// Every failure the update can report has a row: the radio stack's write
// stage below 11 % is a chip that never answered its bootloader's prompts.
constexpr UpdateTaskErrorDetail update_task_error_detail[] = {
    manifest_row(UpdateManifestCheckTarget),
    manifest_row(UpdateManifestCheckPointer),
    manifest_row(UpdateManifestCheckLoad),
    manifest_row(UpdateManifestCheckVersion),
    manifest_row(UpdateManifestCheckPackageTarget),
    manifest_row(UpdateManifestCheckDfu),
    manifest_row(UpdateManifestCheck917Radio), // the SiWx917 firmware's check shares it
    manifest_row(UpdateManifestCheckResources),
    {UpdateExecutorTaskStageReadManifest, kUpdateManifestStepCardError, kUpdateManifestStepCardError, "SD I/O error"},
    {UpdateExecutorTaskStage917Write, 0, 100, "917 FW write: error"},
    {UpdateExecutorTaskStage917Install, 0, 10, "917 FW write: error"},
    {UpdateExecutorTaskStage917RadioWrite, 0, 10, "Stack write: error"},
    {UpdateExecutorTaskStage917RadioWrite, 11, 100, "Stack install: wait failed"},
    {UpdateExecutorTaskStage917RadioInstall, 0, 10, "Failed to start C2"},
    {UpdateExecutorTaskStageValidateDFUImage, 0, 1, "Failed to open DFU file"},
    // The firmware stage's refusal codes (the Error line says more).
    {UpdateExecutorTaskStageValidateDFUImage, 90, 90, "DFU file size error"},
    {UpdateExecutorTaskStageValidateDFUImage, 91, 91, "DFU file format error"},
    {UpdateExecutorTaskStageValidateDFUImage, 92, 92, "DFU file for other device"},
    {UpdateExecutorTaskStageValidateDFUImage, 93, 93, "DFU file target error"},
    {UpdateExecutorTaskStageValidateDFUImage, 94, 94, "DFU file cut short"},
    {UpdateExecutorTaskStageValidateDFUImage, 95, 95, "DFU element not aligned"},
    {UpdateExecutorTaskStageValidateDFUImage, 96, 96, "DFU element outside flash"},
    {UpdateExecutorTaskStageValidateDFUImage, 1, 97, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 98, 100, "DFU file CRC mismatch"},
    {UpdateExecutorTaskStageFlashWrite, 0, 100, "Flash write error"},
    {UpdateExecutorTaskStageFlashValidate, 0, 100, "Flash compare error"},
    // The resource archive check's refusal codes (ResourceArchiveCheck; the
    // Error line names the entry).
    {UpdateExecutorTaskStageResourcesFileCleanup, 2, 2, "Resources: cut short"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 3, 3, "Resources: header error"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 4, 4, "Resources: extended header"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 5, 5, "Resources: name too long"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 6, 6, "Resources: unsafe name"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 7, 7, "Resources: bad name"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 8, 8, "Resources: name in use"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 9, 9, "Resources: folder order"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 10, 10, "Resources: bad hard link"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 11, 11, "Resources: too many files"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 12, 12, "Resources: manifest line"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 13, 13, "Resources: file missing"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 14, 14, "Resources: size mismatch"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 15, 15, "Resources: MD5 mismatch"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 16, 16, "Resources: folder missing"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 17, 17, "Resources: card conflict"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesDirCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesFileUnpack, 0, 100, "SD I/O error"},
};

constexpr const char* kUnknownError = "Unknown error";

// A linear search where the first match wins. In the DFU check stage, 95 gives "DFU element not
// aligned" although the later 1 to 97 row covers it too, while 89 falls through to "DFU file read
// error". Being constexpr, the same search serves the compile-time check below and the running
// updater.
constexpr const char* error_text(UpdateExecutorTaskStage stage, uint8_t percent) {
    for (const UpdateTaskErrorDetail& row : update_task_error_detail) {
        if (row.stage == stage && row.percent_min <= percent && percent <= row.percent_max) return row.descr;
    }
    return kUnknownError;
}

// Compares contents rather than pointers, since the two SiWx917 checks hold equal words in
// separate table entries. The loop stops at the first difference or at the end of `a`; a shorter
// `b` differs there by its terminator, so neither string is read past its end.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// A failure at any manifest check shows that check's own text, and one that
// gets past every check shows none of them.
constexpr bool manifest_checks_land_in_their_rows() {
    for (uint32_t c = 0; c < UpdateManifestCheckCount; c++) {
        const UpdateManifestCheckRow& check = update_manifest_checks[c];
        // The step is what a failing check really leaves behind; the two ends catch a neighbouring
        // row that reaches into this one. For the load check these are 30, 21 and 30.
        const uint8_t edges[] = {check.step, check.percent_min, check.percent_max};
        for (const uint8_t percent : edges) {
            if (!same_text(error_text(UpdateExecutorTaskStageReadManifest, percent), check.descr)) return false;
        }
    }
    // The done step, 100, must match no manifest row, or a failure after the last check would be
    // blamed on one of them.
    return same_text(error_text(UpdateExecutorTaskStageReadManifest, kUpdateManifestStepDone), kUnknownError);
}
static_assert(manifest_checks_land_in_their_rows(), "a manifest check fails outside its own error row");

// Expects `state->stage` and the completed points to be up to date already. With firmware and
// resources selected the total is 49; flash writing at 50 has 15 points behind it and adds 50 * 5
// / 100 = 2, so 17 * 100 / 49 shows 34.
uint8_t task_overall_progress(
    const UpdateExecutorTaskState* state, UpdateExecutorTaskStage reported, uint8_t progress) {
    // No groups have been weighed yet, so this also keeps the division below from dividing by
    // zero.
    if (state->total_progress_points == 0) return 1;
    // Completed and Error keep the last percentage, so a failure at 34 stays at 34 on screen.
    if (reported > UpdateExecutorTaskStageResourcesFileUnpack) return state->overall_progress;
    // The weight comes from the state, not from `reported`, which is 0 for progress within a
    // stage.
    const uint32_t weight = update_task_stage_progress[state->stage].weight;
    const uint32_t points = state->completed_stages_points + progress * weight / 100;
    const uint32_t percent = points * 100 / state->total_progress_points;
    // Caps a stage that reports above 100, or one whose weight is not part of the total.
    return static_cast<uint8_t>(percent > 100 ? 100 : percent);
}

} // namespace

const char* update_executor_task_stage_get_text(UpdateExecutorTaskStage stage) {
    return (stage < UpdateExecutorTaskStageMAX) ? update_task_stage_descr[stage] : nullptr;
}

UpdateTaskStageGroupMap update_executor_task_stage_get_group_map(UpdateExecutorTaskStage stage) {
    opal_check(stage < UpdateExecutorTaskStageMAX);
    return update_task_stage_progress[stage];
}

const char* update_executor_task_error_get_text(UpdateExecutorTaskStage stage, uint8_t percent) {
    return error_text(stage, percent);
}

uint32_t update_executor_task_sum_points(uint8_t groups, UpdateExecutorTaskStage first, UpdateExecutorTaskStage last) {
    uint32_t points = 0;
    // Both ends are inclusive, and the second condition keeps the index inside the table. With
    // firmware and resources selected, stages 0 to 8 give 15 + 5 + 4 = 24, as the SiWx917 stages
    // share no bit. A `first` beyond `last` gives 0.
    for (uint32_t s = first; s <= last && s < UpdateExecutorTaskStageMAX; s++) {
        if ((update_task_stage_progress[s].group & groups) != 0) points += update_task_stage_progress[s].weight;
    }
    return points;
}

const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task) {
    opal_check(task);
    // This is the live record, not a copy: its fields change with later reports, and it lasts only
    // as long as the task.
    return &task->state;
}

void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context) {
    opal_check(task);
    // Replaces the earlier pair. The context is passed back as it is, so it must stay valid for as
    // long as the callback uses it.
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress) {
    opal_check(task);
    opal_check(stage < UpdateExecutorTaskStageMAX);
    UpdateExecutorTaskState* state = &task->state;
    if (stage != UpdateExecutorTaskStageProgress) {
        opal_log_print_format(
            OpalLogLevelInfo, kTag, "Stage %d, progress %d", static_cast<int>(stage), static_cast<int>(progress));
        // Past the range check above, only Error gets here.
        if (stage > UpdateExecutorTaskStageCompleted) {
            // Only the first error of a run counts; it names where it happened.
            if (state->stage > UpdateExecutorTaskStageCompleted) return;
            // Must run before the stage is overwritten below, since it reads where the run stood.
            // A CRC mismatch reported at 100 in the DFU check becomes "DFU file CRC mismatch"
            // followed by "#[2-100]" on a new line.
            opal_string_printf(state->status, "%s\n#[%d-%d]",
                update_executor_task_error_get_text(state->stage, state->stage_progress),
                static_cast<int>(state->stage), static_cast<int>(state->stage_progress));
        } else {
            opal_string_set_str(state->status, update_task_stage_descr[stage]);
        }
        state->stage = stage;
        // Completed and Error have no use for the points, as their overall percentage is left as
        // it was.
        if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
            // The stage is at least 1 here, so the subtraction cannot wrap. Entering the first
            // stage sums only stage 0, which gives 0.
            state->completed_stages_points = update_executor_task_sum_points(
                state->groups, UpdateExecutorTaskStageProgress, static_cast<UpdateExecutorTaskStage>(stage - 1));
        }
        // An Error report's own `progress` is dropped, which leaves the percentage of the failure
        // readable in the state.
        if (stage <= UpdateExecutorTaskStageCompleted) state->stage_progress = progress;
    } else {
        state->stage_progress = progress;
    }
    // Passes the reported stage, so that the end stages can be told from progress within a stage.
    state->overall_progress = task_overall_progress(state, stage, progress);
    // Called last, so the callback sees a state that agrees with its arguments. The text still
    // belongs to the task and is rewritten when another stage is entered, so a receiver that needs
    // it later has to copy it.
    if (task->status_change_callback != nullptr) {
        task->status_change_callback(opal_string_get_cstr(state->status), state->stage, state->overall_progress,
            task->status_change_callback_context);
    }
}
