// Displays in direct mode: what is flushed and when, which areas are drawn
// again, and the bar widget on a frame.
#include <gtest/gtest.h>

#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

class Displays : public ::testing::Test {
protected:
    Library lib;
    TestDisplay back{160, 80, LV_COLOR_FORMAT_L8};

    lv_obj_t* block(int x, int y, int w, int h, uint32_t grey) {
        lv_obj_t* o = lv_obj_create(back.screen());
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(o, lv_color_hex(grey), LV_PART_MAIN);
        return o;
    }
};

TEST_F(Displays, FlushHandsOverTheWholeFrameBufferOncePerRefresh) {
    back.render();
    EXPECT_EQ(back.flush_count(), 1);
    EXPECT_TRUE(back.last_px_map_was_buffer());
    lv_area_t a = back.last_area();
    EXPECT_EQ(lv_area_get_width(&a), 160); // the first refresh draws everything
    back.render();
    EXPECT_EQ(back.flush_count(), 1); // nothing changed: no flush
    block(10, 10, 4, 4, 0x808080);
    back.render();
    EXPECT_EQ(back.flush_count(), 2);
    a = back.last_area();
    EXPECT_EQ(a.x1, 10);
    EXPECT_EQ(a.y2, 13);
}

TEST_F(Displays, OnlyInvalidAreasAreDrawnAgain) {
    lv_obj_t* o = block(10, 10, 4, 4, 0x808080);
    back.render();
    // A byte no object covers, changed behind the library's back, survives
    // a refresh of another area.
    back.buffer()[70 * 160 + 100] = 0x42;
    lv_obj_set_style_bg_color(o, lv_color_hex(0x404040), LV_PART_MAIN);
    Frame f = back.render();
    EXPECT_EQ(f.bytes[70 * 160 + 100], 0x42);
    EXPECT_EQ(f.bytes[10 * 160 + 10], 0x40);
    // Moving the block clears where it was.
    lv_obj_set_pos(o, 50, 50);
    f = back.render();
    EXPECT_EQ(f.bytes[10 * 160 + 10], 0x00);
    EXPECT_EQ(f.bytes[50 * 160 + 50], 0x40);
}

TEST_F(Displays, RefreshWaitsForFlushReady) {
    back.set_auto_ready(false);
    back.render();
    EXPECT_EQ(back.flush_count(), 1);
    lv_obj_t* o = block(0, 0, 2, 2, 0xFFFFFF);
    back.render();
    EXPECT_EQ(back.flush_count(), 1); // still flushing: skipped, nothing lost
    EXPECT_EQ(back.frame().bytes[0], 0x00);
    lv_display_flush_ready(back.disp());
    Frame f = back.render();
    EXPECT_EQ(back.flush_count(), 2);
    EXPECT_EQ(f.bytes[0], 0xFF);
    (void)o;
}

TEST_F(Displays, RefreshTimerRedrawsEveryPeriod) {
    back.render();
    lv_obj_t* o = block(0, 0, 2, 2, 0xFFFFFF);
    (void)o;
    Library::advance(LV_DEF_REFR_PERIOD - 1);
    lv_timer_handler();
    EXPECT_EQ(back.flush_count(), 1);
    Library::advance(1);
    lv_timer_handler();
    EXPECT_EQ(back.flush_count(), 2);
}

TEST_F(Displays, HiddenObjectsAndTheirChildrenAreNotDrawn) {
    lv_obj_t* o = block(0, 0, 10, 10, 0x808080);
    lv_obj_t* child = lv_obj_create(o);
    lv_obj_set_size(child, 2, 2);
    lv_obj_set_style_bg_opa(child, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_add_flag(o, LV_OBJ_FLAG_HIDDEN);
    EXPECT_EQ(ink_box(back.render(), 0).w, 0);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_HIDDEN);
    EXPECT_EQ(ink_box(back.render(), 0), (Box{0, 0, 10, 10}));
}

