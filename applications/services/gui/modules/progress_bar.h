// Progress bar: a fill object whose width is a percentage of the bar's.
#pragma once

#include "applications/services/gui/modules/widget.h"

typedef struct ProgressBar ProgressBar;

extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
Widget* progress_bar_get_base(ProgressBar* bar);
// `value` percent of the bar's width, not clamped (150 overflows the bar).
void progress_bar_set_value(ProgressBar* bar, int32_t value);
