// The update task: the worker thread that runs every stage of an update, and
// the one progress report through which each stage body tells how far it got.
//
// Rule: the task's state is written only by its worker thread; the progress
// callback runs in that thread too. A null task is a failed check.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lib/opal/core/opal_string.h"

// Stage 0 is not a stage: a report with it is progress within the current stage.
typedef enum : uint8_t {
    UpdateExecutorTaskStageProgress = 0,
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

// A set of bits; Misc is the empty set, so its stages never count toward progress.
typedef enum : uint8_t {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 1u << 1,
    UpdateExecutorTaskStageGroupFirmware = 1u << 2,
    UpdateExecutorTaskStageGroup917Radio = 1u << 3,
    UpdateExecutorTaskStageGroup917 = 1u << 4,
    UpdateExecutorTaskStageGroupResources = 1u << 5,
} UpdateExecutorTaskStageGroup;

typedef struct {
    uint8_t group;  // UpdateExecutorTaskStageGroup
    uint8_t weight; // progress points of the whole stage
} UpdateTaskStageGroupMap;

// The task's progress record.
typedef struct {
    UpdateExecutorTaskStage stage;    // the current stage
    uint8_t overall_progress;         // percent of the whole update
    uint8_t stage_progress;           // percent within the current stage, as last reported
    OpalString* status;               // the text for the user; owned by the task
    uint8_t groups;                   // UpdateExecutorTaskStageGroup bits this run executes
    uint32_t total_progress_points;   // weights of every stage in `groups`
    uint32_t completed_stages_points; // weights of the stages in `groups` before the current one
} UpdateExecutorTaskState;

typedef struct UpdateExecutorTask UpdateExecutorTask;

typedef void (*UpdateExecutorTaskProgressCallback)(
    const char* status, UpdateExecutorTaskStage stage, uint8_t overall_progress, void* context);

// ---- Stage tables ----

// The status text of a stage ("..." for progress reports); null for MAX and beyond.
const char* update_executor_task_stage_get_text(UpdateExecutorTaskStage stage);
// Group and weight of a stage; a stage of MAX or beyond is a failed check.
UpdateTaskStageGroupMap update_executor_task_stage_get_group_map(UpdateExecutorTaskStage stage);
// The error text for a failure at `stage` and `percent`; "Unknown error"
// where no row of the table covers them.
const char* update_executor_task_error_get_text(UpdateExecutorTaskStage stage, uint8_t percent);
// Sum of the weights of stages first..last (inclusive) whose group shares a bit with `groups`.
uint32_t update_executor_task_sum_points(uint8_t groups, UpdateExecutorTaskStage first, UpdateExecutorTaskStage last);

// ---- Task ----

// Opens "storage"; the worker thread "UpdateWorker" is created, not started.
UpdateExecutorTask* update_executor_task_alloc(void);
// Waits for the worker to end, then releases everything the task holds.
void update_executor_task_free(UpdateExecutorTask* task);
// Starts the worker; starting a running worker is a failed check.
void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);
// A null callback turns reporting off.
void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context);

// The reporting entry of every stage body. A non-zero stage enters that stage
// (an Error report keeps the stage and percentage it failed at and names them
// in the status; only a run's first Error report counts); stage 0 reports
// progress within the current stage. The overall percentage follows.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress);

// Opens `filename` for reading in the task's file handle (closing what it
// held). False when the open fails.
bool update_executor_task_open_file(UpdateExecutorTask* task, const OpalString* filename);

// The manifest stage: target, pointer file, session file, package
// configuration, group selection and the selected files' presence. False at
// the first failure, with the stage progress naming the failed step.
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);

// The worker thread's body: 0 after a completed run, -1 after a failure.
int32_t update_executor_task_worker_general(void* context);
