// The executor's display side: one scene manager over the update scenes and
// a container per panel on the main GUI layer.

#include "applications/services/gui/gui.h"
#include "applications/services/gui/modules/widget.h"
#include "applications/system/updater/update_executor/scenes/update_executor_scene.h"
#include "applications/system/updater/update_executor/update_executor_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/record.h"

namespace {

UpdateExecutorSceneId update_executor_display_scene_for(UpdateExecutorTaskStage stage) {
    if (stage == UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneIdSuccess;
    return stage < UpdateExecutorTaskStageCompleted ? UpdateExecutorSceneIdInstall : UpdateExecutorSceneIdFail;
}

} // namespace

void update_executor_display_alloc(UpdateExecutor* executor) {
    opal_check(executor != nullptr);
    executor->gui = static_cast<Gui*>(opal_record_open(RECORD_GUI));
    executor->scene_manager = scene_manager_alloc(&update_executor_scenes, UpdateExecutorSceneIdsCount, executor);
    gui_lock(executor->gui);
    GuiLayer* layer = gui_get_layer(executor->gui, GuiLayerIdMain);
    executor->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(executor->gui);
    scene_manager_next_scene(executor->scene_manager, UpdateExecutorSceneIdInstall);
}

void update_executor_display_on_progress(UpdateExecutor* executor, UpdateExecutorTaskStage stage) {
    opal_check(executor != nullptr && executor->scene_manager != nullptr);
    const UpdateExecutorSceneId scene = update_executor_display_scene_for(stage);
    if (scene_manager_get_current_scene_id(executor->scene_manager) != scene) {
        scene_manager_replace_current_scene(executor->scene_manager, scene);
    }
    scene_manager_handle_custom_event(executor->scene_manager, UPDATE_EXECUTOR_SCENE_EVENT_PROGRESS);
}

// The scene manager goes first: its exit handler frees the scene's layouts
// under the lock it takes itself, while the containers still hold them.
// Deleting the containers first would leave the exit handler freeing
// layouts that are already gone, and holding the lock around the manager
// would make the handler take it a second time.
void update_executor_display_free(UpdateExecutor* executor) {
    opal_check(executor != nullptr);
    if (executor->gui == nullptr) return;
    scene_manager_free(executor->scene_manager);
    executor->scene_manager = nullptr;
    gui_lock(executor->gui);
    widget_free(executor->back_container);
    widget_free(executor->front_container);
    gui_unlock(executor->gui);
    executor->back_container = nullptr;
    executor->front_container = nullptr;
    opal_record_close(RECORD_GUI);
    executor->gui = nullptr;
}
