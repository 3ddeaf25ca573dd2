// Labels on the panels: content-sized labels, wrapped text, the long modes,
// text colour in both frame formats, inherited text styles.
#include <gtest/gtest.h>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

class LabelRender : public ::testing::Test {
protected:
    Library lib;
    TestDisplay back{160, 80, LV_COLOR_FORMAT_L8};

    // Makes a white label at the top-left corner of back, sized by its text until a test sets a
    // size. Tests that draw several pictures delete it themselves.
    lv_obj_t* label(const char* text, const lv_font_t* font = &lv_font_tiny5_8) {
        lv_obj_t* l = lv_label_create(back.screen());
        lv_obj_set_style_text_color(l, lv_color_white(), LV_PART_MAIN);
        lv_obj_set_style_text_font(l, font, LV_PART_MAIN);
        lv_label_set_text(l, text);
        return l;
    }
};

// Width of a text in a font from its glyph table: advances, no spacing.
int32_t advances(const lv_font_t* f, const char* text) {
    int32_t w = 0;
    for (const char* p = text; *p; p++) {
        lv_font_glyph_dsc_t g;
        // Takes the text byte by byte, so it is right for ASCII only. The next letter is passed as
        // 0, which leaves out kerning, and a letter that the font lacks adds nothing.
        if (lv_font_get_glyph_dsc(f, &g, uint8_t(*p), 0)) w += g.adv_w;
    }
    return w;
}

TEST_F(LabelRender, ContentSizedLabelTakesTheSizeOfItsText) {
    struct Row {
        const char* text;
        const lv_font_t* font;
    } rows[] = {
        {"Installing", &lv_font_tiny5_8},
        {"(42%)", &lv_font_tiny5_8},
        {"Restarting device...", &lv_font_ark_regular_10},
        {"Update failed", &lv_font_ark_regular_20},
    };
    for (const Row& r : rows) {
        lv_obj_t* l = label(r.text, r.font);
        lv_obj_update_layout(l);
        EXPECT_EQ(lv_obj_get_width(l), advances(r.font, r.text)) << r.text;
        EXPECT_EQ(lv_obj_get_height(l), r.font->line_height) << r.text;
        lv_obj_delete(l);
    }
}

TEST_F(LabelRender, InkStaysInsideTheLabelAndStartsAtItsLeftEdge) {
    lv_obj_t* l = label("Installing");
    lv_obj_set_pos(l, 10, 20);
    Frame f = back.render();
    lv_area_t a;
    lv_obj_get_coords(l, &a);
    Box ink = ink_box(f, 0);
    EXPECT_EQ(ink.x, 10); // "I" has ink in its first column
    EXPECT_GE(ink.y, a.y1);
    // lv_area_t holds its last column and row, so the end of the ink is brought back by one to
    // compare: x 10 and width 5 end at column 14.
    EXPECT_LE(ink.x + ink.w - 1, a.x2);
    EXPECT_LE(ink.y + ink.h - 1, a.y2);
    // Only white and black: 1-bit glyphs are not smoothed.
    for (uint8_t b : f.bytes) EXPECT_TRUE(b == 0 || b == 0xFF);
}

TEST_F(LabelRender, WrapsAtWordsWithinTheGivenWidth) {
    const char* text = "An error occurred during the update. Try again later.";
    lv_obj_t* l = label(text);
    lv_obj_set_width(l, 60);
    lv_obj_update_layout(l);
    Frame f = back.render();
    Box ink = ink_box(f, 0);
    EXPECT_LE(ink.w, 60);
    // Greedy word wrap worked out here: a word joins the line while the line
    // stays within 60 pixels.
    const lv_font_t* font = &lv_font_tiny5_8;
    std::vector<std::string> words;
    // Splits at spaces. For the last word find() gives npos, substr(0, npos) takes the rest, and
    // the empty t ends the loop.
    for (std::string t = text; !t.empty();) {
        size_t sp = t.find(' ');
        words.push_back(t.substr(0, sp));
        t = sp == std::string::npos ? "" : t.substr(sp + 1);
    }
    std::vector<std::string> expected_lines{words[0]};
    for (size_t i = 1; i < words.size(); i++) {
        std::string joined = expected_lines.back() + " " + words[i];
        if (advances(font, joined.c_str()) <= 60)
            expected_lines.back() = joined;
        else
            expected_lines.push_back(words[i]);
    }
    int lines = int(expected_lines.size());
    for (int i = 0; i < lines; i++) {
        Box row = ink_box(f, 0, 0, i * 7, 159, i * 7 + 6);
        EXPECT_EQ(row.x, 0) << expected_lines[i];
        EXPECT_LE(row.w, advances(font, expected_lines[i].c_str())) << expected_lines[i];
        // The ink may fall up to 2 pixels short of the advances, which include blank columns after
        // the last letter.
        EXPECT_GE(row.w, advances(font, expected_lines[i].c_str()) - 2) << expected_lines[i];
    }
    EXPECT_GE(lines, 3);
    EXPECT_EQ(lv_obj_get_height(l), lines * font->line_height);
    EXPECT_EQ(compare_reference(f, "label_wrapped_tiny5_8"), "");
}

