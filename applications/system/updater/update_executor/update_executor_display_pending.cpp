// The executor's display side until the update scenes are built into this
// image: no scenes, the reports reach only the log. Whoever builds the scenes
// defines these functions with them and deletes this file in the same change.

#include "applications/system/updater/update_executor/update_executor_i.h"

void update_executor_display_alloc(UpdateExecutor* executor) { (void)executor; }

void update_executor_display_on_progress(UpdateExecutor* executor, UpdateExecutorTaskStage stage) {
    (void)executor;
    (void)stage;
}

void update_executor_display_free(UpdateExecutor* executor) { (void)executor; }
