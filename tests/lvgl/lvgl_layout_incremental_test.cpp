// Laying out again after a change reuses what did not change; the result
// must be what a layout from scratch gives. Each case builds the same scene
// on two panels: the first is drawn, changed and drawn again (a partial
// layout, only the invalidated areas redrawn), the second is changed before
// it was ever laid out and drawn once. Every object's coordinates and every
// pixel must agree.
#include <gtest/gtest.h>

#include <functional>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

// A column (content height) holding: a row of two content-sized labels and
// a box, a padded content-sized box around a label, a wrapping label at 80 %
// width, a spare label, a scrolling container with two boxes; and a badge
// aligned to the screen's corner.
struct Scene {
    lv_style_t shared;  // on the column, the row and the padded box
    lv_style_t checked; // on the row's box, for LV_STATE_CHECKED only
    lv_obj_t* column;
    lv_obj_t* row;
    lv_obj_t* first;
    lv_obj_t* second;
    lv_obj_t* row_box;
    lv_obj_t* padded;
    lv_obj_t* padded_label;
    lv_obj_t* wrapped;
    lv_obj_t* spare;
    lv_obj_t* scroller;
    lv_obj_t* badge;
};

lv_obj_t* label(lv_obj_t* parent, const char* text) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_style_text_color(l, lv_color_white(), LV_PART_MAIN);
    return l;
}

void build(lv_obj_t* screen, Scene* s) {
    lv_style_init(&s->shared);
    lv_style_set_pad_all(&s->shared, 1);
    lv_style_set_pad_column(&s->shared, 2);
    lv_style_set_pad_row(&s->shared, 1);
    lv_style_init(&s->checked);
    lv_style_set_width(&s->checked, 9);
    lv_style_set_bg_color(&s->checked, lv_color_hex(0xF0F0F0));

    lv_obj_set_style_text_font(screen, &lv_font_tiny5_8, LV_PART_MAIN);
    s->column = lvgl_test::filled_box(screen, 100, LV_SIZE_CONTENT, 0x202020);
    lv_obj_add_style(s->column, &s->shared, LV_PART_MAIN);
    lv_obj_set_flex_flow(s->column, LV_FLEX_FLOW_COLUMN);

    s->row = lvgl_test::filled_box(s->column, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0x303030);
    lv_obj_add_style(s->row, &s->shared, LV_PART_MAIN);
    lv_obj_set_flex_flow(s->row, LV_FLEX_FLOW_ROW);
    s->first = label(s->row, "12%");
    s->second = label(s->row, "Writing");
    s->row_box = lvgl_test::filled_box(s->row, 4, 6, 0x909090);
    lv_obj_add_style(s->row_box, &s->checked, LV_PART_MAIN | LV_STATE_CHECKED);

    s->padded = lvgl_test::filled_box(s->column, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0x404040);
    lv_obj_add_style(s->padded, &s->shared, LV_PART_MAIN);
    lv_obj_set_style_pad_left(s->padded, 3, LV_PART_MAIN);
    s->padded_label = label(s->padded, "flash");

    s->wrapped = label(s->column, "a text that wraps over lines");
    lv_obj_set_width(s->wrapped, lv_pct(80));
    s->spare = label(s->column, "spare");

    s->scroller = lvgl_test::filled_box(s->column, 30, 10, 0x505050);
    lvgl_test::filled_box(s->scroller, 20, 6, 0x606060);
    lvgl_test::filled_box(s->scroller, 20, 6, 0x707070);
    lv_obj_set_flex_flow(s->scroller, LV_FLEX_FLOW_COLUMN);

    s->badge = lvgl_test::filled_box(screen, 6, 6, 0xA0A0A0);
    lv_obj_align(s->badge, LV_ALIGN_BOTTOM_RIGHT, -2, -2);
}

void free_styles(Scene* s) {
    lv_style_reset(&s->shared);
    lv_style_reset(&s->checked);
}

