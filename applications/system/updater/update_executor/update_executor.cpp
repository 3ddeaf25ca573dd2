// The update executor service.

#include "applications/system/updater/update_executor/update_executor.h"

#include <stdlib.h>

#include "applications/system/updater/update_executor/update_executor_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/record.h"

namespace {

UpdateExecutorObserver update_executor_observer = nullptr;
void* update_executor_observer_context = nullptr;

} // namespace

void update_executor_set_observer(UpdateExecutorObserver observer, void* context) {
    update_executor_observer = observer;
    update_executor_observer_context = context;
}

// Ties the update task to the display. The service thread builds the executor, starts the task's
// worker and then stays in the event loop, while reports arrive through
// update_executor_task_on_progress, which stores them in the executor and hands them to the
// display side.
UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(calloc(1, sizeof(UpdateExecutor)));
    executor->storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = opal_event_loop_alloc();
    update_executor_display_alloc(executor);
    // Must come before the start below: the worker may report at once, and a report made without a
    // callback is shown nowhere.
    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    opal_check(executor);
    update_executor_display_free(executor);
    opal_event_loop_free(executor->event_loop);
    if (executor->update_task != nullptr) {
        update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
        update_executor_task_free(executor->update_task);
    }
    opal_record_close(RECORD_STORAGE);
    free(executor);
}

void update_executor_task_on_progress(
    const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    opal_check(executor);
    executor->update_status = status;
    executor->update_percent = percent;
    if (update_executor_observer != nullptr) {
        const UpdateExecutorReport report = {
            .stage = stage,
            .status = status,
            .percent = percent,
            .has_scenes = executor->scene_manager != nullptr,
        };
        update_executor_observer(&report, update_executor_observer_context);
    }
    update_executor_display_on_progress(executor, stage);
}

int32_t update_executor_srv(void* arg) {
    (void)arg;
    UpdateExecutor* executor = update_executor_alloc();
    opal_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    return 0;
}
