// Label: a widget showing a text it owns (the inner library label displays
// the label's own buffer, written only by the setters below).
//
// Misuse is fatal: null label, parent, text or format; a font size or long
// content mode out of range.
#pragma once

#include "applications/services/gui/modules/widget.h"

typedef struct Label Label;

typedef enum : uint8_t {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum : uint8_t {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void label_set_text_color(Label* label, Color color);
void label_set_text_font_size(Label* label, LabelFontSize size);
// `duration` (ms) paces the scroll modes.
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
// The text shown now.
const char* label_get_text(Label* label);
