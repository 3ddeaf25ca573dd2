// The update scenes: install (stage, percentage, bars), success
// ("Restarting device..." with spinners) and failure ("Update failed" with
// the coded reason), each on both panels. Handlers get the executor as
// context and touch widgets only under its GUI's lock.
#pragma once

#include "applications/services/gui/scene_manager.h"

typedef enum : uint32_t {
    UpdateExecutorSceneIdInstall = 0,
    UpdateExecutorSceneIdSuccess = 1,
    UpdateExecutorSceneIdFail = 2,
    UpdateExecutorSceneIdsCount = 3,
} UpdateExecutorSceneId;

// The custom event each progress report sends to the current scene.
#define UPDATE_EXECUTOR_SCENE_EVENT_PROGRESS 0u

// Secondary text.
#define UPDATE_EXECUTOR_SCENE_GREY 0xFF777777u

#define UPDATE_EXECUTOR_ASSET_INSTALL_BACK "/ext/apps_assets/updater/images/install_back_12x12.bin"
#define UPDATE_EXECUTOR_ASSET_FAIL_BACK "/ext/apps_assets/updater/images/fail_back_12x12.bin"
#define UPDATE_EXECUTOR_ASSET_FAIL_FRONT "/ext/apps_assets/updater/images/fail_front_8x8.bin"
#define UPDATE_EXECUTOR_ASSET_SPINNER_BACK "/ext/apps_assets/updater/animations/spinner_back_16x16.anim"
#define UPDATE_EXECUTOR_ASSET_SPINNER_FRONT "/ext/apps_assets/updater/animations/spinner_front_8x8.anim"

extern const Scene update_executor_scene_install;
extern const Scene update_executor_scene_success;
extern const Scene update_executor_scene_fail;
extern const SceneArray update_executor_scenes;
