// The GUI's widget classes that the themes style by class. They are defined
// with the widgets; here they are weak references, so the themes link into
// programs without the widgets (a class that is not linked has no objects,
// and its rule never matches).
#pragma once

#include "deps/lvgl/lvgl.h"

#define LV_THEME_WIDGET_CLASS(name) extern const lv_obj_class_t name __attribute__((weak));
LV_THEME_WIDGET_CLASS(widget_lvgl_class)
LV_THEME_WIDGET_CLASS(label_lvgl_class)
LV_THEME_WIDGET_CLASS(menu_lvgl_class)
LV_THEME_WIDGET_CLASS(menu_item_lvgl_class)
LV_THEME_WIDGET_CLASS(menu_icon_lvgl_class)
LV_THEME_WIDGET_CLASS(menu_sublabel_lvgl_class)
LV_THEME_WIDGET_CLASS(menu_arrow_lvgl_class)
LV_THEME_WIDGET_CLASS(submenu_lvgl_class)
LV_THEME_WIDGET_CLASS(submenu_item_lvgl_class)
LV_THEME_WIDGET_CLASS(submenu_cursor_lvgl_class)
LV_THEME_WIDGET_CLASS(var_item_list_lvgl_class)
LV_THEME_WIDGET_CLASS(var_item_lvgl_class)
LV_THEME_WIDGET_CLASS(var_item_editor_lvgl_class)
LV_THEME_WIDGET_CLASS(var_item_cursor_lvgl_class)
LV_THEME_WIDGET_CLASS(var_item_arrow_lvgl_class)
LV_THEME_WIDGET_CLASS(dialog_lvgl_class)
LV_THEME_WIDGET_CLASS(dialog_text_lvgl_class)
LV_THEME_WIDGET_CLASS(dialog_option_lvgl_class)
LV_THEME_WIDGET_CLASS(dialog_cursor_lvgl_class)
LV_THEME_WIDGET_CLASS(progress_bar_lvgl_class)
LV_THEME_WIDGET_CLASS(progress_bar_fill_lvgl_class)
LV_THEME_WIDGET_CLASS(title_card_lvgl_class)
LV_THEME_WIDGET_CLASS(anim_title_card_lvgl_class)
LV_THEME_WIDGET_CLASS(title_card_label_lvgl_class)
LV_THEME_WIDGET_CLASS(qr_code_card_lvgl_class)
LV_THEME_WIDGET_CLASS(status_view_lvgl_class)
LV_THEME_WIDGET_CLASS(status_view_icon_lvgl_class)
LV_THEME_WIDGET_CLASS(status_view_header_lvgl_class)
LV_THEME_WIDGET_CLASS(status_view_additional_text_lvgl_class)
#undef LV_THEME_WIDGET_CLASS
