// The update executor service: owns the update task, shows its progress and
// starts its worker. Its thread allocates everything, starts the worker and
// then idles in its event loop; the worker's end decides the device's fate.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/system/updater/update_executor/update_executor_task.h"

typedef struct UpdateExecutor UpdateExecutor;

// One progress report of the update as the executor shows it.
typedef struct {
    UpdateExecutorTaskStage stage; // Progress: within the current stage
    const char* status;            // the status text (valid during the call only)
    uint8_t percent;               // percent of the whole update
    bool has_scenes;               // the image shows the report on the panels
} UpdateExecutorReport;

// Sees every report in the worker thread, just before the panels show it.
typedef void (*UpdateExecutorObserver)(const UpdateExecutorReport* report, void* context);

// One observer for every executor (null: none). Set it before the service
// starts; a board's monitor or a test harness follows the update with it.
void update_executor_set_observer(UpdateExecutorObserver observer, void* context);

UpdateExecutor* update_executor_alloc(void);
// Waits for the worker to end before releasing the task.
void update_executor_free(UpdateExecutor* executor);

// The service's entry ("UpdateExecutorSvc"): never returns in practice,
// since nothing stops its event loop.
int32_t update_executor_srv(void* arg);
