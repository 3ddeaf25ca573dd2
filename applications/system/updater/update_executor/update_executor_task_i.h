// The update task's layout, for the stage bodies that run on its worker.
#pragma once

#include "applications/services/storage/storage.h"
#include "applications/system/updater/session/updater_session_config.h"
#include "applications/system/updater/update_executor/update_executor_task.h"
#include "lib/opal/core/thread.h"
#include "lib/toolbox/update_lib/update_config.h"

// The task and its state share an address (state comes first).
struct UpdateExecutorTask {
    UpdateExecutorTaskState state;
    UpdateConfig* config;                                      // owned; the package being installed
    UpdaterSessionConfig session_config;                       // the components switched on
    OpalThread* thread;                                        // the worker, owned
    Storage* storage;                                          // the "storage" record
    File* file;                                                // reused by stages (the DFU file), owned
    UpdateExecutorTaskProgressCallback status_change_callback; // may be null
    void* status_change_callback_context;
};