TEST_F(LabelRender, NewlinesStartNewLines) {
    lv_obj_t* l = label("Writing flash\nE2 40%");
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), 2 * lv_font_tiny5_8.line_height);
    EXPECT_EQ(lv_obj_get_width(l), advances(&lv_font_tiny5_8, "Writing flash"));
}

TEST_F(LabelRender, DotsEndTheLastLineThatFits) {
    lv_obj_t* dotted = label("Restarting device now");
    lv_label_set_long_mode(dotted, LV_LABEL_LONG_DOT);
    lv_obj_set_size(dotted, 40, 7);
    Frame with_dots = back.render();
    // Both pictures come from the same display, so the first label must go before the second is
    // drawn.
    lv_obj_delete(dotted);

    // The same picture as the text cut by hand: as many letters as fit with
    // the dots in 40 pixels.
    std::string cut = "Restarting device now";
    while (advances(&lv_font_tiny5_8, (cut + "...").c_str()) > 40) cut.pop_back();
    // Drawn at its natural size, without a long mode, so the label code that places the dots has
    // no part in this picture.
    lv_obj_t* plain = label((cut + "...").c_str());
    lv_obj_update_layout(plain);
    Frame by_hand = back.render();
    EXPECT_EQ(compare(with_dots, by_hand, "label_dots"), "");
    EXPECT_LE(ink_box(with_dots, 0).w, 40);
}

TEST_F(LabelRender, ClipAndScrollModesCutTheTextAtTheLabelEdge) {
    // The clock stands still in this test, so the scroll modes are at offset 0 and must look like
    // plain clipping.
    for (auto mode : {LV_LABEL_LONG_CLIP, LV_LABEL_LONG_SCROLL, LV_LABEL_LONG_SCROLL_CIRCULAR}) {
        lv_obj_t* l = label("Installing the radio firmware");
        lv_label_set_long_mode(l, mode);
        lv_obj_set_size(l, 30, 7);
        lv_obj_set_pos(l, 5, 5);
        Frame f = back.render();
        Box ink = ink_box(f, 0);
        EXPECT_EQ(ink.x, 5) << int(mode);
        EXPECT_LE(ink.x + ink.w, 35) << int(mode);
        EXPECT_LE(ink.y + ink.h, 12) << int(mode);
        lv_obj_delete(l);
        back.render();
    }
}

