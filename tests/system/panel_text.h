// Reading a text off a panel picture. The expected text is drawn with the
// panel's font through the graphics library on a display of its own, and
// its exact ink pattern, with a blank margin round it, is looked for in the
// picture. This checks the words and the code as the panel shows
// them, independently of the scene, the GUI, the display service and the
// panel model that made the picture.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

namespace panel_text {

// Which pixels of a picture are lit (brighter than black).
struct Ink {
    int w = 0;
    int h = 0;
    std::vector<bool> lit;
    bool at(int x, int y) const { return lit[size_t(y) * w + x]; }
};

Ink ink_of(const lvgl_test::Frame& picture);

// Draws texts as the panels' labels do.
class TextPainter {
public:
    TextPainter();
    // The text's ink in `font`, with one blank column and row before it, one
    // blank row after it and a few blank columns after its widest line, so
    // that a longer text on the panel does not match.
    Ink draw(const std::string& text, const lv_font_t* font);

private:
    lvgl_test::Library library_;
    lvgl_test::TestDisplay display_;
};

// The top-left corner at which the pattern stands in the picture, pixel for
// pixel, or nothing; outside the picture counts as dark.
std::optional<std::pair<int, int>> find(const Ink& picture, const Ink& pattern);

// The highest grey level among the pixels of the picture that the pattern
// lights at (x, y).
int brightest_under(const lvgl_test::Frame& picture, const Ink& pattern, int x, int y);

} // namespace panel_text
