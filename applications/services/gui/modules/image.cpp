// Image widget.

#include "applications/services/gui/modules/image.h"

#include "applications/services/gui/modules/load_error_image.h"
#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/check.h"

// Wraps an LVGL image object in a widget and reports whether a file could be shown, falling back
// to the built-in error picture. The inner image is a child object, so LVGL deletes it with the
// widget and no destructor is needed.
struct Image {
    Widget base;
    lv_obj_t* image; // the inner library image
};

namespace {

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

} // namespace

const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(Image),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

Image* image_alloc(Widget* parent) { return reinterpret_cast<Image*>(widget_create_obj(&image_lvgl_class, parent)); }

Widget* image_get_base(Image* image) {
    opal_check(image != nullptr);
    return &image->base;
}

bool image_set_source(Image* image, const char* file_path) {
    opal_check(image != nullptr);
    opal_check(file_path != nullptr);
    // Clears the old source first. LVGL can keep the previous source when a new one fails, and the
    // test below would then take the old picture for a success.
    lv_image_set_src(image->image, nullptr);
    lv_image_set_src(image->image, file_path);
    if (lv_image_get_src(image->image) != nullptr) return true;
    // LVGL keeps the pointer to a descriptor instead of copying it, which works here because the
    // picture is a global constant.
    lv_image_set_src(image->image, &load_error_image);
    return false;
}
