// Test support for the graphics library: a display with a recorded flush,
// pictures written down as rectangles, and PNG artefacts.
//
// A picture that does not match its expectation is written as
// $BRAMBLE_TEST_OUT/lvgl/<name>.actual.png beside <name>.expected.png and a
// <name>.diff.png that shows differing pixels in red.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deps/lvgl/lvgl.h"

namespace lvgl_test {

// A frame in the display's own byte layout (RGB888: blue, green, red; L8).
struct Frame {
    int w = 0;
    int h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_L8;
    std::vector<uint8_t> bytes;

    Frame() = default;
    Frame(int w, int h, lv_color_format_t cf);
    int bpp() const { return cf == LV_COLOR_FORMAT_L8 ? 1 : 3; }
    // 0xRRGGBB; L8 frames hold the grey level in every channel.
    uint32_t pixel(int x, int y) const;
    void set(int x, int y, uint32_t rgb);
    // Paints x, y, w, h with 0xRRGGBB (L8: the red byte is the grey level).
    Frame& rect(int x, int y, int w, int h, uint32_t rgb);
    // Paints "#" characters of an ASCII picture at x, y.
    Frame& art(int x, int y, const std::vector<std::string>& rows, uint32_t rgb);
};

// Ink (pixels that differ from the background) bounding box of a frame.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};
Box ink_box(const Frame& f, uint32_t background, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1);

bool write_png(const Frame& f, const std::string& path);
bool read_png(const std::string& path, Frame* f);

// Compares and leaves artefacts on a mismatch; returns a description of the
// first differences, empty when the frames are equal.
std::string compare(const Frame& actual, const Frame& expected, const std::string& name);

// Compares with tests/lvgl/reference/<name>.png, or rewrites that file when
// BRAMBLE_REGENERATE_REFERENCES is set in the environment.
std::string compare_reference(const Frame& actual, const std::string& name);

// One display with a frame buffer, its flushes recorded.
class TestDisplay {
public:
    TestDisplay(int w, int h, lv_color_format_t cf);
    ~TestDisplay();
    lv_display_t* disp() const { return disp_; }
    lv_obj_t* screen() const { return lv_display_get_screen_active(disp_); }
    // Lays out, draws and flushes; returns the frame as the display has it.
    Frame render();
    Frame frame() const;
    uint8_t* buffer() { return buf_.data(); }
    int flush_count() const { return flushes_; }
    lv_area_t last_area() const { return last_area_; }
    bool last_px_map_was_buffer() const { return last_px_ok_; }
    void set_auto_ready(bool on) { auto_ready_ = on; }

private:
    static void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
    lv_display_t* disp_ = nullptr;
    std::vector<uint8_t> buf_;
    int w_, h_;
    lv_color_format_t cf_;
    int flushes_ = 0;
    lv_area_t last_area_{};
    bool last_px_ok_ = false;
    bool auto_ready_ = true;
};

// lv_init with the test tick, and lv_deinit at the end.
class Library {
public:
    Library();
    ~Library();
    static uint32_t now;
    static void advance(uint32_t ms) { now += ms; }
    static std::vector<std::string> log;
};

// A w x h object on `parent` filled with grey 0xRRGGBB, fully opaque.
lv_obj_t* filled_box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t grey);

} // namespace lvgl_test
