// Image: a widget showing a binary image file from the card, or the
// load-error picture when the file cannot be used.
#pragma once

#include "applications/services/gui/modules/widget.h"

typedef struct Image Image;

extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
Widget* image_get_base(Image* image);
// False (and the load-error picture shown) when the file cannot be used.
bool image_set_source(Image* image, const char* file_path);
