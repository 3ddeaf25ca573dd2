// Layout as it reaches the frame: flex rows and columns with gaps, padding
// and placements, percentage and content sizes, alignment within the parent.
// Each case builds a small tree of filled boxes on a 40 x 20 grey panel and
// states where every box must appear.
#include <gtest/gtest.h>

#include <functional>

#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

// Each grey has equal red, green and blue and differs from the others, so two boxes that swap
// places show up as a pixel difference even though their sizes match.
constexpr uint32_t kContainer = 0x202020;
constexpr uint32_t kA = 0x505050, kB = 0x909090, kC = 0xD0D0D0;

// Position and size are in panel pixels from the top left corner, not relative to a parent: a box
// inside a padded container lists the padding already added.
struct Rect {
    int x, y, w, h;
    uint32_t grey;
};

// One scene and its expected picture. The container has to be listed before its children in
// expected, because a later rectangle covers an earlier one.
struct LayoutCase {
    const char* name;
    std::function<void(lv_obj_t* screen)> build;
    std::vector<Rect> expected; // painted in order onto black
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages; otherwise
// it would fall back to dumping the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutRender : public ::testing::TestWithParam<LayoutCase> {
protected:
    // Members are constructed in this order and destroyed in reverse, so lib exists for the whole
    // life of display.
    Library lib;
    TestDisplay display{40, 20, LV_COLOR_FORMAT_L8};
};

// A flex container of 40 x 10 at the top left with three 5 x 4 boxes.
lv_obj_t* row3(lv_obj_t* scr, lv_flex_flow_t flow, int32_t gap) {
    lv_obj_t* c = lvgl_test::filled_box(scr, 40, 10, kContainer);
    lv_obj_set_flex_flow(c, flow);
    // A row flow takes the space between items from pad_column and a column flow takes it from
    // pad_row; setting both lets one helper serve either direction.
    lv_obj_set_style_pad_column(c, gap, LV_PART_MAIN);
    lv_obj_set_style_pad_row(c, gap, LV_PART_MAIN);
    // Creation order fixes the child index: cases that call lv_obj_get_child on the result rely on
    // 0, 1 and 2 being kA, kB and kC.
    lvgl_test::filled_box(c, 5, 4, kA);
    lvgl_test::filled_box(c, 5, 4, kB);
    lvgl_test::filled_box(c, 5, 4, kC);
    return c;
}

