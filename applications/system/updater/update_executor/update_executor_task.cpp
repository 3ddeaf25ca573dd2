// The update task's lifecycle: allocation with its worker thread, start,
// release, and the file handle the stages share. The tables and the progress
// rule are in update_executor_task_progress.cpp, the worker in worker/.

#include "applications/system/updater/update_executor/update_executor_task.h"

#include <stdlib.h>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"

// Builds, starts and tears down the update task around a single worker thread. The task is the
// thread's context, so the worker reaches the state, the configuration and the shared file handle
// through it. Allocation must finish before the start, and release waits for the thread before it
// frees what the worker uses.
void update_task_worker_thread_cb(OpalThread* thread, OpalThreadState state, void* context);

namespace {

constexpr const char* kTag = "UpdExecWorker";
constexpr uint32_t kWorkerStackSize = 5120;

} // namespace

// The zeroed block leaves the progress callback null and the progress totals at 0 until they are
// set.
UpdateExecutorTask* update_executor_task_alloc(void) {
    UpdateExecutorTask* task = static_cast<UpdateExecutorTask*>(calloc(1, sizeof(UpdateExecutorTask)));
    task->state.stage = UpdateExecutorTaskStageProgress;
    task->state.status = opal_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    task->file = storage_file_alloc(task->storage);
    task->thread = opal_thread_alloc_ex("UpdateWorker", kWorkerStackSize, nullptr, task);
    opal_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    opal_thread_set_callback(task->thread, update_executor_task_worker_general);
    return task;
}

void update_executor_task_free(UpdateExecutorTask* task) {
    opal_check(task);
    // Joining comes first because a running worker may still use the file, the configuration and
    // the status string freed below.
    opal_thread_join(task->thread);
    opal_thread_free(task->thread);
    storage_file_free(task->file); // closes it when open
    update_config_free(task->config);
    opal_string_free(task->state.status);
    opal_record_close(RECORD_STORAGE);
    free(task);
}

void update_executor_task_start(UpdateExecutorTask* task) {
    opal_check(task);
    opal_check(opal_thread_get_state(task->thread) != OpalThreadStateRunning);
    opal_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask* task) {
    opal_check(task);
    opal_check(task->thread);
    // A thread in any other state, such as one not yet started, gives false.
    return opal_thread_get_state(task->thread) == OpalThreadStateRunning;
}

bool update_executor_task_open_file(UpdateExecutorTask* task, const OpalString* filename) {
    opal_check(task);
    opal_check(filename);
    // There is one handle for all stages, so opening a file ends access to the previous one, even
    // when the new open fails. A missing file is an error and is not created.
    if (storage_file_is_open(task->file)) storage_file_close(task->file);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Opening file: %s", opal_string_get_cstr(filename));
    return storage_file_open(task->file, opal_string_get_cstr(filename), FSAM_READ, FSOM_OPEN_EXISTING);
}
