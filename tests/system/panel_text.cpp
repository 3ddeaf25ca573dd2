// Texts on back panel pictures (see panel_text.h).
#include "panel_text.h"

#include <algorithm>

namespace panel_text {

namespace {

// Large enough for any text of either panel.
constexpr int kPanelWidth = 160;
constexpr int kPanelHeight = 80;
// Blank columns after the text: wider than the gap between two letters of
// the panels' fonts, so that a following letter would show.
constexpr int kTrailingBlank = 3;

} // namespace

Ink ink_of(const lvgl_test::Frame& picture) {
    Ink ink{picture.w, picture.h, std::vector<bool>(size_t(picture.w) * picture.h)};
    for (int y = 0; y < picture.h; y++) {
        for (int x = 0; x < picture.w; x++) {
            ink.lit[size_t(y) * picture.w + x] = picture.pixel(x, y) != 0;
        }
    }
    return ink;
}

TextPainter::TextPainter() : display_(kPanelWidth, kPanelHeight, LV_COLOR_FORMAT_L8) {}

Ink TextPainter::draw(const std::string& text, const lv_font_t* font) {
    lv_obj_t* label = lv_label_create(display_.screen());
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
    lv_label_set_text(label, text.c_str());
    lv_obj_set_pos(label, 1, 1);
    lv_obj_update_layout(label);
    const int w = std::min(int(lv_obj_get_width(label)) + 1 + kTrailingBlank, kPanelWidth);
    const int h = std::min(int(lv_obj_get_height(label)) + 2, kPanelHeight);
    const Ink whole = ink_of(display_.render());
    lv_obj_delete(label);
    display_.render();
    Ink out{w, h, std::vector<bool>(size_t(w) * h)};
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            out.lit[size_t(y) * w + x] = whole.at(x, y);
        }
    }
    return out;
}

std::optional<std::pair<int, int>> find(const Ink& picture, const Ink& pattern) {
    // The pattern's blank margin may hang over the picture's edges: a text
    // can end at the panel's last column.
    auto lit = [&](int x, int y) { return x >= 0 && y >= 0 && x < picture.w && y < picture.h && picture.at(x, y); };
    for (int oy = -pattern.h; oy < picture.h; oy++) {
        for (int ox = -pattern.w; ox < picture.w; ox++) {
            bool same = true;
            for (int y = 0; same && y < pattern.h; y++) {
                for (int x = 0; same && x < pattern.w; x++) {
                    same = lit(ox + x, oy + y) == pattern.at(x, y);
                }
            }
            if (same) {
                return std::make_pair(ox, oy);
            }
        }
    }
    return std::nullopt;
}

int brightest_under(const lvgl_test::Frame& picture, const Ink& pattern, int x, int y) {
    int level = 0;
    for (int py = 0; py < pattern.h; py++) {
        for (int px = 0; px < pattern.w; px++) {
            if (pattern.at(px, py)) {
                level = std::max(level, int(picture.pixel(x + px, y + py) & 0xFF));
            }
        }
    }
    return level;
}

} // namespace panel_text
