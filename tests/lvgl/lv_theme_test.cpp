// The two panel themes: fonts, styles by exact class, and the pictures they
// give the update scenes' widgets (progress bars, labels).
#include <gtest/gtest.h>

#include "deps/lvgl/lvgl_private.h"
#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_back.h"
#include "lib/lvgl_addons/themes/lv_theme_classes.h"
#include "lib/lvgl_addons/themes/lv_theme_front.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KEEP_FOR_EVER(p) __lsan_ignore_object(p)
#else
// Without the address sanitizer there is no leak report to silence, so the macro just marks its
// argument as used.
#define KEEP_FOR_EVER(p) (void)(p)
#endif

using namespace lvgl_test;

// Stand-ins of the GUI's widget classes (the themes match them by address).
const lv_obj_class_t widget_lvgl_class = {
    &lv_obj_class, nullptr, nullptr, nullptr, "widget", lv_pct(100), lv_pct(100), 0, 0, 0, 0};
// These classes stay outside the unnamed namespace because the themes refer to them from their own
// source files; inside it they would have internal linkage and be different objects.
const lv_obj_class_t label_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, "widget-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 1, 0, 0};
const lv_obj_class_t progress_bar_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, "widget-progress-bar", lv_pct(100), lv_pct(100), 0, 0, 0, 0};
// Zero percent wide by default, so a fill stays invisible until progress_bar gives it a width.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    &lv_obj_class, nullptr, nullptr, nullptr, "widget-progress-bar-fill", lv_pct(0), lv_pct(100), 0, 0, 0, 0};
// Based on the library's label and not on the widget class, so the lv_label functions accept its
// objects, as the test of the special steps needs.
const lv_obj_class_t dialog_text_lvgl_class = {
    &lv_label_class, nullptr, nullptr, nullptr, "dialog-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0, 0, 0};
const lv_obj_class_t menu_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, "widget-menu", lv_pct(100), lv_pct(100), 0, 0, 0, 0};

namespace {

// Derived from the widget class but not listed in any rule.
const lv_obj_class_t unlisted_class = {&widget_lvgl_class, nullptr, nullptr, nullptr, "unlisted", 0, 0, 0, 0, 0, 0};

// Creation takes two steps: the first allocates the object under its parent, the second applies
// the display's theme and runs the constructors. Without the second the object would have no theme
// styles.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
    lv_obj_t* o = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(o);
    return o;
}

class Themes : public ::testing::Test {
protected:
    // Members are set up in the order written, and the order matters: the library first, then the
    // displays, then the themes, which take a display. Destruction runs backwards, so the displays
    // go before the library.
    Library lib;
    TestDisplay front{72, 16, LV_COLOR_FORMAT_RGB888};
    TestDisplay back{160, 80, LV_COLOR_FORMAT_L8};
    lv_theme_t* front_theme = lv_theme_front_alloc(front.disp());
    lv_theme_t* back_theme = lv_theme_back_alloc(back.disp());

    void SetUp() override {
        // Themes live as long as the device, like on the device.
        KEEP_FOR_EVER(front_theme);
        KEEP_FOR_EVER(back_theme);
        lv_display_set_theme(front.disp(), front_theme);
        lv_display_set_theme(back.disp(), back_theme);
    }
};

// The library's conversion fills the top byte with 0xFF. The mask removes it, so that colours
// compare as plain 0xRRGGBB values.
uint32_t rgb(lv_color_t c) { return lv_color_to_u32(c) & 0xFFFFFF; }

TEST_F(Themes, EachPanelHasItsThreeFonts) {
    EXPECT_EQ(back_theme->font_small, &lv_font_tiny5_8);
    EXPECT_EQ(back_theme->font_normal, &lv_font_ark_regular_10);
    EXPECT_EQ(back_theme->font_large, &lv_font_ark_regular_10);
    EXPECT_EQ(front_theme->font_small, &lv_font_tiny_6);
    EXPECT_EQ(front_theme->font_normal, &lv_font_tiny5_8);
    EXPECT_EQ(front_theme->font_large, &lv_font_ark_numerals_regular_10);
    EXPECT_EQ(back_theme->disp, back.disp());
    EXPECT_EQ(front_theme->flags, 0u);
}

