// The executor's layout and its display side.
//
// The display side turns each progress report into a scene on both panels;
// it runs in the worker thread (reports) and in the service thread
// (alloc/free before the worker starts and after it ended).
#pragma once

#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "applications/system/updater/update_executor/update_executor.h"
#include "applications/system/updater/update_executor/update_executor_task.h"
#include "lib/opal/core/event_loop.h"

typedef struct Gui Gui;
typedef struct SceneManager SceneManager;
typedef struct Widget Widget;

struct UpdateExecutor {
    Gui* gui;         // the "gui" record (display side)
    Storage* storage; // the "storage" record
    OpalEventLoop* event_loop;
    UpdateExecutorTask* update_task; // owned
    SceneManager* scene_manager;     // owned by the display side
    Widget* back_container;          // display side: the back panel's container
    Widget* front_container;         // display side: the front panel's container
    const char* update_status;       // status text of the last report (inside the task's status)
    uint8_t update_percent;          // overall percent of the last report
};

// Sets up the scenes and shows the first one; the display side's fields stay
// null when the image has no display side.
void update_executor_display_alloc(UpdateExecutor* executor);
// Shows the report now in update_status and update_percent for `stage`.
void update_executor_display_on_progress(UpdateExecutor* executor, UpdateExecutorTaskStage stage);
// Releases what update_executor_display_alloc set up.
void update_executor_display_free(UpdateExecutor* executor);

// The task's progress callback; context is the executor.
void update_executor_task_on_progress(
    const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context);
