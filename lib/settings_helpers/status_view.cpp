// Status view widget class.

#include "lib/settings_helpers/status_view.h"

#include "applications/services/gui/modules/widget_i.h"

namespace {

// Defines a widget class whose constructor adds an icon and two labels. Each child has a class of
// its own for themes to style, and is made by status_view_child, which creates the LVGL object and
// then initialises it. The children follow their content in size, while the view fills its parent.
lv_obj_t* status_view_child(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The labels are emptied because LVGL gives a new label a default text.
void status_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    status_view_child(&status_view_icon_lvgl_class, obj);
    lv_label_set_text(status_view_child(&status_view_header_lvgl_class, obj), "");
    lv_label_set_text(status_view_child(&status_view_additional_text_lvgl_class, obj), "");
}

// With an instance size of 0, LVGL uses the size of the base class.
constexpr lv_obj_class_t status_view_part(const lv_obj_class_t* base, const char* name) {
    return lv_obj_class_t{base, nullptr, nullptr, nullptr, name, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0,
        LV_OBJ_CLASS_THEME_INHERITABLE_FALSE, LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT};
}

} // namespace

const lv_obj_class_t status_view_lvgl_class = {
    &widget_lvgl_class,
    status_view_constructor,
    nullptr,
    nullptr,
    "widget-status-view",
    lv_pct(100),
    lv_pct(100),
    sizeof(Widget),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};
const lv_obj_class_t status_view_icon_lvgl_class = status_view_part(&lv_image_class, "status-view-icon");
const lv_obj_class_t status_view_header_lvgl_class = status_view_part(&lv_label_class, "status-view-header");
const lv_obj_class_t status_view_additional_text_lvgl_class =
    status_view_part(&lv_label_class, "status-view-additional-text");
