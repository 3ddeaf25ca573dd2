// Property look-ups are remembered between changes: a property read before
// a change must read its new value after it, whatever kind of change it was
// and wherever in the tree it happened.
#include <gtest/gtest.h>

#include <functional>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

// screen > outer > inner > leaf (a label); `shared` is on the leaf,
// `checked` on the leaf for LV_STATE_CHECKED only.
struct Tree {
    lv_style_t shared;
    lv_style_t checked;
    lv_obj_t* outer;
    lv_obj_t* inner;
    lv_obj_t* leaf;
};

int32_t leaf_bg_opa(Tree& t) { return lv_obj_get_style_bg_opa(t.leaf, LV_PART_MAIN); }
int32_t leaf_text_color(Tree& t) {
    return int32_t(lv_color_to_u32(lv_obj_get_style_text_color(t.leaf, LV_PART_MAIN)) & 0xFFFFFF);
}
int32_t leaf_font_height(Tree& t) { return lv_obj_get_style_text_font(t.leaf, LV_PART_MAIN)->line_height; }
int32_t leaf_scrollbar_width(Tree& t) { return lv_obj_get_style_width(t.leaf, LV_PART_SCROLLBAR); }

struct Case {
    const char* name;
    std::function<int32_t(Tree&)> read;
    std::function<void(Tree&)> change;
    int32_t before;
    int32_t after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"SharedStyleValueChanged", leaf_bg_opa, [](Tree& t) { lv_style_set_bg_opa(&t.shared, 50); }, 200, 50},
    {"SharedStylePropertyRemoved", leaf_bg_opa, [](Tree& t) { lv_style_remove_prop(&t.shared, LV_STYLE_BG_OPA); }, 200,
        LV_OPA_TRANSP},
    {"SharedStyleReset", leaf_bg_opa, [](Tree& t) { lv_style_reset(&t.shared); }, 200, LV_OPA_TRANSP},
    {"SharedStyleRemovedFromTheObject", leaf_bg_opa,
        [](Tree& t) { lv_obj_remove_style(t.leaf, &t.shared, LV_PART_MAIN); }, 200, LV_OPA_TRANSP},
    {"AnotherStyleAdded", leaf_bg_opa,
        [](Tree& t) {
            static lv_style_t later;
            lv_style_init(&later);
            lv_style_set_bg_opa(&later, 99);
            lv_obj_add_style(t.leaf, &later, LV_PART_MAIN);
        },
        200, 99},
    {"LocalValueSet", leaf_bg_opa, [](Tree& t) { lv_obj_set_style_bg_opa(t.leaf, 7, LV_PART_MAIN); }, 200, 7},
    {"StateSelectsItsStyle", leaf_bg_opa, [](Tree& t) { lv_obj_add_state(t.leaf, LV_STATE_CHECKED); }, 200, 140},
    {"ParentTextColourIsInherited", leaf_text_color,
        [](Tree& t) { lv_obj_set_style_text_color(t.inner, lv_color_hex(0x123456), LV_PART_MAIN); }, 0x00FF00,
        0x123456},
    {"GrandparentFontIsInherited", leaf_font_height,
        [](Tree& t) { lv_obj_set_style_text_font(t.outer, &lv_font_ark_regular_20, LV_PART_MAIN); },
        lv_font_tiny5_8.line_height, lv_font_ark_regular_20.line_height},
    {"GrandparentStateSelectsTheInheritedColour", leaf_text_color,
        [](Tree& t) { lv_obj_add_state(t.outer, LV_STATE_CHECKED); }, 0x00FF00, 0xFF0000},
    {"OtherPartKeptApart", leaf_scrollbar_width, [](Tree& t) { lv_obj_set_style_width(t.leaf, 33, LV_PART_MAIN); }, 3,
        3},
    {"OtherPartChanged", leaf_scrollbar_width, [](Tree& t) { lv_obj_set_style_width(t.leaf, 5, LV_PART_SCROLLBAR); }, 3,
        5},
};

