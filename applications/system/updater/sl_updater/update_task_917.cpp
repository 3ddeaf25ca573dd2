// The SiWx917 stages of the update worker: the radio stack or the
// application image through SlUpdater, three attempts at falling baud rates.
#include "applications/system/updater/sl_updater/sl_updater.h"
#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/opal_string.h"

namespace {

// Flashes one 917 image, radio stack or application, with a single updater object. The image path
// comes from the manifest, the write stage is reported, and the updater then runs until an attempt
// succeeds or three have failed. During a run the callback turns upload and install phases into
// task progress. The updater is freed on either outcome, and success is reported as the install
// stage at 100 percent.
constexpr const char* kTag = "UpdExecTask";
constexpr int kAttempts = 3;
constexpr uint8_t kStackInstallTimeoutSeconds = 30;
constexpr uint8_t kApplicationInstallTimeoutSeconds = 15;

// Upload progress stays in the write stage; the first install report moves
// the task on to the install stage.
void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    if (phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL) {
        if (task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if (task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
    }
    update_executor_task_set_progress(task, static_cast<UpdateExecutorTaskStage>(0), percentage);
}

} // namespace

bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    const char* label = use_stack_image ? "917 NWP" : "917 FW";
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = opal_string_get_cstr(
        updater_manifest_get_path(manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    opal_log_print_format(OpalLogLevelInfo, kTag, "Starting %s update from: %s", label, path);
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, task);
    const uint8_t install_timeout = use_stack_image ? kStackInstallTimeoutSeconds : kApplicationInstallTimeoutSeconds;
    bool flashed = false;
    for (int attempt = 0; attempt < kAttempts && !flashed; attempt++) {
        opal_log_print_format(OpalLogLevelInfo, kTag, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)",
            attempt + 1, kAttempts, label, attempt);
        flashed = sl_updater_run(updater, path, use_stack_image, install_timeout, static_cast<uint8_t>(attempt));
        if (flashed) {
            opal_log_print_format(OpalLogLevelInfo, kTag, "%s flashed", label);
        } else {
            opal_log_print_format(OpalLogLevelWarn, kTag, "%s update attempt %d failed", label, attempt + 1);
            if (attempt + 1 == kAttempts) {
                opal_log_print_format(OpalLogLevelError, kTag, "%s update failed after all retries", label);
            }
        }
    }
    sl_updater_free(updater);
    if (flashed) {
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return flashed;
}