TEST_F(Themes, ScreensAreBlackAndPlainObjectsGetTheNormalText) {
    struct Row {
        TestDisplay* display;
        uint32_t normal_grey;
        const lv_font_t* normal_font;
    } rows[] = {{&back, 0xAAAAAA, &lv_font_ark_regular_10}, {&front, 0x666666, &lv_font_tiny5_8}};
    for (const Row& r : rows) {
        lv_obj_t* scr = r.display->screen();
        EXPECT_EQ(lv_obj_get_style_bg_opa(scr, LV_PART_MAIN), LV_OPA_COVER);
        EXPECT_EQ(rgb(lv_obj_get_style_bg_color(scr, LV_PART_MAIN)), 0x000000u);
        // This object has the same class as the screen, and what sets the screen apart is that it
        // has no parent. The theme must tell them apart: the screen is opaque black, the plain
        // object transparent.
        lv_obj_t* plain = lv_obj_create(scr);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(plain, LV_PART_MAIN)), r.normal_grey);
        EXPECT_EQ(lv_obj_get_style_text_font(plain, LV_PART_MAIN), r.normal_font);
        EXPECT_EQ(lv_obj_get_style_bg_opa(plain, LV_PART_MAIN), LV_OPA_TRANSP);
    }
}

TEST_F(Themes, ClassesMatchExactlyAndDirectLabelsInherit) {
    lv_obj_t* container = make(&widget_lvgl_class, back.screen());
    lv_obj_t* unlisted = make(&unlisted_class, container);
    // Its base is the widget class, so a match that also looked at base classes would have added
    // the widget's style here.
    EXPECT_EQ(unlisted->style_cnt, 0u);
    lv_obj_t* label_widget = make(&label_lvgl_class, container);
    EXPECT_EQ(rgb(lv_obj_get_style_text_color(label_widget, LV_PART_MAIN)), 0xFFFFFFu);
    // A label created directly takes no theme style: white from the label
    // widget, the font from the container's normal style.
    lv_obj_t* inner = lv_label_create(label_widget);
    EXPECT_EQ(inner->style_cnt, 0u);
    EXPECT_EQ(rgb(lv_obj_get_style_text_color(inner, LV_PART_MAIN)), 0xFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_text_font(inner, LV_PART_MAIN), &lv_font_ark_regular_10);
    lv_obj_t* direct = lv_label_create(container);
    EXPECT_EQ(direct->style_cnt, 0u);
    // Placed straight into the container, the label inherits the container's grey. The white above
    // came from the label widget in between.
    EXPECT_EQ(rgb(lv_obj_get_style_text_color(direct, LV_PART_MAIN)), 0xAAAAAAu);
}

TEST_F(Themes, SpecialStepsOfTheRules) {
    // The display an object sits on decides whose rule applies: the same class scrolls at full
    // width on the back panel and wraps at half width on the front one.
    lv_obj_t* back_text = make(&dialog_text_lvgl_class, make(&widget_lvgl_class, back.screen()));
    EXPECT_EQ(lv_label_get_long_mode(back_text), LV_LABEL_LONG_SCROLL);
    EXPECT_EQ(lv_obj_get_style_width(back_text, LV_PART_MAIN), lv_pct(100));
    lv_obj_t* front_text = make(&dialog_text_lvgl_class, make(&widget_lvgl_class, front.screen()));
    EXPECT_EQ(lv_label_get_long_mode(front_text), LV_LABEL_LONG_WRAP);
    EXPECT_EQ(lv_obj_get_style_width(front_text, LV_PART_MAIN), lv_pct(50));
    lv_obj_t* menu = make(&menu_lvgl_class, front.screen());
    EXPECT_EQ(lv_obj_get_scroll_snap_y(menu), LV_SCROLL_SNAP_CENTER);
    // The rule for this class sets the snapping on the object itself and adds no style, so the
    // count stays at zero.
    EXPECT_EQ(menu->style_cnt, 0u);
}

