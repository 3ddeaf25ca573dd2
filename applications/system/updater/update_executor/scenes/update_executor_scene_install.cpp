// The install scene: stage text, percentage and a bar on each panel.

#include "applications/services/gui/modules/progress_bar.h"
#include "applications/system/updater/update_executor/scenes/update_executor_scene_i.h"

namespace {

// Puts install progress on both panels and keeps it current. Entering the scene builds one widget
// tree per panel with empty percentages and stores the widgets that change later in the scene's
// data block. Each custom event copies the percentage and status text held by the executor into
// those widgets, so these fields must be written before the event is sent. Leaving frees both
// trees and clears the block. All widget work is done between gui_lock and gui_unlock.
struct InstallScene {
    FlexLayout* back_flex;
    Label* back_status_percent_label;
    Label* back_extras_label;
    ProgressBar* back_progress_bar;
    FlexLayout* front_flex;
    Label* front_status_percent_label;
    ProgressBar* front_progress_bar;
};

constexpr int32_t kBackBarHeight = 8;
constexpr int32_t kFrontBarHeight = 4;

void install_scene_on_enter(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    InstallScene* scene = update_executor_scene_data<InstallScene>(executor, UpdateExecutorSceneIdInstall);
    gui_lock(executor->gui);

    Widget* row = nullptr;
    scene->back_flex = update_executor_scene_back_column(
        executor->back_container, UPDATE_EXECUTOR_ASSET_INSTALL_BACK, "Installing", &row);
    scene->back_status_percent_label = update_executor_scene_label(row, "");
    Widget* back = flex_layout_get_base(scene->back_flex);
    scene->back_progress_bar = progress_bar_alloc(back);
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), kBackBarHeight);
    scene->back_extras_label = update_executor_scene_extras_label(back);

    scene->front_flex = update_executor_scene_flex(executor->front_container, FlexLayoutTypeColumn, 2,
        FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);
    Widget* front = flex_layout_get_base(scene->front_flex);
    Widget* line = widget_alloc(front);
    widget_set_height_content(line);
    Label* title = update_executor_scene_label(line, "Installing");
    widget_set_align(label_get_base(title), AlignLeftMid);
    scene->front_status_percent_label = update_executor_scene_label(line, "");
    widget_set_align(label_get_base(scene->front_status_percent_label), AlignRightMid);
    scene->front_progress_bar = progress_bar_alloc(front);
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), kFrontBarHeight);

    gui_unlock(executor->gui);
}

// Other event types are accepted without a redraw. For a custom event at 42 percent the back panel
// shows "(42%)", the front panel "42%", and both bars are set to 42.
bool install_scene_on_event(const SceneManagerEvent* event, void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    if (event->type != SceneManagerEventTypeCustom) return true;
    InstallScene* scene = update_executor_scene_data<InstallScene>(executor, UpdateExecutorSceneIdInstall);
    const unsigned percent = executor->update_percent;
    gui_lock(executor->gui);
    label_set_text_fmt(scene->back_status_percent_label, "(%u%%)", percent);
    progress_bar_set_value(scene->back_progress_bar, int32_t(percent));
    // The status is null until a first report has stored one; the label is then left empty.
    label_set_text(scene->back_extras_label, executor->update_status != nullptr ? executor->update_status : "");
    label_set_text_fmt(scene->front_status_percent_label, "%u%%", percent);
    progress_bar_set_value(scene->front_progress_bar, int32_t(percent));
    gui_unlock(executor->gui);
    return true;
}

void install_scene_on_exit(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    InstallScene* scene = update_executor_scene_data<InstallScene>(executor, UpdateExecutorSceneIdInstall);
    gui_lock(executor->gui);
    // Only the two root layouts are released by hand. The labels and bars were created beneath
    // them, so the whole block is reset afterwards to leave no stale pointers.
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
    *scene = InstallScene{};
}

} // namespace

const Scene update_executor_scene_install = {
    install_scene_on_enter,
    install_scene_on_exit,
    install_scene_on_event,
    sizeof(InstallScene),
};
