// The style cascade: which style's value an object part shows, inheritance,
// removal, and themes applied to new objects.
#include <gtest/gtest.h>

#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

// The tests hang the shared styles a and b on objects of this small grey screen. Objects keep
// pointers to the styles they are given, not copies, which decides the order of the clean-up.
class Styles : public ::testing::Test {
protected:
    Library lib;
    TestDisplay back{20, 10, LV_COLOR_FORMAT_L8};
    lv_style_t a{}, b{};
    void SetUp() override {
        lv_style_init(&a);
        lv_style_init(&b);
    }
    // a and b are destroyed before back and lib, being declared last. The objects that point to
    // them are therefore deleted here first, and only then are the styles emptied.
    void TearDown() override {
        lv_obj_clean(back.screen());
        lv_style_reset(&a);
        lv_style_reset(&b);
    }
};

int32_t pad(lv_obj_t* o) { return lv_obj_get_style_pad_left(o, LV_PART_MAIN); }

TEST_F(Styles, MoreSpecificStateThenLaterStyleThenLocalWins) {
    lv_obj_t* o = lv_obj_create(back.screen());
    lv_style_set_pad_left(&a, 1);
    lv_style_set_pad_left(&b, 2);
    lv_obj_add_style(o, &a, LV_PART_MAIN);
    EXPECT_EQ(pad(o), 1);
    lv_obj_add_style(o, &b, LV_PART_MAIN);
    EXPECT_EQ(pad(o), 2); // added later
    // The same style may be added again under another selector. Here a, which has just lost to the
    // later b, gets a second entry that counts only while the object is focused.
    lv_obj_add_style(o, &a, LV_PART_MAIN | LV_STATE_FOCUSED);
    EXPECT_EQ(pad(o), 2); // not focused
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(pad(o), 1); // the focused style beats the default one
    lv_obj_set_style_pad_left(o, 9, LV_PART_MAIN);
    EXPECT_EQ(pad(o), 1); // local, but for the default state only
    lv_obj_set_style_pad_left(o, 8, LV_PART_MAIN | LV_STATE_FOCUSED);
    EXPECT_EQ(pad(o), 8);
    lv_obj_add_style(o, &b, LV_PART_MAIN | LV_STATE_FOCUSED);
    EXPECT_EQ(pad(o), 8); // shared styles never beat local ones of the same state
    // Without the focus, the entries for the default state are left: a with 1, b with 2 and the
    // local 9, which wins.
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(pad(o), 9);
}

TEST_F(Styles, PartsAreSeparate) {
    lv_obj_t* o = lv_obj_create(back.screen());
    lv_style_set_width(&a, 3);
    lv_obj_add_style(o, &a, LV_PART_SCROLLBAR);
    EXPECT_EQ(lv_obj_get_style_width(o, LV_PART_SCROLLBAR), 3);
    EXPECT_EQ(lv_obj_get_style_width(o, LV_PART_MAIN), LV_DPI_DEF); // the class default
    // Neither a style nor a class default applies to this part, so the property's own default of 0
    // shows.
    EXPECT_EQ(lv_obj_get_style_width(o, LV_PART_INDICATOR), 0);
}

TEST_F(Styles, RemovingStylesRestoresWhatIsBelow) {
    lv_obj_t* o = lv_obj_create(back.screen());
    lv_style_set_pad_left(&a, 1);
    lv_style_set_pad_left(&b, 2);
    lv_obj_add_style(o, &a, LV_PART_MAIN);
    lv_obj_add_style(o, &b, LV_PART_MAIN);
    lv_obj_remove_style(o, &b, LV_PART_MAIN);
    EXPECT_EQ(pad(o), 1);
    lv_obj_set_style_pad_left(o, 5, LV_PART_MAIN);
    // This drops the local 5 as well as the shared a, so nothing is left to give a padding.
    lv_obj_remove_style_all(o);
    EXPECT_EQ(pad(o), 0);
}

TEST_F(Styles, ChangingASharedStyleRedrawsAfterReport) {
    lv_obj_t* o = lv_obj_create(back.screen());
    lv_obj_set_size(o, 4, 4);
    lv_style_set_bg_opa(&a, LV_OPA_COVER);
    lv_style_set_bg_color(&a, lv_color_hex(0x101010));
    lv_obj_add_style(o, &a, LV_PART_MAIN);
    // The object sits in the top left corner, so byte 0 of the one-byte-per-pixel frame is its
    // background: 0x101010 becomes grey 0x10.
    EXPECT_EQ(back.render().bytes[0], 0x10);
    lv_style_set_bg_color(&a, lv_color_hex(0x202020));
    // Setting a value in a shared style does not by itself redraw its users. The report makes the
    // objects that use a refresh, so the next render shows 0x20.
    lv_obj_report_style_change(&a);
    EXPECT_EQ(back.render().bytes[0], 0x20);
}

TEST_F(Styles, ThemeAppliesToNewObjectsAndKeepsLocalStyles) {
    // Static, because apply_cb is a plain function pointer: its lambda can capture nothing, but it
    // can still reach statics.
    static lv_style_t themed;
    lv_style_init(&themed);
    lv_style_set_pad_left(&themed, 4);
    lv_style_set_pad_top(&themed, 4);
    static lv_theme_t theme;
    theme = lv_theme_t{};
    theme.apply_cb = [](lv_theme_t*, lv_obj_t* obj) {
        if (lv_obj_check_type(obj, &lv_obj_class)) lv_obj_add_style(obj, &themed, LV_PART_MAIN);
    };
    lv_display_set_theme(back.disp(), &theme);
    lv_obj_t* o = lv_obj_create(back.screen());
    EXPECT_EQ(pad(o), 4);
    lv_obj_t* l = lv_label_create(back.screen());
    EXPECT_EQ(pad(l), 0); // exact class only
    lv_obj_set_style_pad_left(o, 1, LV_PART_MAIN);
    lv_theme_apply(o); // shared styles again, local ones stay
    EXPECT_EQ(pad(o), 1);
    // No local value hides the top padding, so the 4 shows that the themed style is in place after
    // the theme was applied again.
    EXPECT_EQ(lv_obj_get_style_pad_top(o, LV_PART_MAIN), 4);
    // o points to themed and must go before the style is reset. The label never received it and
    // can wait for TearDown.
    lv_obj_delete(o);
    lv_display_set_theme(back.disp(), nullptr);
    lv_style_reset(&themed);
}

} // namespace