class StyleLookup : public ::testing::TestWithParam<Case> {
protected:
    StyleLookup() {
        lv_obj_t* scr = display.screen();
        lv_obj_set_style_text_font(scr, &lv_font_tiny5_8, LV_PART_MAIN);
        t.outer = lv_obj_create(scr);
        lv_obj_set_style_text_color(t.outer, lv_color_hex(0x00FF00), LV_PART_MAIN);
        lv_obj_set_style_text_color(t.outer, lv_color_hex(0xFF0000), LV_PART_MAIN | LV_STATE_CHECKED);
        t.inner = lv_obj_create(t.outer);
        t.leaf = lv_label_create(t.inner);
        lv_style_init(&t.shared);
        lv_style_set_bg_opa(&t.shared, 200);
        lv_obj_add_style(t.leaf, &t.shared, LV_PART_MAIN);
        lv_style_init(&t.checked);
        lv_style_set_bg_opa(&t.checked, 140);
        lv_obj_add_style(t.leaf, &t.checked, LV_PART_MAIN | LV_STATE_CHECKED);
        lv_obj_set_style_width(t.leaf, 3, LV_PART_SCROLLBAR);
    }
    ~StyleLookup() override {
        lv_style_reset(&t.shared);
        lv_style_reset(&t.checked);
    }
    Library lib;
    Tree t{}; // outlives the objects that use its styles
    TestDisplay display{20, 10, LV_COLOR_FORMAT_L8};
};

TEST_P(StyleLookup, ReadsTheNewValueAfterTheChange) {
    const Case& c = GetParam();
    EXPECT_EQ(c.read(t), c.before);
    EXPECT_EQ(c.read(t), c.before); // read again: now a remembered value
    c.change(t);
    EXPECT_EQ(c.read(t), c.after);
    display.render(); // drawing and laying out look the same properties up
    EXPECT_EQ(c.read(t), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StyleLookup, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

TEST_F(StyleLookup, ManyChangesOfOneObjectAllShow) {
    // A value read, then k changes unread, for k past what an object's change
    // counter holds before it wraps.
    for (int k = 1; k <= 300; k++) {
        lv_obj_set_style_bg_opa(t.leaf, 1, LV_PART_MAIN);
        ASSERT_EQ(leaf_bg_opa(t), 1);
        for (int i = 0; i < k; i++) lv_obj_set_style_bg_opa(t.leaf, lv_opa_t(2 + i % 2), LV_PART_MAIN);
        ASSERT_EQ(leaf_bg_opa(t), 2 + (k - 1) % 2) << "after " << k << " changes";
    }
}

TEST_F(StyleLookup, ValueReadLongBeforeStillGivesWayToTheNewOne) {
    // A read, a change, then k unrelated style changes unread, for k around
    // the point where the count of changes kept with each value wraps.
    lv_style_t scratch;
    for (int k = 16370; k <= 16400; k++) {
        lv_style_set_bg_opa(&t.shared, 10);
        ASSERT_EQ(leaf_bg_opa(t), 10);
        lv_style_set_bg_opa(&t.shared, 20);
        for (int i = 0; i < k; i++) lv_style_init(&scratch);
        ASSERT_EQ(leaf_bg_opa(t), 20) << "after " << k << " other changes";
    }
}

TEST_F(StyleLookup, NewObjectDoesNotSeeADeletedOnesValues) {
    // The new label is likely to take the deleted one's memory.
    lv_obj_set_style_bg_opa(t.leaf, 77, LV_PART_MAIN);
    EXPECT_EQ(leaf_bg_opa(t), 77);
    lv_obj_delete(t.leaf);
    t.leaf = lv_label_create(t.inner);
    EXPECT_EQ(leaf_bg_opa(t), LV_OPA_TRANSP);
    EXPECT_EQ(leaf_text_color(t), 0x00FF00);
}

} // namespace
