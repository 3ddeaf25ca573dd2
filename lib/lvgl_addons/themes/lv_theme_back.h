// Theme of the back panel (160 x 80 grey OLED): white and grey text on black.
#pragma once

#include "deps/lvgl/lvgl.h"

// Allocates the theme of `disp` (never freed); the caller sets it on the
// display with lv_display_set_theme.
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp);