TEST_F(Themes, BackScrollbarShowsWhereTheContentIs) {
    // A plain object keeps the default automatic scrollbar: it shows when the
    // content overflows. 10 rows of 25: a bar 4 rows long.
    lv_obj_t* box = lv_obj_create(back.screen());
    lv_obj_set_size(box, 20, 10);
    lv_obj_t* tall = lv_obj_create(box);
    lv_obj_set_size(tall, 5, 25);
    Frame f = back.render();
    Frame expected(160, 80, LV_COLOR_FORMAT_L8);
    // The bar is 3 wide against the right edge of the box, from 20 - 3 = 17, and 10 * 10 / 25 = 4
    // rows tall.
    EXPECT_EQ(compare(f, expected.rect(17, 0, 3, 4, 0xFFFFFF), "theme_scrollbar_top"), "");
    // 25 rows of content in a box of 10 leave 15 to scroll. The bar then starts at 15 * 10 / 25 =
    // 6 and ends at the box's last row.
    lv_obj_scroll_by_bounded(box, 0, -15, LV_ANIM_OFF); // to the bottom
    Frame bottom(160, 80, LV_COLOR_FORMAT_L8);
    EXPECT_EQ(compare(back.render(), bottom.rect(17, 6, 3, 4, 0xFFFFFF), "theme_scrollbar_bottom"), "");
    lv_obj_set_scrollbar_mode(box, LV_SCROLLBAR_MODE_OFF);
    // The box and its child are transparent, so the scrollbar was the only thing drawn and the
    // frame must now be empty.
    EXPECT_EQ(ink_box(back.render(), 0).w, 0);
}

// A progress bar as the widgets build it: a track of the bar class and a
// fill whose width is the value in percent.
lv_obj_t* progress_bar(lv_obj_t* parent, int32_t w, int32_t h, int32_t value) {
    lv_obj_t* bar = make(&progress_bar_lvgl_class, parent);
    lv_obj_set_size(bar, w, h);
    lv_obj_t* fill = make(&progress_bar_fill_lvgl_class, bar);
    // The percentage is taken of the track's width, with the fraction cut off: 42 gives 42 columns
    // of a track of 100, and 30 of a track of 72 (30.24).
    lv_obj_set_size(fill, lv_pct(value), lv_pct(100));
    return bar;
}

// Corner pixels that a radius of 3 leaves out on these small boxes.
void rounded(Frame& f, int x, int y, int w, int h, uint32_t v) {
    // The corners are then set to black, whatever was there, so a caller must draw the track
    // before anything that lies on top of it.
    f.rect(x, y, w, h, v);
    for (int cx : {x, x + w - 1})
        for (int cy : {y, y + h - 1}) f.set(cx, cy, 0);
}

TEST_F(Themes, BackProgressBarIsAFaintTrackWithAWhiteFill) {
    struct Row {
        int value;
        int fill_w;
    } rows[] = {{0, 0}, {42, 42}, {100, 100}};
    for (const Row& r : rows) {
        lv_obj_t* bar = progress_bar(back.screen(), 100, 8, r.value);
        Frame actual = back.render();
        Frame expected(160, 80, LV_COLOR_FORMAT_L8);
        rounded(expected, 0, 0, 100, 8, 0x333333); // white at opacity 51 on black
        // At value 0 there is no fill, and fill_w - 1 would name a column left of the frame.
        if (r.fill_w) {
            expected.rect(0, 0, r.fill_w, 8, 0xFFFFFF);
            // The fill is rounded too. Its left corners coincide with the track's and stay black.
            // For 42 its right corners, at column 41, let the grey track show through; for 100
            // they are at column 99, the track's own corners, and are black again.
            for (int cx : {0, r.fill_w - 1})
                for (int cy : {0, 7}) expected.set(cx, cy, cx == 0 || cx == 99 ? 0 : 0x333333);
        }
        EXPECT_EQ(compare(actual, expected, "theme_back_bar_" + std::to_string(r.value)), "");
        // Deleting the bar deletes its fill as well, so the next row starts with an empty screen.
        lv_obj_delete(bar);
    }
}

TEST_F(Themes, FrontProgressBarFillIsAGreenGradient) {
    struct Row {
        int value;
        int fill_w;
    } rows[] = {{0, 0}, {42, 30}, {100, 72}};
    for (const Row& r : rows) {
        lv_obj_t* bar = progress_bar(front.screen(), 72, 4, r.value);
        Frame f = front.render();
        SCOPED_TRACE(r.value);
        for (int x = 0; x < 72; x++) {
            // Row 2 is an inner row of the 4-row bar, away from the corners. From the fill's width
            // on, its pixels must be plain track.
            uint32_t p = f.pixel(x, 2);
            if (x >= r.fill_w) {
                EXPECT_EQ(p, 0x333333u) << x;
            }
        }
        if (r.fill_w) {
            EXPECT_EQ(f.pixel(0, 0), 0x104224u);
            EXPECT_EQ(f.pixel(r.fill_w - 1, 3), 0x16A34Au);
            // Green rises from left to right.
            for (int x = 1; x < r.fill_w; x++) EXPECT_GE(f.pixel(x, 1) & 0x00FF00, f.pixel(x - 1, 1) & 0x00FF00);
        }
        // Row 4 is the first one below the bar, so this catches a bar drawn too tall.
        EXPECT_EQ(f.pixel(0, 4), 0u);
        lv_obj_delete(bar);
    }
}

