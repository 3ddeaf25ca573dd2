// The failure scene: "Update failed" on both panels, and on the back the
// error text with its stage and percentage code. It stays until the reset.

#include "applications/services/gui/modules/image.h"
#include "applications/system/updater/update_executor/scenes/update_executor_scene_i.h"
#include "lib/opal/core/check.h"

namespace {

// Shows the failure on both panels and keeps the widgets it must reach again in a per-scene
// record. Entering builds the fixed texts and icons plus an empty detail label; a progress event
// then fills that label from the executor's status, and leaving frees the two layouts. Each
// handler takes the GUI lock itself, so none may be called with it already held.
struct FailScene {
    FlexLayout* back_flex;
    Label* back_extras_label;
    FlexLayout* front_flex;
};

constexpr const char* kFailedText = "Update failed";
constexpr const char* kDescriptionText = "An error occurred during the update. Try again later.";

void fail_scene_on_enter(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    FailScene* scene = update_executor_scene_data<FailScene>(executor, UpdateExecutorSceneIdFail);
    gui_lock(executor->gui);

    scene->back_flex = update_executor_scene_back_column(
        executor->back_container, UPDATE_EXECUTOR_ASSET_FAIL_BACK, kFailedText, nullptr);
    Widget* back = flex_layout_get_base(scene->back_flex);
    Label* description = label_alloc(back);
    label_set_long_content_mode(description, LabelLongContentModeWrap, 0);
    label_set_text_font_size(description, LabelFontSizeSmall);
    label_set_text(description, kDescriptionText);
    scene->back_extras_label = update_executor_scene_extras_label(back);

    scene->front_flex = update_executor_scene_front_row(executor->front_container);
    Widget* front = flex_layout_get_base(scene->front_flex);
    Image* icon = image_alloc(front);
    image_set_source(icon, UPDATE_EXECUTOR_ASSET_FAIL_FRONT);
    widget_set_size_content(image_get_base(icon));
    update_executor_scene_label(front, kFailedText);

    gui_unlock(executor->gui);
}

bool fail_scene_on_event(const SceneManagerEvent* event, void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    // Custom events are the only type accepted; anything else fails the check.
    opal_check(event->type == SceneManagerEventTypeCustom);
    FailScene* scene = update_executor_scene_data<FailScene>(executor, UpdateExecutorSceneIdFail);
    gui_lock(executor->gui);
    // The status is read afresh on each event, so a later report replaces the earlier text. A null
    // status gives an empty label.
    label_set_text(scene->back_extras_label, executor->update_status != nullptr ? executor->update_status : "");
    gui_unlock(executor->gui);
    return true;
}

void fail_scene_on_exit(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    FailScene* scene = update_executor_scene_data<FailScene>(executor, UpdateExecutorSceneIdFail);
    gui_lock(executor->gui);
    // Freeing the two layouts covers the icons and labels inside them, so the detail label is not
    // freed on its own. The record is cleared afterwards so that no pointer to a freed widget
    // remains.
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
    *scene = FailScene{};
}

} // namespace

// The exit handler comes before the event handler in this table, and the size must match the
// record type the handlers request.
const Scene update_executor_scene_fail = {
    fail_scene_on_enter,
    fail_scene_on_exit,
    fail_scene_on_event,
    sizeof(FailScene),
};