// Scroll modes move a text wider than the label: one pass over the overhang
// in the label's animation duration (1 s here), then back (or round).
TEST_F(LabelRender, ScrollModesMoveTheTextOverTime) {
    const char* text = "Installing the radio firmware";
    // The whole text drawn once, unclipped, as the strip to compare with.
    lv_obj_t* strip = label(text);
    // The strip sits at (0, 0), so column x of whole is column x of the text; this needs the text
    // to fit in the 160-pixel frame.
    Frame whole = back.render();
    int32_t text_w = advances(&lv_font_tiny5_8, text);
    lv_obj_delete(strip);
    back.render();

    struct Row {
        lv_label_long_mode_t mode;
        uint32_t at_ms;
        int32_t ofs; // in pixels, worked out from the pass length
    };
    // travel is the overhang that LV_LABEL_LONG_SCROLL covers and then goes back over; round is
    // one turn of the circular mode, the text plus a gap of 8 pixels. A text 112 wide would give
    // 82 and 120: the offset is 41 after 500 ms and again after 1500 ms, and a quarter turn of 30
    // after 250 ms.
    const int32_t travel = text_w - 30, round = text_w + 8;
    const Row rows[] = {
        {LV_LABEL_LONG_SCROLL, 0, 0},
        {LV_LABEL_LONG_SCROLL, 500, travel / 2},
        {LV_LABEL_LONG_SCROLL, 1000, travel},
        {LV_LABEL_LONG_SCROLL, 1500, travel / 2},
        {LV_LABEL_LONG_SCROLL, 2000, 0},
        {LV_LABEL_LONG_SCROLL_CIRCULAR, 250, round / 4},
    };
    for (const Row& r : rows) {
        Library::now = 1000; // the scroll starts when the mode is set
        lv_obj_t* l = label(text);
        // Set before the mode, so the pass length is in place when the scroll starts.
        lv_obj_set_style_anim_duration(l, 1000, LV_PART_MAIN);
        lv_label_set_long_mode(l, r.mode);
        lv_obj_set_size(l, 30, 7);
        lv_obj_set_pos(l, 5, 20);
        back.render();
        Library::now += r.at_ms;
        lv_timer_handler(); // the label's timer and the display's refresh
        // The handler may run the refresh before the label's timer, or not at all when none is
        // due, so the frame is rendered once more before it is read.
        back.render();
        Frame f = back.frame();
        SCOPED_TRACE(std::to_string(int(r.mode)) + " at " + std::to_string(r.at_ms));
        for (int y = 0; y < 7; y++)
            for (int x = 0; x < 30; x++) {
                // Column x of the label shows column x + ofs of the strip. The circular mode wraps
                // after one round; for the other mode 1 << 20 is larger than any column here, so
                // the remainder changes nothing.
                int src = (x + r.ofs) % (r.mode == LV_LABEL_LONG_SCROLL_CIRCULAR ? round : 1 << 20);
                uint32_t want = src < text_w ? whole.pixel(src, y) : 0;
                // ASSERT stops at the first wrong pixel; a shifted text could otherwise report up
                // to 30 x 7 = 210 of them.
                ASSERT_EQ(f.pixel(5 + x, 20 + y), want) << x << "," << y;
            }
        lv_obj_delete(l);
        back.render();
    }
}