TEST_F(Displays, RejectsBuffersAndFormatsItCannotRender) {
    lv_display_t* d = lv_display_create(10, 10);
    uint8_t small[50];
    lv_display_set_buffers(d, small, nullptr, sizeof(small), LV_DISPLAY_RENDER_MODE_DIRECT);
    EXPECT_NE(Library::log.back().find("smaller than the frame"), std::string::npos);
    uint8_t frame[300];
    lv_display_set_buffers(d, frame, nullptr, sizeof(frame), LV_DISPLAY_RENDER_MODE_PARTIAL);
    EXPECT_NE(Library::log.back().find("partial"), std::string::npos);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_RGB565);
    EXPECT_EQ(lv_display_get_color_format(d), LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(d, frame, nullptr, 100, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(d, frame, nullptr, 100, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_RGB888); // 300 bytes needed, 100 given
    EXPECT_EQ(lv_display_get_color_format(d), LV_COLOR_FORMAT_L8);
    lv_display_delete(d);
}

TEST_F(Displays, BarIndicatorCoversTheValueShareOfItsWidth) {
    // Bar range 0-100 on a 50-pixel track.
    struct Row {
        int32_t value;
        int fill;
    } rows[] = {{0, 0}, {42, 21}, {100, 50}, {150, 50}, {-5, 0}};
    for (const Row& r : rows) {
        lv_obj_t* bar = lv_bar_create(back.screen());
        lv_obj_set_size(bar, 50, 3);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
        lv_bar_set_value(bar, r.value, LV_ANIM_OFF);
        Frame expected(160, 80, LV_COLOR_FORMAT_L8);
        expected.rect(0, 0, 50, 3, 0x333333).rect(0, 0, r.fill, 3, 0xFFFFFF);
        EXPECT_EQ(compare(back.render(), expected, "bar_" + std::to_string(r.value)), "");
        lv_obj_delete(bar);
    }
}

// Playback as the animated image does it: a timer fills the next frame into
// the canvas buffer and invalidates the canvas; the display shows each frame
// on its next refresh.
struct Playback {
    uint8_t px[4];
    int frame = 0;
    lv_obj_t* canvas;
};

TEST_F(Displays, CanvasFramesFromATimerReachTheFrame) {
    static Playback p;
    p = Playback{};
    p.canvas = lv_canvas_create(back.screen());
    lv_canvas_set_buffer(p.canvas, p.px, 2, 2, LV_COLOR_FORMAT_L8);
    lv_obj_set_pos(p.canvas, 3, 1);
    lv_timer_t* t = lv_timer_create(
        [](lv_timer_t* timer) {
            auto* pb = static_cast<Playback*>(lv_timer_get_user_data(timer));
            pb->frame++;
            for (uint8_t& b : pb->px) b = uint8_t(pb->frame * 0x10);
            lv_obj_invalidate(pb->canvas);
        },
        40, &p); // 25 frames a second
    std::vector<uint8_t> shown;
    for (int ms = 0; ms <= 120; ms += 8) { // the GUI's 8 ms tick
        lv_timer_periodic_handler();
        shown.push_back(back.frame().bytes[1 * 160 + 3]);
        Library::advance(8);
    }
    // Frame n (grey n x 0x10) is filled at 40 n ms and shown by the next
    // refresh (every 16 ms): frame 1 at 48 ms; at 80 ms the refresh, created
    // first, runs before the timer, so frame 2 waits for the one at 96 ms;
    // frame 3 (120 ms) would show at 128 ms.
    EXPECT_EQ(shown, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x20,
                         0x20, 0x20, 0x20}));
    lv_timer_delete(t);
}

TEST_F(Displays, VerticalGradientAndBorder) {
    lv_obj_t* o = block(0, 0, 4, 5, 0x000000);
    lv_obj_set_style_bg_grad_color(o, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_VER, LV_PART_MAIN);
    lv_obj_t* framed = block(10, 0, 5, 4, 0x202020);
    lv_obj_set_style_border_width(framed, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(framed, lv_color_hex(0xC0C0C0), LV_PART_MAIN);
    Frame f = back.render();
    // Rows from black to white: row y has 255 y / 4 (truncated) of white.
    const uint8_t rows[] = {0x00, 0x3F, 0x7F, 0xBF, 0xFF};
    for (int y = 0; y < 5; y++) EXPECT_EQ(f.bytes[y * 160 + 2], rows[y]) << y;
    Frame expected = f;
    expected.rect(10, 0, 5, 4, 0xC0C0C0).rect(11, 1, 3, 2, 0x202020);
    EXPECT_EQ(compare(f, expected, "border"), "");
}

TEST_F(Displays, LayersDrawInOrderOverTheScreen) {
    block(0, 0, 4, 4, 0x404040);
    lv_obj_t* top = lv_obj_create(lv_display_get_layer_top(back.disp()));
    lv_obj_set_size(top, 2, 2);
    lv_obj_set_style_bg_opa(top, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(top, lv_color_hex(0xC0C0C0), LV_PART_MAIN);
    Frame f = back.render();
    EXPECT_EQ(f.bytes[0], 0xC0);
    EXPECT_EQ(f.bytes[3], 0x40);
}

} // namespace