struct Change {
    const char* name;
    std::function<void(Scene&)> apply;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"LongerTextPushesItsRowNeighbours", [](Scene& s) { lv_label_set_text(s.first, "100%"); }},
    {"ShorterTextPullsThemBack", [](Scene& s) { lv_label_set_text(s.second, "W"); }},
    {"ParentFontIsInheritedByEveryLabelBelow",
        [](Scene& s) { lv_obj_set_style_text_font(s.column, &lv_font_ark_regular_10, LV_PART_MAIN); }},
    {"ReportedSharedStyleChangeReachesEveryUser",
        [](Scene& s) {
            lv_style_set_pad_left(&s.shared, 4);
            lv_obj_report_style_change(&s.shared);
        }},
    {"SharedStyleChangedBesideAnUnrelatedChange",
        [](Scene& s) {
            // Nobody reports the style; the label change alone makes the display
            // lay out again, and the new padding must show everywhere.
            // The padding matters to the row only, away from the label's path.
            lv_style_set_pad_column(&s.shared, 4);
            lv_label_set_text(s.padded_label, "flash!");
        }},
    {"StateSelectsAnotherWidth", [](Scene& s) { lv_obj_add_state(s.row_box, LV_STATE_CHECKED); }},
    {"HiddenFlexItemTakesNoPlace", [](Scene& s) { lv_obj_add_flag(s.row, LV_OBJ_FLAG_HIDDEN); }},
    {"DeletedItemLeavesAGap", [](Scene& s) { lv_obj_delete(s.spare); }},
    {"NewItemInTheRow", [](Scene& s) { label(s.row, "+1"); }},
    {"ScrolledContentMoves", [](Scene& s) { lv_obj_scroll_by(s.scroller, 0, -3, LV_ANIM_OFF); }},
    {"TranslatedLabel", [](Scene& s) { lv_obj_set_style_translate_y(s.second, 2, LV_PART_MAIN); }},
    {"PercentWidthChanged", [](Scene& s) { lv_obj_set_width(s.wrapped, lv_pct(40)); }},
    {"ColumnWidthChangedReflowsTheWrappedText", [](Scene& s) { lv_obj_set_width(s.column, 60); }},
    {"BadgeMovedByItsAlignment", [](Scene& s) { lv_obj_align(s.badge, LV_ALIGN_TOP_RIGHT, -1, 1); }},
    {"SeveralChangesInOneRefresh",
        [](Scene& s) {
            lv_label_set_text(s.first, "7%");
            lv_label_set_text(s.padded_label, "radio firmware");
            lv_obj_remove_flag(s.row, LV_OBJ_FLAG_HIDDEN);
        }},
};

class LayoutAfterChange : public ::testing::TestWithParam<Change> {
protected:
    ~LayoutAfterChange() override {
        free_styles(&a);
        free_styles(&b);
    }
    Library lib;
    Scene a{}; // outlive the objects that use their styles
    Scene b{};
    TestDisplay changed{100, 50, LV_COLOR_FORMAT_L8};
    TestDisplay fresh{100, 50, LV_COLOR_FORMAT_L8};
};

// Walks both trees in step; returns the first object whose coordinates differ.
std::string first_difference(lv_obj_t* a, lv_obj_t* b, const std::string& path) {
    lv_area_t ca, cb;
    lv_obj_get_coords(a, &ca);
    lv_obj_get_coords(b, &cb);
    char buf[160];
    if (ca.x1 != cb.x1 || ca.y1 != cb.y1 || ca.x2 != cb.x2 || ca.y2 != cb.y2) {
        snprintf(buf, sizeof(buf), "%s: (%d,%d)-(%d,%d) after the change, (%d,%d)-(%d,%d) from scratch", path.c_str(),
            int(ca.x1), int(ca.y1), int(ca.x2), int(ca.y2), int(cb.x1), int(cb.y1), int(cb.x2), int(cb.y2));
        return buf;
    }
    if (lv_obj_get_child_count(a) != lv_obj_get_child_count(b)) return path + ": child counts differ";
    for (uint32_t i = 0; i < lv_obj_get_child_count(a); i++) {
        std::string d = first_difference(
            lv_obj_get_child(a, int32_t(i)), lv_obj_get_child(b, int32_t(i)), path + "/" + std::to_string(i));
        if (!d.empty()) return d;
    }
    return "";
}

TEST_P(LayoutAfterChange, MatchesALayoutFromScratch) {
    build(changed.screen(), &a);
    build(fresh.screen(), &b);
    changed.render();
    GetParam().apply(a);
    Frame after = changed.render();
    GetParam().apply(b);
    Frame scratch = fresh.render();
    EXPECT_EQ(first_difference(changed.screen(), fresh.screen(), "screen"), "");
    EXPECT_EQ(compare(after, scratch, std::string("layout_after_change_") + GetParam().name), "");
}

TEST_P(LayoutAfterChange, MatchesAfterEachOfASeriesOfChanges) {
    // The change comes after every other change in turn, each drawn on its
    // own, so that it meets layouts that were themselves partial.
    build(changed.screen(), &a);
    build(fresh.screen(), &b);
    changed.render();
    for (const Change& c : kChanges) {
        if (std::string(c.name) == GetParam().name) continue;
        c.apply(a);
        c.apply(b);
        changed.render();
    }
    GetParam().apply(a);
    GetParam().apply(b);
    Frame after = changed.render();
    // The second panel is laid out for the first time with every change made.
    Frame scratch = fresh.render();
    EXPECT_EQ(first_difference(changed.screen(), fresh.screen(), "screen"), "");
    EXPECT_EQ(compare(after, scratch, std::string("layout_series_") + GetParam().name), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, LayoutAfterChange, ::testing::ValuesIn(kChanges),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
