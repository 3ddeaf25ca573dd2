// The five pixel fonts: metrics and coverage of the font table, and glyphs
// that fit their line boxes.
#include <gtest/gtest.h>

#include <vector>

#include "lib/lvgl_addons/fonts/lv_fonts.h"

namespace {

// Holds a table of what five fonts should look like and checks the font data against it: the
// metrics, then which code points have a glyph and how far they advance, then whether the glyph
// boxes fit the line. The three tests walk the same rows, so an edit to a row changes what all of
// them expect. The expected code points are built as an inclusive range plus some single
// additions.
std::vector<uint32_t> range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t c = a; c <= b; c++) v.push_back(c);
    return v;
}

// Appends without looking for duplicates: a code point given twice would make the list longer than
// the number of glyphs found and fail the coverage test.
std::vector<uint32_t> plus(std::vector<uint32_t> v, std::initializer_list<uint32_t> more) {
    v.insert(v.end(), more);
    return v;
}

struct FontRow {
    const char* name;
    const lv_font_t* font;
    int32_t line_height;
    int32_t base_line;
    int8_t underline_position;
    int8_t underline_thickness;
    std::vector<uint32_t> coverage;
    int min_adv;
    int max_adv;
};

const std::vector<FontRow>& rows() {
    static const std::vector<FontRow> r = {
        {"tiny_6", &lv_font_tiny_6, 5, 1, 0, 0, range(0x20, 0x7F), 2, 6},
        {"tiny5_8", &lv_font_tiny5_8, 7, 1, -1, 1, plus(range(0x20, 0x7E), {0x221E, 0x25B6, 0x25B9, 0x25C3}), 2, 6},
        {"ark_regular_10", &lv_font_ark_regular_10, 10, 2, -1, 1, plus(range(0x20, 0x7E), {0x25B6, 0x25B9, 0x25C3}), 2,
            10},
        {"ark_regular_20", &lv_font_ark_regular_20, 20, 4, -2, 1, plus(range(0x20, 0x7E), {0x25B6, 0x25B9, 0x25C3}), 2,
            20},
        {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 7, 0, -1, 1,
            plus(range(0x30, 0x3A), {0x68, 0x6D}), 2, 6},
    };
    return r;
}

TEST(PixelFonts, MetricsMatchTheFontTable) {
    for (const FontRow& r : rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.font->line_height, r.line_height);
        EXPECT_EQ(r.font->base_line, r.base_line);
        EXPECT_EQ(r.font->underline_position, r.underline_position);
        EXPECT_EQ(r.font->underline_thickness, r.underline_thickness);
        EXPECT_EQ(r.font->fallback, nullptr);
        EXPECT_EQ(r.font->kerning, LV_FONT_KERNING_NONE);
        EXPECT_EQ(r.font->subpx, LV_FONT_SUBPX_NONE);
    }
}

TEST(PixelFonts, CoverExactlyTheirCodePointsWithAdvancesInRange) {
    for (const FontRow& r : rows()) {
        SCOPED_TRACE(r.name);
        int min_seen = 1000, max_seen = 0;
        for (uint32_t cp : r.coverage) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(r.font, &g, cp, 0)) << std::hex << cp;
            EXPECT_EQ(g.format, LV_FONT_GLYPH_FORMAT_A1);
            min_seen = std::min<int>(min_seen, g.adv_w);
            max_seen = std::max<int>(max_seen, g.adv_w);
        }
        // The limits are bounds and not exact values: a font whose narrowest advance is 3 still
        // passes a minimum of 2.
        EXPECT_GE(min_seen, r.min_adv);
        EXPECT_LE(max_seen, r.max_adv);
        // Count every glyph the font has in the first planes.
        size_t count = 0;
        for (uint32_t cp = 0; cp < 0x3000; cp++) {
            lv_font_glyph_dsc_t g;
            // The bool result adds 1 for a glyph found. The loop above has found all the listed
            // code points, so an equal total means that no unlisted one below 0x3000 has a glyph.
            count += lv_font_get_glyph_dsc(r.font, &g, cp, 0);
        }
        EXPECT_EQ(count, r.coverage.size());
    }
}

TEST(PixelFonts, GlyphsStayInsideTheLineBox) {
    for (const FontRow& r : rows()) {
        SCOPED_TRACE(r.name);
        for (uint32_t cp : r.coverage) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(r.font, &g, cp, 0));
            // Rows from ofs_y (bottom, above the base line) upwards.
            EXPECT_GE(g.ofs_y, -r.base_line) << std::hex << cp;
            EXPECT_LE(g.ofs_y + g.box_h, r.line_height - r.base_line) << std::hex << cp;
            EXPECT_LE(g.ofs_x + g.box_w, g.adv_w) << std::hex << cp;
            // A space has nothing to draw, so its box may be empty.
            if (cp != 0x20) {
                EXPECT_GT(g.box_w * g.box_h, 0) << std::hex << cp;
            }
        }
    }
}

} // namespace
