// The SiWx917 stages are not built into this image yet: the stage fails, so a
// package that selects them stops there rather than reporting success.
// Whoever builds update_task_write_917 deletes this file in the same change.

#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/opal/core/log.h"

bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    update_executor_task_set_progress(task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite
                                                            : UpdateExecutorTaskStage917Write,
                                      0);
    opal_log_print_format(OpalLogLevelError, "UpdExecTask", "SiWx917 update is not built into this image");
    return false;
}
