// Bars: a background (main part) and an indicator whose width follows the
// value within the range.
#include "lv_internal.h"

namespace {

// Every function below reaches the bar through this check. The cast holds because lv_bar_t begins
// with its lv_obj_t record, so both share one address.
lv_bar_t* as_bar(const lv_obj_t* obj) {
    LV_ASSERT(obj && lv_obj_has_class(obj, &lv_bar_class));
    return reinterpret_cast<lv_bar_t*>(const_cast<lv_obj_t*>(obj));
}

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_bar_t* bar = as_bar(obj);
    // The range must have a length from the start, because lv_bar_get_indicator_area divides by
    // it.
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    obj->flags &= ~(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

} // namespace

const lv_obj_class_t lv_bar_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "lv_bar",
    .width_def = LV_DPI_DEF * 2,
    .height_def = LV_DPI_DEF / 10,
    .instance_size = sizeof(lv_bar_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = 0,
    .group_def = 0,
};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    (void)anim; // the indicator moves at once
    lv_bar_t* bar = as_bar(obj);
    // Clamping comes before the comparison, so a bar already at 100 of 0..100 that is set to 150
    // returns without a redraw.
    if (value < bar->min_value) value = bar->min_value;
    if (value > bar->max_value) value = bar->max_value;
    if (value == bar->cur_value) return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* bar = as_bar(obj);
    // Equal limits are refused as well: they would make the divisor in lv_bar_get_indicator_area
    // zero.
    LV_ASSERT(min < max);
    bar->min_value = min;
    bar->max_value = max;
    // The old value is pulled into the new range: 80 becomes 50 when the range turns into 0..50.
    int32_t v = bar->cur_value < min ? min : bar->cur_value > max ? max : bar->cur_value;
    bar->cur_value = v;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return as_bar(obj)->cur_value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return as_bar(obj)->min_value; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return as_bar(obj)->max_value; }

// The indicator covers the content area up to the value's share of its width.
void lv_bar_get_indicator_area(const lv_obj_t* obj, lv_area_t* area) {
    lv_bar_t* bar = as_bar(obj);
    lv_obj_get_content_coords(obj, area);
    int32_t w = lv_area_get_width(area);
    int32_t range = bar->max_value - bar->min_value;
    // The product is taken in 64 bits so that a large range times the width does not overflow.
    // Value 25 of 0..100 on a width of 200 gives 25 * 200 / 100 = 50 pixels.
    int32_t iw = int32_t(int64_t(bar->cur_value - bar->min_value) * w / range);
    // Right edges are inclusive, so a bar at its minimum gets x2 = x1 - 1, an area of width zero.
    area->x2 = area->x1 + iw - 1;
}
