// Progress bar widget.

#include "applications/services/gui/modules/progress_bar.h"

#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/check.h"

// Shows a percentage as one object inside another: the constructor builds the fill as a child
// while the bar is being created, and the setter later only resizes that child. The library
// allocates the whole record from the class's instance_size, and base stands first, so one pointer
// serves as library object, Widget and ProgressBar.
struct ProgressBar {
    Widget base;
    lv_obj_t* bar; // the fill, of class "widget-progress-bar-fill"
};

namespace {

void progress_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_t* fill = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
    lv_obj_class_init_obj(fill);
    reinterpret_cast<ProgressBar*>(obj)->bar = fill;
}

} // namespace

// With a default width of 0 percent the bar looks empty until a value is set, unless a style gives
// the fill another width.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-progress-bar-fill",
    .width_def = lv_pct(0),
    .height_def = lv_pct(100),
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

const lv_obj_class_t progress_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-progress-bar",
    .width_def = lv_pct(100),
    .height_def = lv_pct(100),
    .instance_size = sizeof(ProgressBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    return reinterpret_cast<ProgressBar*>(widget_create_obj(&progress_bar_lvgl_class, parent));
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    opal_check(bar != nullptr);
    return &bar->base;
}

void progress_bar_set_value(ProgressBar* bar, int32_t value) {
    opal_check(bar != nullptr);
    // The library resolves the percentage against the bar's content width, so the fill keeps its
    // proportion when the bar is resized: 25 in a content width of 200 pixels gives 50.
    lv_obj_set_size(bar->bar, lv_pct(value), lv_pct(100));
}