const LayoutCase kCases[] = {
    {"RowWithGap", [](lv_obj_t* s) { row3(s, LV_FLEX_FLOW_ROW, 2); },
        {{0, 0, 40, 10, kContainer}, {0, 0, 5, 4, kA}, {7, 0, 5, 4, kB}, {14, 0, 5, 4, kC}}},
    {"ColumnWithGapAndPadding",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_COLUMN, 1);
            // The column needs 2 + 4 + 1 + 4 + 1 + 4 = 16 rows with its top padding, more than the
            // 10 the helper gives, so the last box would be cut off without this.
            lv_obj_set_height(c, 20);
            lv_obj_set_style_pad_left(c, 4, LV_PART_MAIN);
            lv_obj_set_style_pad_top(c, 2, LV_PART_MAIN);
        },
        {{0, 0, 40, 20, kContainer}, {4, 2, 5, 4, kA}, {4, 7, 5, 4, kB}, {4, 12, 5, 4, kC}}},
    {"RowReverse", [](lv_obj_t* s) { row3(s, LV_FLEX_FLOW_ROW_REVERSE, 1); },
        {{0, 0, 40, 10, kContainer}, {0, 0, 5, 4, kC}, {6, 0, 5, 4, kB}, {12, 0, 5, 4, kA}}},
    {"RowMainCenterCrossCenter",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 2);
            // The arguments place the items along the row, then across their track, then the
            // tracks themselves.
            lv_obj_set_flex_align(c, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        },
        // 3 x 5 + 2 x 2 = 19 wide, (40 - 19) / 2 = 10; (10 - 4) / 2 = 3.
        {{0, 0, 40, 10, kContainer}, {10, 3, 5, 4, kA}, {17, 3, 5, 4, kB}, {24, 3, 5, 4, kC}}},
    {"RowMainEndCrossEnd",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 0);
            // With no gap the boxes take 15 columns, so the first starts at 40 - 15 = 25; across
            // the row they end at the bottom, at 10 - 4 = 6.
            lv_obj_set_flex_align(c, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_START);
        },
        {{0, 0, 40, 10, kContainer}, {25, 6, 5, 4, kA}, {30, 6, 5, 4, kB}, {35, 6, 5, 4, kC}}},
    {"RowSpaceBetween",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 0);
            lv_obj_set_flex_align(c, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        },
        // Free space 25 split into two gaps of 12 (the rounding rest stays at the end).
        {{0, 0, 40, 10, kContainer}, {0, 0, 5, 4, kA}, {17, 0, 5, 4, kB}, {34, 0, 5, 4, kC}}},
    {"RowSpaceEvenly",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 0);
            // Each part comes before a box: 6, then 6 + 5 + 6 = 17, then 17 + 5 + 6 = 28. The last
            // part and the rounding rest stay on the right.
            lv_obj_set_flex_align(c, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        },
        // Free space 25 in four equal parts of 6.
        {{0, 0, 40, 10, kContainer}, {6, 0, 5, 4, kA}, {17, 0, 5, 4, kB}, {28, 0, 5, 4, kC}}},
    {"ColumnMainCenterCrossStartWithSidePadding",
        // The update scenes' back column: centred vertically, at the left padding.
        [](lv_obj_t* s) {
            lv_obj_t* c = lvgl_test::filled_box(s, 30, 20, kContainer);
            lv_obj_set_flex_flow(c, LV_FLEX_FLOW_COLUMN);
            lv_obj_set_flex_align(c, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
            lv_obj_set_style_pad_row(c, 2, LV_PART_MAIN);
            lv_obj_set_style_pad_left(c, 4, LV_PART_MAIN);
            lv_obj_set_style_pad_right(c, 4, LV_PART_MAIN);
            lvgl_test::filled_box(c, lv_pct(100), 4, kA);
            // Follows the first box after the row gap: 5 + 4 + 2 = 11.
            lvgl_test::filled_box(c, 5, 4, kB);
        },
        // 4 + 2 + 4 = 10 of 20 rows: start at 5; 100% is the content width 22.
        {{0, 0, 30, 20, kContainer}, {4, 5, 22, 4, kA}, {4, 11, 5, 4, kB}}},
    {"RowWrapsIntoTracks",
        [](lv_obj_t* s) {
            lv_obj_t* c = lvgl_test::filled_box(s, 12, 20, kContainer);
            lv_obj_set_flex_flow(c, LV_FLEX_FLOW_ROW_WRAP);
            lv_obj_set_style_pad_column(c, 1, LV_PART_MAIN);
            lv_obj_set_style_pad_row(c, 2, LV_PART_MAIN);
            lvgl_test::filled_box(c, 5, 4, kA);
            // Two boxes and the gap take 5 + 1 + 5 = 11 of 12 columns, so the third wraps. This
            // box is one row lower than its neighbour to show that the tallest item sets the track
            // height: the next track starts at 4 + 2 = 6, not 3 + 2 = 5.
            lvgl_test::filled_box(c, 5, 3, kB);
            lvgl_test::filled_box(c, 5, 4, kC);
        },
        {{0, 0, 12, 20, kContainer}, {0, 0, 5, 4, kA}, {6, 0, 5, 3, kB}, {0, 6, 5, 4, kC}}},
    {"FlexGrowTakesTheRest",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 1);
            // The middle box gives up its own width of 5 for what the others and the two gaps
            // leave: 40 - 5 - 5 - 2 = 28.
            lv_obj_set_flex_grow(lv_obj_get_child(c, 1), 1);
        },
        {{0, 0, 40, 10, kContainer}, {0, 0, 5, 4, kA}, {6, 0, 28, 4, kB}, {35, 0, 5, 4, kC}}},
    {"PercentOfTheContentArea",
        [](lv_obj_t* s) {
            lv_obj_t* c = lvgl_test::filled_box(s, 40, 20, kContainer);
            lv_obj_set_style_pad_all(c, 2, LV_PART_MAIN);
            // Percentages count from the area inside the padding, 36 x 16, which gives 18 x 4; the
            // full 40 x 20 would give 20 x 5.
            lvgl_test::filled_box(c, lv_pct(50), lv_pct(25), kA);
        },
        {{0, 0, 40, 20, kContainer}, {2, 2, 18, 4, kA}}},
    {"ContentSizedFlexRow",
        [](lv_obj_t* s) {
            // The size comes from children, gap and padding: 1 + 5 + 2 + 4 + 1 = 13 wide, and the
            // taller child gives 1 + 6 + 1 = 8 high.
            lv_obj_t* c = lvgl_test::filled_box(s, LV_SIZE_CONTENT, LV_SIZE_CONTENT, kContainer);
            lv_obj_set_flex_flow(c, LV_FLEX_FLOW_ROW);
            lv_obj_set_style_pad_all(c, 1, LV_PART_MAIN);
            lv_obj_set_style_pad_column(c, 2, LV_PART_MAIN);
            lvgl_test::filled_box(c, 5, 3, kA);
            lvgl_test::filled_box(c, 4, 6, kB);
        },
        {{0, 0, 13, 8, kContainer}, {1, 1, 5, 3, kA}, {8, 1, 4, 6, kB}}},
    {"AlignmentsWithOffsets",
        [](lv_obj_t* s) {
            lv_obj_align(lvgl_test::filled_box(s, 6, 4, kA), LV_ALIGN_RIGHT_MID, 0, 0);
            lv_obj_align(lvgl_test::filled_box(s, 6, 4, kB), LV_ALIGN_CENTER, 0, 0);
            // Offsets are added after aligning, so a negative y moves up from the bottom edge: 20
            // - 2 - 1 = 17.
            lv_obj_align(lvgl_test::filled_box(s, 4, 2, kC), LV_ALIGN_BOTTOM_LEFT, 1, -1);
        },
        {{34, 8, 6, 4, kA}, {17, 8, 6, 4, kB}, {1, 17, 4, 2, kC}}},
    {"MarginsSpaceFlexItems",
        [](lv_obj_t* s) {
            lv_obj_t* c = row3(s, LV_FLEX_FLOW_ROW, 0);
            lv_obj_set_style_margin_right(lv_obj_get_child(c, 0), 6, LV_PART_MAIN);
            // A negative margin pulls the box back over its neighbour: kB covers columns 11 to 15
            // and kC starts at 16 - 2 = 14, so the expected list must paint kC last.
            lv_obj_set_style_margin_left(lv_obj_get_child(c, 2), -2, LV_PART_MAIN);
        },
        {{0, 0, 40, 10, kContainer}, {0, 0, 5, 4, kA}, {11, 0, 5, 4, kB}, {14, 0, 5, 4, kC}}},
    {"TranslationMovesTheObjectAndItsChildren",
        [](lv_obj_t* s) {
            lv_obj_t* a = lvgl_test::filled_box(s, 10, 10, kA);
            // The two shifts differ, so mixed-up axes would show. The child added below has no
            // shift of its own and must still land at 3, 2.
            lv_obj_set_style_translate_y(a, 2, LV_PART_MAIN);
            lv_obj_set_style_translate_x(a, 3, LV_PART_MAIN);
            lvgl_test::filled_box(a, 2, 2, kC);
        },
        {{3, 2, 10, 10, kA}, {3, 2, 2, 2, kC}}},
};

