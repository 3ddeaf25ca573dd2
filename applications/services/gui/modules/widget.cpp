// The base widget class.

#include "applications/services/gui/modules/widget_i.h"

#include "lib/opal/core/check.h"

namespace {

// The key scroll moves an eighth of the display's height.
constexpr int32_t kScrollStepDivisor = 8;

// Besides hiding the bar, this mode is what widget_default_feed reads as "does not scroll by
// keys"; a widget takes Up and Down only after another mode is set.
void widget_constructor(const lv_obj_class_t*, lv_obj_t* obj) { lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF); }

bool widget_default_feed(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = &widget->obj;
    if (lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if (event->type != InputTypeShort) return false;
    if (event->key != InputKeyUp && event->key != InputKeyDown) return false;
    // On a display 80 pixels high one press moves 80 / 8 = 10 pixels. The bounded scroll stops at
    // the ends of the content, and the press counts as consumed even when nothing moved.
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / kScrollStepDivisor;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    return true;
}

} // namespace

const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget",
    .width_def = lv_pct(100),
    .height_def = lv_pct(100),
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

lv_obj_t* widget_create_obj(const lv_obj_class_t* class_p, Widget* parent) {
    // LVGL would take a null parent as a request for a new screen, so it is stopped here.
    opal_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, widget_get_obj(parent));
    // Runs the constructors, base class first; until then the object is only allocated.
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* widget_get_obj(Widget* widget) {
    opal_check(widget != nullptr);
    return reinterpret_cast<lv_obj_t*>(widget);
}

Widget* widget_from_obj(lv_obj_t* obj) {
    opal_check(obj != nullptr);
    // The class is not checked: the object must be of widget_lvgl_class or derived from it, as
    // widget_input tests before calling.
    return reinterpret_cast<Widget*>(obj);
}

Widget* widget_alloc(Widget* parent) { return widget_from_obj(widget_create_obj(&widget_lvgl_class, parent)); }

void widget_free(Widget* widget) { lv_obj_delete(widget_get_obj(widget)); }

void widget_set_height(Widget* widget, int32_t height) { lv_obj_set_height(widget_get_obj(widget), height); }

void widget_set_size_content(Widget* widget) {
    lv_obj_set_size(widget_get_obj(widget), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_height_content(Widget* widget) { lv_obj_set_height(widget_get_obj(widget), LV_SIZE_CONTENT); }

void widget_set_align(Widget* widget, Align align) {
    // Also guards the cast below, which relies on Align having LVGL's numbering.
    opal_check(align <= AlignCenter);
    lv_obj_set_align(widget_get_obj(widget), lv_align_t(align));
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = widget_get_obj(widget);
    lv_obj_set_style_pad_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, bottom, LV_PART_MAIN);
}

// Offers the event to the widget's own callback, then to its children, and last to key scrolling.
// A callback that consumes it keeps it from the children, and a hidden widget shields its whole
// subtree.
bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = widget_get_obj(widget);
    opal_check(event != nullptr);
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    if (widget->input_feed_callback != nullptr && widget->input_feed_callback(widget, event)) return true;
    bool consumed = false;
    // There is no early exit: siblings still get the event after one has consumed it. The count is
    // read again each round because a handler may add or delete children.
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, int32_t(i));
        // Plain LVGL children, such as the label inside a Label, are not Widgets and must not be
        // cast to one.
        if (lv_obj_has_class(child, &widget_lvgl_class) && widget_input(widget_from_obj(child), event)) {
            consumed = true;
        }
    }
    if (consumed) return true;
    return widget_default_feed(widget, event);
}
