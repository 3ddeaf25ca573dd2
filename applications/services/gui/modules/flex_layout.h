// Flex layout: a widget that places its children in a row or a column; each
// new child spans the layout's cross axis until told otherwise.
//
// Misuse is fatal: a type of FlexLayoutTypeMax or more, a cross alignment
// other than Start, End or Center.
#pragma once

#include "applications/services/gui/modules/widget.h"

typedef struct FlexLayout FlexLayout;

typedef enum : uint8_t {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

typedef enum : uint8_t {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

extern const lv_obj_class_t flex_layout_lvgl_class;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
// Deletes the layout and its children.
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
// The gap between neighbours along the layout's direction.
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
void flex_layout_set_align(
    FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross, FlexLayoutAlign track_cross);