TEST_P(LayoutRender, BoxesLandWhereTheLayoutPutsThem) {
    const LayoutCase& c = GetParam();
    c.build(display.screen());
    // Rendering also runs the pending layout, so the cases need no lv_obj_update_layout call.
    Frame actual = display.render();
    Frame expected(40, 20, LV_COLOR_FORMAT_L8);
    for (const Rect& r : c.expected) expected.rect(r.x, r.y, r.w, r.h, r.grey);
    EXPECT_EQ(compare(actual, expected, std::string("layout_") + c.name), "");
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutRender, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// These tests read coordinates, events and scroll offsets from the objects instead of comparing
// pixels. Setters only mark the layout as outdated, so each test calls lv_obj_update_layout before
// it reads a result that depends on it.
class LayoutGeometry : public ::testing::Test {
protected:
    Library lib;
    TestDisplay display{40, 20, LV_COLOR_FORMAT_L8};
};

TEST_F(LayoutGeometry, HiddenChildrenTakeNoPlaceInAFlexRow) {
    lv_obj_t* c = row3(display.screen(), LV_FLEX_FLOW_ROW, 1);
    lv_obj_add_flag(lv_obj_get_child(c, 0), LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(c);
    EXPECT_EQ(lv_obj_get_x(lv_obj_get_child(c, 1)), 0);
    // Only one visible box and one gap come before it: 5 + 1 = 6. If the hidden box kept its
    // place, this would be 12.
    EXPECT_EQ(lv_obj_get_x(lv_obj_get_child(c, 2)), 6);
}

TEST_F(LayoutGeometry, SizeChangedIsSentOncePerChangeWithTheOldArea) {
    lv_obj_t* o = lvgl_test::filled_box(display.screen(), 5, 5, kA);
    // The callback is a plain function pointer, so its lambda cannot capture and shares state
    // through statics. They outlive the test, hence the reset for repeated runs.
    static int calls;
    static lv_area_t old;
    calls = 0;
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            calls++;
            // Copied because the test looks at the area after the event is over.
            old = *static_cast<lv_area_t*>(lv_event_get_param(e));
        },
        LV_EVENT_SIZE_CHANGED, nullptr);
    // The size was set but not yet laid out when the handler was attached, so this first pass
    // counts as a change.
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 1);
    lv_obj_set_width(o, 9);
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lv_area_get_width(&old), 5);
    lv_obj_set_x(o, 3); // moves, same size
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 2);
}

