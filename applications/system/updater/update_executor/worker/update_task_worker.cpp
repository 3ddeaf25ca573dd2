// The update worker: the manifest stage, then every selected stage in a fixed
// order, and the device's fate when the worker ends (a reset after success;
// after a failure the device waits with the failure on screen).
//
// The session file is the device's record of an update still to apply: the
// worker applies the package only while it exists, and deletes it as soon
// as the last stage has succeeded, before the success scene loads pictures
// the update may itself have installed. Whatever that content does, the
// next boot then finds nothing left to apply, so no content of a package can
// trap the device in applying it again and again.

#include <stdlib.h>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/update_executor_task_manifest_steps.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/update_lib/resources/update_task_resources.h"
#include "opal_hal/opal_hal_power.h"
#include "opal_hal/opal_hal_version.h"

void update_task_worker_thread_cb(OpalThread* thread, OpalThreadState state, void* context);

namespace {

// Time for the log to leave before the reset.
constexpr uint32_t kResetDelayMs = 10;

constexpr const char* kTag = "UpdExecWorker";

// A component runs when it is switched on and the package names its file.
struct GroupSelection {
    UpdateExecutorTaskStageGroup group;
    bool UpdaterSessionConfig::*enabled;
    UpdateManifestPath path;
    UpdateManifestCheck check; // the manifest check that looks for its file
    const char* what;          // names the file in the log
};

// In the order the manifest stage checks their files.
constexpr GroupSelection kGroupSelections[] = {
    {UpdateExecutorTaskStageGroupFirmware, &UpdaterSessionConfig::do_update_u5_firmware, UpdateManifestPathDfu,
        UpdateManifestCheckDfu, "DFU file"},
    {UpdateExecutorTaskStageGroup917, &UpdaterSessionConfig::do_update_917_firmware, UpdateManifestPath917,
        UpdateManifestCheck917, "SiWx917 firmware image"},
    {UpdateExecutorTaskStageGroup917Radio, &UpdaterSessionConfig::do_update_917_radio_stack, UpdateManifestPath917Radio,
        UpdateManifestCheck917Radio, "SiWx917 radio stack image"},
    {UpdateExecutorTaskStageGroupResources, &UpdaterSessionConfig::do_update_resources, UpdateManifestPathResources,
        UpdateManifestCheckResources, "resource archive"},
};

void report(UpdateExecutorTask* task, uint8_t progress) {
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, progress);
}

// A storage error of a card that failed (a transfer error, an answer that
// never came) or went away from a mounted volume, as opposed to a missing or
// refused file. A volume that never mounted is not told apart from a card
// without one: that stays the pointer file's error.
constexpr const char* kCardVolume = "/ext"; // the pointer file's volume
bool is_card_failure(Storage* storage, FS_Error error) {
    if (error == FSE_INTERNAL) return true;
    return error == FSE_NOT_READY && storage_sd_status(storage, kCardVolume) == FSE_OK;
}

// The stage stands at a check's step while the check runs.
void enter_check(UpdateExecutorTask* task, UpdateManifestCheck check) {
    report(task, update_manifest_checks[check].step);
}

// The package configuration's checks run in one call; its result names the
// check that failed, and the stage is placed at that check before it fails.
UpdateManifestCheck check_of_config_result(UpdateConfigValidation result) {
    switch (result) {
    case UpdateConfigValidationOutdatedManifestVersion: return UpdateManifestCheckVersion;
    case UpdateConfigValidationTargetMismatch: return UpdateManifestCheckPackageTarget;
    default: return UpdateManifestCheckLoad;
    }
}

uint8_t select_groups(const UpdaterSessionConfig* session, const UpdateManifest* manifest) {
    uint8_t groups = UpdateExecutorTaskStageGroupPrepare;
    for (const GroupSelection& g : kGroupSelections) {
        if (session->*g.enabled && !opal_string_empty(updater_manifest_get_path(manifest, g.path))) {
            groups |= g.group;
        }
    }
    return groups;
}

