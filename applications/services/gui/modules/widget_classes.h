// The further widget classes the panel themes style by class: dialogs,
// menus, item lists, title cards and QR code cards. Only their construction
// and focus behaviour exist here; objects are made with widget_create_obj.
// Each "focus" rule: on the focused event the listed children get the
// focused state, on the defocused event they lose it.
#pragma once

#include "applications/services/gui/modules/widget.h"

extern const lv_obj_class_t dialog_lvgl_class;
extern const lv_obj_class_t dialog_option_lvgl_class;
extern const lv_obj_class_t dialog_text_lvgl_class;
extern const lv_obj_class_t dialog_cursor_lvgl_class;
extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;
extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;
extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;
extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_label_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;
extern const lv_obj_class_t qr_code_card_lvgl_class;
extern const lv_obj_class_t qr_code_qr_lvgl_class;

// The focus group of a dialog, menu, submenu or item list.
lv_group_t* widget_classes_get_group(lv_obj_t* obj);
