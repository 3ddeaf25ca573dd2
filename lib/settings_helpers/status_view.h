// Status view: an icon, a header and an additional text, styled by the panel
// themes by class. Made with widget_create_obj(&status_view_lvgl_class, ...).
#pragma once

#include "applications/services/gui/modules/widget.h"

extern const lv_obj_class_t status_view_lvgl_class;
extern const lv_obj_class_t status_view_icon_lvgl_class;
extern const lv_obj_class_t status_view_header_lvgl_class;
extern const lv_obj_class_t status_view_additional_text_lvgl_class;
