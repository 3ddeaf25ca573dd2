// Label widget.

#include "applications/services/gui/modules/label.h"

#include <stdarg.h>

#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/opal_string.h"

// Shows text held in a string the widget owns, through an inner LVGL label that only points at
// that string's buffer. Each text setter therefore changes the string and then hands the pointer
// over again, and styling goes to the inner label. A size event keeps the inner label's size in
// step with the widget's.
struct Label {
    Widget base;
    lv_obj_t* label;  // the inner library label, the only child
    OpalString* text; // the text the inner label shows (not copied by it)
};

namespace {

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Label* label = reinterpret_cast<Label*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->label = lv_label_create(obj);
    label->text = opal_string_alloc();
    // Points the inner label at the empty string from the start, so the string has to be allocated
    // before this call.
    lv_label_set_text_static(label->label, opal_string_get_cstr(label->text));
}

// LVGL deletes children before it runs the parent's destructor, so the inner label is gone by the
// time its text is freed.
void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Label* label = reinterpret_cast<Label*>(obj);
    opal_string_free(label->text);
    label->text = nullptr;
}

// A fixed width of 60 and a percentage both give 100%; only a content-sized widget gives a
// content-sized inner label.
int32_t label_inner_size(int32_t outer_style) { return outer_style == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : lv_pct(100); }

// The inner label follows the widget: content-sized when the widget is,
// otherwise it fills the widget so that wrap, dots and scroll work within it.
void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    Label* label = reinterpret_cast<Label*>(obj);
    // Uses the requested style sizes, not the resulting pixels, and treats each axis by itself: a
    // widget 60 wide with content height gets a label of 100% by content.
    lv_obj_set_size(label->label, label_inner_size(lv_obj_get_style_width(obj, LV_PART_MAIN)),
        label_inner_size(lv_obj_get_style_height(obj, LV_PART_MAIN)));
}

Label* label_check(Label* label) {
    opal_check(label != nullptr);
    return label;
}

} // namespace

const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = label_event,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(Label),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

Label* label_alloc(Widget* parent) { return reinterpret_cast<Label*>(widget_create_obj(&label_lvgl_class, parent)); }

Widget* label_get_base(Label* label) { return &label_check(label)->base; }

void label_set_text(Label* label, const char* text) {
    label_check(label);
    opal_check(text != nullptr);
    opal_string_set_str(label->text, text);
    // Needed even if the address is unchanged: the string may have moved its buffer, and LVGL
    // measures and redraws the text only when told.
    lv_label_set_text_static(label->label, opal_string_get_cstr(label->text));
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    label_check(label);
    opal_check(format != nullptr);
    va_list args;
    va_start(args, format);
    opal_string_vprintf(label->text, format, args);
    va_end(args);
    lv_label_set_text_static(label->label, opal_string_get_cstr(label->text));
}

void label_set_text_color(Label* label, Color color) {
    label_check(label);
    // The top byte is the opacity and the rest is red, green, blue: 0x80FF0000 is red at opacity
    // 128 of 255, while 0x00FF0000 is invisible.
    lv_obj_set_style_text_color(label->label, lv_color_hex(color & 0xFFFFFFu), LV_PART_MAIN);
    lv_obj_set_style_text_opa(label->label, lv_opa_t(color >> 24), LV_PART_MAIN);
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
    label_check(label);
    // The theme is looked up for the widget, but the font is set on the inner label, which draws
    // the text.
    lv_obj_t* obj = &label->base.obj;
    const lv_font_t* font = nullptr;
    switch (size) {
    case LabelFontSizeSmall: font = lv_theme_get_font_small(obj); break;
    case LabelFontSizeNormal: font = lv_theme_get_font_normal(obj); break;
    case LabelFontSizeLarge: font = lv_theme_get_font_large(obj); break;
    default: opal_crash();
    }
    lv_obj_set_style_text_font(label->label, font, LV_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    label_check(label);
    opal_check(mode < LabelLongContentModeCount);
    lv_obj_set_style_anim_duration(label->label, duration, LV_PART_MAIN);
    // The cast relies on the enum having the same order as LVGL's long modes.
    lv_label_set_long_mode(label->label, lv_label_long_mode_t(mode));
}

// The pointer leads into the widget's own string; do not keep it past the next text change or the
// widget's deletion.
const char* label_get_text(Label* label) { return opal_string_get_cstr(label_check(label)->text); }
