// Flex layout widget.

#include "applications/services/gui/modules/flex_layout.h"

#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/check.h"

// A widget that arranges its children with LVGL's flex layout and adds no state of its own. The
// direction lives in the object's flex flow style: allocation writes it, and the event handler and
// the spacing setter read it back to choose the axis they act on. The public calls reach the
// object through one helper that stops on null.
struct FlexLayout {
    Widget base;
};

namespace {

// Indexed by FlexLayoutType, so the order must follow the enum's values.
constexpr lv_flex_flow_t kFlows[FlexLayoutTypeMax] = {LV_FLEX_FLOW_ROW, LV_FLEX_FLOW_COLUMN};

// Children stretch across the layout: full width in a column, full height in
// a row.
void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // A result other than OK means the object was deleted while the base class handled the event,
    // so it must not be touched again.
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // Matches the exact class: a class derived from this one would inherit the handler but not the
    // stretching.
    if (!lv_obj_check_type(obj, &flex_layout_lvgl_class)) return;
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    const lv_flex_flow_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    if (flow == LV_FLEX_FLOW_COLUMN) lv_obj_set_width(child, lv_pct(100));
    if (flow == LV_FLEX_FLOW_ROW) lv_obj_set_height(child, lv_pct(100));
}

lv_obj_t* flex_layout_obj(FlexLayout* layout) {
    opal_check(layout != nullptr);
    return &layout->base.obj;
}

} // namespace

const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = flex_layout_event,
    .name = "widget-flex-layout",
    .width_def = lv_pct(100),
    .height_def = lv_pct(100),
    .instance_size = sizeof(FlexLayout),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    opal_check(type < FlexLayoutTypeMax);
    lv_obj_t* obj = widget_create_obj(&flex_layout_lvgl_class, parent);
    // Must come before children are added, since the event handler reads the flow as each child
    // arrives.
    lv_obj_set_flex_flow(obj, kFlows[type]);
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* layout) { lv_obj_delete(flex_layout_obj(layout)); }

Widget* flex_layout_get_base(FlexLayout* layout) {
    return &reinterpret_cast<FlexLayout*>(flex_layout_obj(layout))->base;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    lv_obj_t* obj = flex_layout_obj(layout);
    // LVGL names a gap by what it separates: pad_row lies between rows, so it is the one that
    // spaces the children of a column.
    if (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) {
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
    }
}

void flex_layout_set_align(
    FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross, FlexLayoutAlign track_cross) {
    lv_obj_t* obj = flex_layout_obj(layout);
    // The space-sharing values apply to the main axis and the tracks only; SpaceEvenly (3) passes
    // there but is fatal as the cross alignment.
    opal_check(cross <= FlexLayoutAlignCenter);
    opal_check(main <= FlexLayoutAlignSpaceBetween && track_cross <= FlexLayoutAlignSpaceBetween);
    // The plain casts rely on FlexLayoutAlign having the same numbering as lv_flex_align_t.
    lv_obj_set_flex_align(obj, lv_flex_align_t(main), lv_flex_align_t(cross), lv_flex_align_t(track_cross));
}