TEST_F(LabelRender, GreyTextAndBackgroundKeepTheirLevelInL8) {
    // 0xFF777777 is the scenes' secondary grey.
    lv_obj_t* l = label("Writing flash");
    lv_obj_set_style_text_color(l, lv_color_hex(0x777777), LV_PART_MAIN);
    lv_obj_t* block = lv_obj_create(back.screen());
    lv_obj_set_pos(block, 100, 40);
    lv_obj_set_size(block, 10, 10);
    lv_obj_set_style_bg_opa(block, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(block, lv_color_hex(0x777777), LV_PART_MAIN);
    Frame f = back.render();
    // The loop checks lit pixels only and would pass on a black frame, so they are counted as
    // well.
    int ink = 0;
    for (int y = 0; y < 7; y++)
        for (int x = 0; x < 80; x++)
            if (f.pixel(x, y)) {
                EXPECT_EQ(f.pixel(x, y), 0x777777u);
                ink++;
            }
    EXPECT_GT(ink, 20);
    EXPECT_EQ(f.bytes[40 * 160 + 100], 0x77);
    EXPECT_EQ(f.bytes[49 * 160 + 109], 0x77);
}

TEST_F(LabelRender, RgbFrameStoresBlueGreenRed) {
    TestDisplay front{72, 16, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* block = lv_obj_create(front.screen());
    lv_obj_set_size(block, 2, 1);
    lv_obj_set_style_bg_opa(block, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(block, lv_color_hex(0x112233), LV_PART_MAIN);
    Frame f = front.render();
    EXPECT_EQ(f.bytes[0], 0x33);
    EXPECT_EQ(f.bytes[1], 0x22);
    EXPECT_EQ(f.bytes[2], 0x11);
    // Two pixels take bytes 0 to 5, so byte 6 begins the pixel to the right of the block, still
    // black.
    EXPECT_EQ(f.bytes[6], 0x00);
}

TEST_F(LabelRender, TextStylesComeFromTheNearestAncestorThatSetsThem) {
    lv_obj_t* outer = lv_obj_create(back.screen());
    lv_obj_set_style_text_font(outer, &lv_font_ark_regular_20, LV_PART_MAIN);
    lv_obj_set_style_text_color(outer, lv_color_hex(0xAAAAAA), LV_PART_MAIN);
    lv_obj_t* inner = lv_obj_create(outer);
    lv_obj_set_style_text_color(inner, lv_color_white(), LV_PART_MAIN);
    lv_obj_t* l = lv_label_create(inner);
    EXPECT_EQ(lv_obj_get_style_text_font(l, LV_PART_MAIN), &lv_font_ark_regular_20);
    // The colour stops at inner, while the font above had to go on to outer. The top byte is the
    // opaque alpha that lv_color_to_u32() adds.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(l, LV_PART_MAIN)), 0xFFFFFFFFu);
    // Not inherited: a background set on an ancestor.
    lv_obj_set_style_bg_opa(outer, LV_OPA_COVER, LV_PART_MAIN);
    EXPECT_EQ(lv_obj_get_style_bg_opa(l, LV_PART_MAIN), LV_OPA_TRANSP);
    // Without any ancestor style: the default font.
    lv_obj_t* lone = lv_label_create(back.screen());
    EXPECT_EQ(lv_obj_get_style_text_font(lone, LV_PART_MAIN), &lv_font_tiny5_8);
}

TEST_F(LabelRender, FormattedAndStaticTexts) {
    lv_obj_t* l = label("");
    lv_label_set_text_fmt(l, "(%u%%)", 42u);
    EXPECT_STREQ(lv_label_get_text(l), "(42%)");
    // Static because the label keeps this pointer, and the label lives on after the test body has
    // returned.
    static char buffer[16] = "static";
    lv_label_set_text_static(l, buffer);
    // On char pointers EXPECT_EQ compares addresses and EXPECT_STREQ contents, so these lines tell
    // a kept pointer from a copy.
    EXPECT_EQ(lv_label_get_text(l), buffer);
    lv_label_set_text(l, lv_label_get_text(l)); // copies the caller's buffer
    EXPECT_NE(lv_label_get_text(l), buffer);
    EXPECT_STREQ(lv_label_get_text(l), "static");
    char* own = lv_label_get_text(l);
    lv_label_set_text(l, own); // its own buffer again: nothing to copy
    EXPECT_EQ(lv_label_get_text(l), own);
}

TEST_F(LabelRender, LettersMissingFromTheFontAreLeftOut) {
    // The numerals font has digits, colon, h and m only.
    lv_obj_t* l = label("12h 34m", &lv_font_ark_numerals_regular_10);
    // The space is not in the font either, so it must take no width and the picture must match the
    // text written without it.
    Frame with_letters = back.render();
    lv_label_set_text(l, "12h34m");
    Frame without_space = back.render();
    EXPECT_EQ(compare(with_letters, without_space, "label_numerals"), "");
    lv_label_set_text(l, "Abc");
    Frame none = back.render();
    // Unknown letters get no placeholder box: the frame stays black.
    EXPECT_EQ(ink_box(none, 0).w, 0);
}

} // namespace

namespace {

// Every font's letters on one picture, the reference looked at by a person.
TEST(FontSpecimen, LooksAsItsReferencePicture) {
    // This test has no fixture, so it starts the library itself, before the display that needs it.
    Library lib;
    TestDisplay d{300, 100, LV_COLOR_FORMAT_L8};
    lv_obj_t* col = lv_obj_create(d.screen());
    lv_obj_set_size(col, lv_pct(100), lv_pct(100));
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(col, 1, LV_PART_MAIN);
    // The column layout stacks the labels in the order of this table, so adding, removing or
    // moving a row changes the picture that the reference is compared with. The escapes are UTF-8,
    // three bytes to a symbol.
    struct Row {
        const lv_font_t* font;
        const char* text;
    } rows[] = {
        {&lv_font_tiny_6, "tiny_6: ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 !?%()"},
        {&lv_font_tiny5_8,
            "tiny5_8: ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz "
            "\xE2\x88\x9E\xE2\x96\xB6\xE2\x96\xB9\xE2\x97\x83"},
        {&lv_font_ark_regular_10,
            "ark_10: The quick brown fox jumps over the lazy dog 0123456789 \xE2\x96\xB6\xE2\x96\xB9\xE2\x97\x83"},
        {&lv_font_ark_regular_20, "ark_20: Update failed (42%)"},
        {&lv_font_ark_numerals_regular_10, "12:34 5h 6m 7890"},
    };
    for (const Row& r : rows) {
        lv_obj_t* l = lv_label_create(col);
        lv_obj_set_style_text_font(l, r.font, LV_PART_MAIN);
        lv_obj_set_style_text_color(l, lv_color_white(), LV_PART_MAIN);
        lv_label_set_text(l, r.text);
    }
    EXPECT_EQ(compare_reference(d.render(), "font_sample_sheet"), "");
}

} // namespace