// Every check after the first, which runs before the manifest path exists.
bool parse_manifest_steps(UpdateExecutorTask* task, OpalString* manifest_path) {
    UpdateExecutorTaskState* state = &task->state;
    enter_check(task, UpdateManifestCheckPointer);
    FS_Error pointer_error = FSE_OK;
    if (!update_config_read_pointer_file(task->storage, manifest_path, &pointer_error)) {
        // A card that failed or went away is no fault of the pointer file.
        if (is_card_failure(task->storage, pointer_error)) report(task, kUpdateManifestStepCardError);
        return false;
    }
    if (!storage_file_exists(task->storage, UPDATER_SESSION_CONFIG_PATH)) {
        // The update it named has been applied (or none was asked for).
        opal_log_print_format(OpalLogLevelInfo, kTag, "No update session: nothing to install");
        report(task, kUpdateManifestStepDone);
        return true; // groups stay Prepare: straight to Completed
    }
    updater_session_config_load(&task->session_config); // the switches hold their defaults on failure

    enter_check(task, UpdateManifestCheckLoad);
    const UpdateConfigValidation result = update_config_load(task->config, opal_string_get_cstr(manifest_path));
    if (result != UpdateConfigValidationOK) {
        const UpdateManifestCheck failed = check_of_config_result(result);
        if (failed != UpdateManifestCheckLoad) enter_check(task, failed);
        return false;
    }
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (manifest == nullptr) {
        opal_log_print_format(
            OpalLogLevelError, kTag, "No manifest after loading %s", opal_string_get_cstr(manifest_path));
        return false;
    }

    state->groups = select_groups(&task->session_config, manifest);
    state->total_progress_points =
        update_executor_task_sum_points(state->groups, UpdateExecutorTaskStageProgress, UpdateExecutorTaskStageError);

    for (const GroupSelection& g : kGroupSelections) {
        enter_check(task, g.check);
        if ((state->groups & g.group) == 0) continue;
        const char* path = opal_string_get_cstr(updater_manifest_get_path(manifest, g.path));
        if (!storage_file_exists(task->storage, path)) {
            opal_log_print_format(OpalLogLevelError, kTag, "No %s: %s", g.what, path);
            return false;
        }
    }
    report(task, kUpdateManifestStepDone);
    return true;
}

void resources_report(void* update_task, uint8_t stage, uint8_t progress) {
    update_executor_task_set_progress(
        static_cast<UpdateExecutorTask*>(update_task), static_cast<UpdateExecutorTaskStage>(stage), progress);
}

bool update_task_run_stages(UpdateExecutorTask* task) {
    const uint8_t groups = task->state.groups;
    if ((groups & UpdateExecutorTaskStageGroupFirmware) != 0 && !update_task_write_dfu(task)) return false;
    if ((groups & UpdateExecutorTaskStageGroup917Radio) != 0 && !update_task_write_917(task, true)) return false;
    if ((groups & UpdateExecutorTaskStageGroup917) != 0 && !update_task_write_917(task, false)) return false;
    if ((groups & UpdateExecutorTaskStageGroupResources) != 0 && !update_task_run_resources(task)) return false;
    return true;
}

} // namespace

bool update_task_run_resources(UpdateExecutorTask* task) {
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    // What the update holds open or reads later, so that no archive entry
    // replaces it: the package manifest (named by the pointer file, read
    // again here) and every file the package names.
    OpalString* manifest_path = opal_string_alloc();
    if (!update_config_read_pointer_file(task->storage, manifest_path)) {
        // Read at the start of the update, so the card failed since; without
        // it the archive could replace the package manifest. The stage
        // names itself, and its code shows the card error.
        opal_string_free(manifest_path);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
        return false;
    }
    const char* held[] = {
        opal_string_get_cstr(manifest_path),
        opal_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathStage)),
        opal_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathDfu)),
        opal_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPath917)),
        opal_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPath917Radio)),
    };
    const UpdateTaskResources resources = {
        .update_task = task,
        .set_progress = resources_report,
        .storage = task->storage,
        .archive_path = opal_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathResources)),
        .resources_selected = (task->state.groups & UpdateExecutorTaskStageGroupResources) != 0,
        .held = {held, sizeof(held) / sizeof(held[0])},
    };
    const bool ok = update_task_handle_resources(&resources);
    opal_string_free(manifest_path);
    return ok;
}

bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    opal_check(task);
    UpdateExecutorTaskState* state = &task->state;
    state->stage_progress = 0;
    state->overall_progress = 0;
    state->total_progress_points = 0;
    state->completed_stages_points = 0;
    state->groups = UpdateExecutorTaskStageGroupMisc;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    enter_check(task, UpdateManifestCheckTarget);
    if (!opal_hal_version_check_target_match()) {
        opal_log_print_format(OpalLogLevelError, kTag,
            "Wrong hardware: the device is target %u, this updater is for %u",
            static_cast<unsigned>(opal_hal_version_get_hw_target()), static_cast<unsigned>(BRAMBLE_HW_TARGET));
        return false;
    }

    OpalString* manifest_path = opal_string_alloc();
    const bool ok = parse_manifest_steps(task, manifest_path);
    opal_string_free(manifest_path);
    return ok;
}

int32_t update_executor_task_worker_general(void* context) {
    UpdateExecutorTask* task = static_cast<UpdateExecutorTask*>(context);
    opal_check(task);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    const bool ok = update_executor_task_parse_manifest(task) && update_task_run_stages(task);
    if (ok) {
        // The work is done: nothing may make the next boot apply it again.
        if (!updater_session_config_delete()) {
            opal_log_print_format(OpalLogLevelError, kTag, "Cannot delete the session file");
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
    }
    // The SiWx917 may still sit in its bootloader: restart it normally.
    opal_hal_power_reset_917(false);
    if (!ok) {
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        return -1;
    }
    return 0;
}

void update_task_worker_thread_cb(OpalThread* thread, OpalThreadState state, void* context) {
    (void)context;
    if (state != OpalThreadStateStopped || opal_thread_get_return_code(thread) != 0) return;
    updater_session_config_delete(); // already gone unless the first delete failed
    opal_delay_ms(kResetDelayMs);
    opal_hal_power_reset();
}
