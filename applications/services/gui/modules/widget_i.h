// The widget record, for classes derived from widget_lvgl_class.
#pragma once

#include "applications/services/gui/modules/widget.h"
#include "deps/lvgl/lvgl_private.h"

struct Widget {
    lv_obj_t obj;
    WidgetInputFeedCallback input_feed_callback; // null unless set
};