// The install scene's layout on both panels, built from plain objects and
// the stand-in widget classes; the reference pictures were looked at.
TEST_F(Themes, InstallSceneLooksAsItsReferencePictures) {
    lv_obj_t* back_root = lv_obj_create(back.screen());
    lv_obj_set_size(back_root, 148, 80);
    lv_obj_t* back_container = make(&widget_lvgl_class, back_root);
    lv_obj_t* col = make(&widget_lvgl_class, back_container);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(col, 6, LV_PART_MAIN);
    // Centres the children along the column, that is vertically, and keeps them at the left edge.
    lv_obj_set_flex_align(col, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_left(col, 4, LV_PART_MAIN);
    lv_obj_set_style_pad_right(col, 4, LV_PART_MAIN);
    lv_obj_t* row = make(&widget_lvgl_class, col);
    lv_obj_set_size(row, lv_pct(100), LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, 5, LV_PART_MAIN);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    static const uint8_t icon_px[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x80, 0x40, 0x80,
        0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0xFF,
        0xC0};
    // Static because the image object keeps a pointer to the descriptor, and the descriptor one to
    // the pixels; both are read again when the scene is rendered.
    static const lv_image_dsc_t icon = {
        {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 10, 12, 2, 0}, sizeof(icon_px), icon_px, nullptr};
    lv_image_set_src(lv_image_create(row), &icon);
    // The text belongs to a library label inside the label widget. That inner label gets no theme
    // style of its own and inherits the widget's white.
    lv_label_set_text(lv_label_create(make(&label_lvgl_class, row)), "Installing");
    lv_label_set_text(lv_label_create(make(&label_lvgl_class, row)), "(42%)");
    lv_obj_t* bar = progress_bar(col, lv_pct(100), 8, 42);
    (void)bar;
    lv_obj_t* extras = make(&label_lvgl_class, col);
    lv_obj_set_width(extras, lv_pct(100));
    lv_obj_t* extras_text = lv_label_create(extras);
    lv_obj_set_width(extras_text, lv_pct(100));
    // A font and colour set on the label itself win over what it would inherit from the widget
    // around it.
    lv_obj_set_style_text_font(extras_text, &lv_font_tiny5_8, LV_PART_MAIN);
    lv_obj_set_style_text_color(extras_text, lv_color_hex(0x777777), LV_PART_MAIN);
    lv_label_set_text(extras_text, "Writing flash");
    EXPECT_EQ(compare_reference(back.render(), "theme_install_back"), "");

    lv_obj_t* front_container = make(&widget_lvgl_class, front.screen());
    lv_obj_t* fcol = make(&widget_lvgl_class, front_container);
    lv_obj_set_flex_flow(fcol, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(fcol, 2, LV_PART_MAIN);
    lv_obj_set_flex_align(fcol, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_t* line = make(&widget_lvgl_class, fcol);
    lv_obj_set_size(line, lv_pct(100), LV_SIZE_CONTENT);
    lv_obj_t* left = make(&label_lvgl_class, line);
    // The two labels are pinned to opposite ends of the line and not laid out in a row, so a
    // change in the length of one text does not move the other.
    lv_obj_align(left, LV_ALIGN_LEFT_MID, 0, 0);
    lv_label_set_text(lv_label_create(left), "Installing");
    lv_obj_t* right = make(&label_lvgl_class, line);
    lv_obj_align(right, LV_ALIGN_RIGHT_MID, 0, 0);
    lv_label_set_text(lv_label_create(right), "42%");
    progress_bar(fcol, lv_pct(100), 4, 42);
    EXPECT_EQ(compare_reference(front.render(), "theme_install_front"), "");
}

} // namespace
