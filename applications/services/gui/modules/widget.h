// Widgets: graphics-library objects of our own classes, all derived from
// widget_lvgl_class, which adds an input hook and the default key scroll.
//
// All operations need the GUI lock (or run inside the library's callbacks).
// Misuse is fatal ("opal_check failed"): null widgets or parents, an
// alignment above AlignCenter.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/input.h"
#include "deps/lvgl/lvgl.h"

typedef struct Widget Widget;

// True when the widget consumed the event.
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

// 0xAARRGGBB (in memory blue, green, red, alpha).
typedef uint32_t Color;

typedef enum : uint8_t {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

extern const lv_obj_class_t widget_lvgl_class;

// `parent` may be a layer root.
Widget* widget_alloc(Widget* parent);
// Deletes the widget and all its children.
void widget_free(Widget* widget);

void widget_set_height(Widget* widget, int32_t height);
void widget_set_size_content(Widget* widget);
void widget_set_height_content(Widget* widget);
void widget_set_align(Widget* widget, Align align);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);

// Feeds one input event: the widget's own hook, then its widget children (all
// of them), then the default scroll on a short Up or Down when its scrollbar
// is on. A hidden widget takes nothing.
bool widget_input(Widget* widget, const InputEvent* event);

// For the modules: the library object behind a widget and back.
lv_obj_t* widget_get_obj(Widget* widget);
Widget* widget_from_obj(lv_obj_t* obj);
// Creates and initialises an object of `class_p` (derived from
// widget_lvgl_class) under `parent`.
lv_obj_t* widget_create_obj(const lv_obj_class_t* class_p, Widget* parent);
