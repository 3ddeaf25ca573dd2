// The scene table and the pieces the update scenes share.

#include "applications/system/updater/update_executor/scenes/update_executor_scene_i.h"

#include "applications/services/gui/modules/image.h"
#include "lib/opal/core/check.h"

// Lists the update scenes in the order of their ids, install 0, success 1 and failure 2, and
// supplies the widget builders they share. A builder creates its widgets under the parent it is
// given and returns the object the scene needs to keep. None of them takes the GUI lock, so a
// scene's handler must already hold it when calling them.
const SceneArray update_executor_scenes = {
    &update_executor_scene_install,
    &update_executor_scene_success,
    &update_executor_scene_fail,
};

// Recovers the executor from the untyped context that scene handlers receive; a null context stops
// at the check before anything is read through it.
UpdateExecutor* update_executor_scene_executor(void* context) {
    opal_check(context != nullptr);
    return static_cast<UpdateExecutor*>(context);
}

FlexLayout* update_executor_scene_flex(Widget* parent, FlexLayoutType type, int32_t spacing, FlexLayoutAlign main,
    FlexLayoutAlign cross, FlexLayoutAlign track) {
    FlexLayout* flex = flex_layout_alloc(parent, type);
    flex_layout_set_spacing(flex, spacing);
    flex_layout_set_align(flex, main, cross, track);
    return flex;
}

Label* update_executor_scene_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    widget_set_size_content(label_get_base(label));
    return label;
}

FlexLayout* update_executor_scene_back_column(
    Widget* container, const char* icon_path, const char* title, Widget** row_out) {
    FlexLayout* column = update_executor_scene_flex(
        container, FlexLayoutTypeColumn, 6, FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);
    widget_set_padding(flex_layout_get_base(column), 4, 4, 0, 0);
    FlexLayout* row = update_executor_scene_flex(flex_layout_get_base(column), FlexLayoutTypeRow, 5,
        FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_height_content(flex_layout_get_base(row));
    Image* icon = image_alloc(flex_layout_get_base(row));
    image_set_source(icon, icon_path); // a missing icon shows the load-error picture
    widget_set_size_content(image_get_base(icon));
    update_executor_scene_label(flex_layout_get_base(row), title);
    if (row_out != nullptr) *row_out = flex_layout_get_base(row);
    return column;
}

// The label is returned without text, so the caller has to set it once there is something to show.
Label* update_executor_scene_extras_label(Widget* parent) {
    Label* label = label_alloc(parent);
    label_set_text_font_size(label, LabelFontSizeSmall);
    label_set_text_color(label, UPDATE_EXECUTOR_SCENE_GREY);
    return label;
}

// The row shrinks to its content before being aligned, so icon and text sit together as one block
// at the left, centred vertically.
FlexLayout* update_executor_scene_front_row(Widget* container) {
    FlexLayout* row = flex_layout_alloc(container, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 2);
    widget_set_size_content(flex_layout_get_base(row));
    widget_set_align(flex_layout_get_base(row), AlignLeftMid);
    return row;
}