TEST_F(LayoutGeometry, SizeChangedHandlerMayDeleteAnObjectWhoseEventIsPending) {
    // Both change size in the same pass; the first one's handler deletes the
    // second before its own event is sent.
    lv_obj_t* first = lvgl_test::filled_box(display.screen(), 5, 5, kA);
    static lv_obj_t* second;
    static int second_events;
    second = lvgl_test::filled_box(display.screen(), 5, 5, kB);
    second_events = 0;
    // Settles the initial sizes before the handlers exist; otherwise the first sizing would
    // already trigger the deletion.
    lv_obj_update_layout(first);
    lv_obj_add_event_cb(
        first,
        [](lv_event_t*) {
            if (second) lv_obj_delete(second);
            // Cleared so that another size change of the first object does not delete the same
            // object twice.
            second = nullptr;
        },
        LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_add_event_cb(
        second, [](lv_event_t*) { second_events++; }, LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_set_width(first, 8);
    // Both widths change before a single layout call, which is what leaves the second event
    // pending while the first handler runs.
    lv_obj_set_width(second, 8);
    lv_obj_update_layout(first);
    EXPECT_EQ(second_events, 0);
    EXPECT_EQ(lv_obj_get_child_count(display.screen()), 1u);
}

TEST_F(LayoutGeometry, BoundedScrollStopsAtTheContent) {
    lv_obj_t* c = lvgl_test::filled_box(display.screen(), 20, 10, kContainer);
    lvgl_test::filled_box(c, 5, 25, kA); // 15 rows below the container
    // The scroll limits come from laid out coordinates, so the sizes must be settled first.
    lv_obj_update_layout(c);
    // A negative distance moves the content up and raises the scroll offset. The second step of 10
    // is cut to the 5 rows that remain, and the 40 back stops at 0.
    lv_obj_scroll_by_bounded(c, 0, -10, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(c), 10);
    lv_obj_scroll_by_bounded(c, 0, -10, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(c), 15);
    lv_obj_scroll_by_bounded(c, 0, 40, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(c), 0);
    lv_obj_scroll_by_bounded(c, 0, -3, LV_ANIM_OFF);
    lv_obj_update_layout(c);
    lv_area_t a;
    lv_obj_get_coords(lv_obj_get_child(c, 0), &a);
    EXPECT_EQ(a.y1, -3);
}

} // namespace
