// The success scene: "Restarting device..." with a spinner on each panel; it
// holds the reporting worker for 1.5 s so the screen is seen before the reset.

#include "applications/services/gui/modules/anim_image.h"
#include "applications/system/updater/update_executor/scenes/update_executor_scene_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"

namespace {

// Shows the closing message on both panels and keeps it there for a fixed time. Entering builds a
// centred column on the back panel and a row on the front panel, each with a spinner and the same
// text. Nothing in them is updated later, so the data block holds just the two layouts that
// leaving has to free. The hold is a sleep in the event handler, so the thread that delivers the
// event goes on only after it.
struct SuccessScene {
    FlexLayout* back_flex;
    FlexLayout* front_flex;
};

constexpr uint32_t kSuccessHoldMs = 1500;
constexpr const char* kRestartingText = "Restarting device...";

// The spinner is neither returned nor stored, since the scene manages it through the parent's
// layout.
void success_scene_spinner(Widget* parent, const char* path) {
    AnimImage* spinner = anim_image_alloc(parent);
    anim_image_set_source(spinner, path); // a missing file shows the load-error picture
    widget_set_size_content(anim_image_get_base(spinner));
}

void success_scene_on_enter(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    SuccessScene* scene = update_executor_scene_data<SuccessScene>(executor, UpdateExecutorSceneIdSuccess);
    gui_lock(executor->gui);

    scene->back_flex = update_executor_scene_flex(executor->back_container, FlexLayoutTypeColumn, 6,
        FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    Widget* back = flex_layout_get_base(scene->back_flex);
    widget_set_size_content(back);
    widget_set_align(back, AlignCenter);
    success_scene_spinner(back, UPDATE_EXECUTOR_ASSET_SPINNER_BACK);
    Label* text = update_executor_scene_label(back, kRestartingText);
    label_set_text_font_size(text, LabelFontSizeLarge);

    scene->front_flex = update_executor_scene_front_row(executor->front_container);
    Widget* front = flex_layout_get_base(scene->front_flex);
    success_scene_spinner(front, UPDATE_EXECUTOR_ASSET_SPINNER_FRONT);
    update_executor_scene_label(front, kRestartingText);

    gui_unlock(executor->gui);
}

// Stricter than the install scene's handler: an event of another type fails the check instead of
// being ignored.
bool success_scene_on_event(const SceneManagerEvent* event, void* context) {
    // Called just for its null check on the context; the executor itself is not needed here.
    update_executor_scene_executor(context);
    opal_check(event->type == SceneManagerEventTypeCustom);
    // The GUI lock is not held during the wait, as that would shut out its other users for the
    // whole 1.5 s.
    opal_delay_ms(kSuccessHoldMs);
    return true;
}

void success_scene_on_exit(void* context) {
    UpdateExecutor* executor = update_executor_scene_executor(context);
    SuccessScene* scene = update_executor_scene_data<SuccessScene>(executor, UpdateExecutorSceneIdSuccess);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
    *scene = SuccessScene{};
}

} // namespace

const Scene update_executor_scene_success = {
    success_scene_on_enter,
    success_scene_on_exit,
    success_scene_on_event,
    sizeof(SuccessScene),
};
