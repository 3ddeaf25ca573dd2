// The pixel primitives on both frame formats: plain, rounded, translucent and
// gradient fills, additive and subtractive blending, borders, text with
// opacity, clipping by the parent and by the frame's edge. One scene that
// uses them all is compared with its reference picture.
#include <gtest/gtest.h>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

struct Fill {
    int32_t x, y, w, h;
    uint32_t color;
    lv_opa_t opa;
    int32_t radius;
    lv_grad_dir_t grad;
    uint32_t grad_color;
    lv_blend_mode_t blend;
};

// Painted in order; each row says what it exercises.
const Fill kFills[] = {
    {0, 0, 64, 48, 0x2040A0, LV_OPA_COVER, 0, LV_GRAD_DIR_HOR, 0xA04020, LV_BLEND_MODE_NORMAL},  // across the frame
    {2, 2, 12, 9, 0xE0E0E0, LV_OPA_COVER, 3, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL},         // rounded, opaque
    {16, 2, 12, 9, 0x10F010, 128, 1, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL},                 // small radius, half
    {30, 2, 9, 13, 0xF0F000, 200, 100, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL},               // radius clamped
    {41, 2, 20, 13, 0x000000, LV_OPA_COVER, 4, LV_GRAD_DIR_VER, 0xFFFFFF, LV_BLEND_MODE_NORMAL}, // rounded gradient
    {2, 16, 20, 10, 0x808080, 180, 0, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_ADDITIVE},
    {12, 20, 20, 10, 0x606060, LV_OPA_COVER, 2, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_SUBTRACTIVE},
    {34, 18, 27, 8, 0xFF0000, 90, 0, LV_GRAD_DIR_HOR, 0x0000FF, LV_BLEND_MODE_NORMAL},      // gradient, translucent
    {-5, 40, 14, 14, 0x00FFFF, LV_OPA_COVER, 5, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL}, // off the edge
    {58, 42, 11, 11, 0xFF00FF, 77, 3, LV_GRAD_DIR_VER, 0x00FF00, LV_BLEND_MODE_NORMAL},
};

lv_obj_t* fill(lv_obj_t* parent, const Fill& f) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_pos(o, f.x, f.y);
    lv_obj_set_size(o, f.w, f.h);
    lv_obj_set_style_bg_color(o, lv_color_hex(f.color), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(o, f.opa, LV_PART_MAIN);
    lv_obj_set_style_radius(o, f.radius, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(o, f.grad, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(o, lv_color_hex(f.grad_color), LV_PART_MAIN);
    lv_obj_set_style_blend_mode(o, f.blend, LV_PART_MAIN);
    return o;
}

void build(lv_obj_t* screen) {
    for (const Fill& f : kFills) fill(screen, f);

    // A bordered box that clips a child hanging over its corner.
    lv_obj_t* framed =
        fill(screen, {36, 28, 16, 12, 0x303030, LV_OPA_COVER, 0, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL});
    lv_obj_set_style_border_width(framed, 2, LV_PART_MAIN);
    lv_obj_set_style_border_color(framed, lv_color_hex(0xFFA000), LV_PART_MAIN);
    lv_obj_set_style_border_opa(framed, 160, LV_PART_MAIN);
    lv_obj_set_style_pad_all(framed, 0, LV_PART_MAIN);
    fill(framed, {9, 6, 12, 12, 0x40FF40, LV_OPA_COVER, 2, LV_GRAD_DIR_NONE, 0, LV_BLEND_MODE_NORMAL});

    // Text: opaque, translucent, and a whole object at reduced opacity.
    const struct {
        int32_t x, y;
        uint32_t color;
        lv_opa_t text_opa;
        lv_opa_t obj_opa;
    } texts[] = {{2, 28, 0xFFFFFF, LV_OPA_COVER, LV_OPA_COVER}, {2, 36, 0xFFFF00, 120, LV_OPA_COVER},
        {18, 36, 0x00FFFF, LV_OPA_COVER, 100}};
    for (const auto& t : texts) {
        lv_obj_t* l = lv_label_create(screen);
        lv_label_set_text(l, "Ag8%");
        lv_obj_set_pos(l, t.x, t.y);
        lv_obj_set_style_text_font(l, &lv_font_tiny5_8, LV_PART_MAIN);
        lv_obj_set_style_text_color(l, lv_color_hex(t.color), LV_PART_MAIN);
        lv_obj_set_style_text_opa(l, t.text_opa, LV_PART_MAIN);
        lv_obj_set_style_opa(l, t.obj_opa, LV_PART_MAIN);
    }
}

struct Format {
    const char* name;
    lv_color_format_t cf;
};

class DrawPrimitives : public ::testing::TestWithParam<Format> {
protected:
    Library lib;
};

TEST_P(DrawPrimitives, SceneOfEveryKindMatchesItsReference) {
    TestDisplay display{64, 48, GetParam().cf};
    lv_obj_remove_style_all(display.screen());
    build(display.screen());
    EXPECT_EQ(compare_reference(display.render(), std::string("draw_primitives_") + GetParam().name), "");
}

TEST_P(DrawPrimitives, RedrawingAPartGivesTheSamePixels) {
    // Areas drawn one by one (clipped primitives) against the frame drawn whole.
    TestDisplay display{64, 48, GetParam().cf};
    lv_obj_remove_style_all(display.screen());
    build(display.screen());
    Frame whole = display.render();
    const lv_area_t parts[] = {{0, 0, 20, 47}, {21, 5, 40, 30}, {41, 0, 63, 13}, {3, 3, 60, 44}};
    int bpp = GetParam().cf == LV_COLOR_FORMAT_L8 ? 1 : 3;
    for (const lv_area_t& a : parts) {
        // Scribble over the area, then have only it drawn again.
        for (int32_t y = a.y1; y <= a.y2; y++) {
            memset(display.buffer() + (y * 64 + a.x1) * bpp, 0x55, size_t(lv_area_get_width(&a) * bpp));
        }
        lv_display_invalidate_area(display.disp(), &a);
        Frame again = display.render();
        EXPECT_EQ(compare(again, whole, std::string("draw_primitives_part_") + GetParam().name), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DrawPrimitives,
    ::testing::Values(Format{"l8", LV_COLOR_FORMAT_L8}, Format{"rgb888", LV_COLOR_FORMAT_RGB888}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
