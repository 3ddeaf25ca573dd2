/*
 * Builds expected pictures by hand, renders real ones through an LVGL display into a memory
 * buffer, and compares the two pixel by pixel. Frame::pixel and Frame::set hide the byte layout,
 * so drawing, PNG files and comparison all work in 0xRRGGBB. A Library must be alive before a
 * TestDisplay is made, because creating a display needs lv_init. A test then calls render() and
 * hands the copied frame to compare() or compare_reference(), where an empty string means a match.
 */
#include "tests/lvgl/support/lvgl_test_frame.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include "tests/test_out.h"

namespace lvgl_test {

// Static because LVGL takes plain function pointers, so the captureless lambdas in the constructor
// can reach only statics. Each new Library resets both; the log stays readable after a Library is
// gone.
uint32_t Library::now = 0;
std::vector<std::string> Library::log;

Frame::Frame(int w_, int h_, lv_color_format_t cf_) : w(w_), h(h_), cf(cf_) { bytes.assign(size_t(w) * h * bpp(), 0); }

// The caller keeps x and y inside the frame; unlike set(), nothing is clipped here. Grey 0x7F in
// an L8 frame reads as 0x7F7F7F.
uint32_t Frame::pixel(int x, int y) const {
    const uint8_t* p = &bytes[(size_t(y) * w + x) * bpp()];
    if (cf == LV_COLOR_FORMAT_L8) return uint32_t(p[0]) * 0x010101u;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void Frame::set(int x, int y, uint32_t rgb) {
    // Clipping here lets rect() and art() hang over an edge: a rect at x = -2 of width 5 paints
    // columns 0 to 2.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &bytes[(size_t(y) * w + x) * bpp()];
    if (cf == LV_COLOR_FORMAT_L8) {
        p[0] = uint8_t(rgb >> 16);
        return;
    }
    p[0] = uint8_t(rgb);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb >> 16);
}

Frame& Frame::rect(int x, int y, int rw, int rh, uint32_t rgb) {
    for (int j = y; j < y + rh; j++)
        for (int i = x; i < x + rw; i++) set(i, j, rgb);
    return *this;
}

Frame& Frame::art(int x, int y, const std::vector<std::string>& rows, uint32_t rgb) {
    for (size_t j = 0; j < rows.size(); j++)
        for (size_t i = 0; i < rows[j].size(); i++)
            if (rows[j][i] == '#') set(x + int(i), y + int(j), rgb);
    return *this;
}

// All four bounds are inclusive, and a negative x1 or y1 means the last column or row. Ink at
// columns 3 and 7 gives x = 3, w = 5.
Box ink_box(const Frame& f, uint32_t background, int x0, int y0, int x1, int y1) {
    if (x1 < 0) x1 = f.w - 1;
    if (y1 < 0) y1 = f.h - 1;
    int minx = 1 << 30, miny = 1 << 30, maxx = -1, maxy = -1;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            if (f.pixel(x, y) != background) {
                minx = std::min(minx, x);
                miny = std::min(miny, y);
                maxx = std::max(maxx, x);
                maxy = std::max(maxy, y);
            }
    // maxx still at its start value means no ink was found, which gives the all-zero Box.
    if (maxx < 0) return Box{};
    return Box{minx, miny, maxx - minx + 1, maxy - miny + 1};
}

bool write_png(const Frame& f, const std::string& path) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error callbacks installed, libpng reports a failure by jumping back here, so this
    // branch releases both structs and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    bool grey = f.cf == LV_COLOR_FORMAT_L8;
    png_set_IHDR(png, info, f.w, f.h, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(f.w) * (grey ? 1 : 3));
    for (int y = 0; y < f.h; y++) {
        for (int x = 0; x < f.w; x++) {
            uint32_t p = f.pixel(x, y);
            if (grey) {
                row[x] = uint8_t(p);
            } else {
                // PNG wants red first, while the frame's bytes are blue first; going through
                // pixel() makes the swap.
                row[x * 3] = uint8_t(p >> 16);
                row[x * 3 + 1] = uint8_t(p >> 8);
                row[x * 3 + 2] = uint8_t(p);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(fp);
    return true;
}

bool read_png(const std::string& path, Frame* f) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    bool grey = !(img.format & PNG_FORMAT_FLAG_COLOR);
    // Makes libpng convert to one of the two layouts handled below, whatever the file holds. It
    // must come before PNG_IMAGE_SIZE, which depends on the format.
    img.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return false;
    *f = Frame(int(img.width), int(img.height), grey ? LV_COLOR_FORMAT_L8 : LV_COLOR_FORMAT_RGB888);
    for (int y = 0; y < f->h; y++)
        for (int x = 0; x < f->w; x++) {
            size_t i = size_t(y) * f->w + x;
            // A grey level goes into the red byte, the one set() keeps for L8: 0x40 is passed as
            // 0x400000 and stored as 0x40.
            f->set(x, y,
                grey ? uint32_t(px[i]) << 16 : (uint32_t(px[i * 3]) << 16) | (px[i * 3 + 1] << 8) | px[i * 3 + 2]);
        }
    return true;
}

namespace {

std::string out_dir() {
    std::string dir = bramble_test_out().string() + "/lvgl";
    std::filesystem::create_directories(dir);
    return dir;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof(b), "%06X", v);
    return b;
}

} // namespace

std::string compare(const Frame& actual, const Frame& expected, const std::string& name) {
    std::ostringstream msg;
    if (actual.w != expected.w || actual.h != expected.h || actual.cf != expected.cf) {
        msg << name << ": frame is " << actual.w << "x" << actual.h << ", expected " << expected.w << "x" << expected.h;
    } else {
        int diffs = 0;
        Frame diff(actual.w, actual.h, LV_COLOR_FORMAT_RGB888);
        for (int y = 0; y < actual.h; y++)
            for (int x = 0; x < actual.w; x++) {
                uint32_t a = actual.pixel(x, y), e = expected.pixel(x, y);
                // A quarter of the average channel, so white becomes 63 and matching areas stay
                // dim behind the red differences.
                uint32_t g = (((a >> 16) & 0xFF) + ((a >> 8) & 0xFF) + (a & 0xFF)) / 12;
                diff.set(x, y, a == e ? g * 0x010101u : 0xFF0000);
                // The counter moves only for differing pixels; the first five are described and
                // the rest just counted.
                if (a != e && diffs++ < 5)
                    msg << name << ": pixel (" << x << "," << y << ") is " << hex(a) << ", expected " << hex(e) << "\n";
            }
        if (diffs == 0) return "";
        msg << name << ": " << diffs << " pixels differ";
        std::string dir = out_dir();
        write_png(diff, dir + "/" + name + ".diff.png");
    }
    std::string dir = out_dir();
    write_png(actual, dir + "/" + name + ".actual.png");
    write_png(expected, dir + "/" + name + ".expected.png");
    msg << " (pictures in " << dir << ")";
    return msg.str();
}

std::string compare_reference(const Frame& actual, const std::string& name) {
    const char* src = getenv("BRAMBLE_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/tests/lvgl/reference/" + name + ".png";
    // Being set is enough, whatever the value. The picture is then not compared.
    if (getenv("BRAMBLE_REGENERATE_REFERENCES")) {
        write_png(actual, path);
        return "";
    }
    Frame expected;
    if (!read_png(path, &expected)) {
        write_png(actual, out_dir() + "/" + name + ".actual.png");
        return name + ": no reference picture " + path + " (run with BRAMBLE_REGENERATE_REFERENCES=1 and look at it)";
    }
    return compare(actual, expected, name);
}

// --- the display ---------------------------------------------------------------

TestDisplay::TestDisplay(int w, int h, lv_color_format_t cf) : w_(w), h_(h), cf_(cf) {
    int bpp = cf == LV_COLOR_FORMAT_L8 ? 1 : 3;
    // LVGL keeps a pointer into this buffer, so it must not be resized while the display exists.
    buf_.assign(size_t(w) * h * bpp, 0);
    disp_ = lv_display_create(w, h);
    lv_display_set_user_data(disp_, this);
    lv_display_set_color_format(disp_, cf);
    lv_display_set_flush_cb(disp_, flush_cb);
    // Direct mode draws each area at its own place in a full-screen buffer, so the buffer holds
    // the whole picture even after a partial redraw. The colour format is set first because the
    // row stride is derived from it.
    lv_display_set_buffers(disp_, buf_.data(), nullptr, uint32_t(buf_.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
}

TestDisplay::~TestDisplay() {
    // lv_deinit deletes the displays itself, so a TestDisplay that outlives its Library must not
    // delete again.
    if (lv_is_initialized()) lv_display_delete(disp_);
}

void TestDisplay::flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    auto* self = static_cast<TestDisplay*>(lv_display_get_user_data(disp));
    self->flushes_++;
    self->last_area_ = *area;
    self->last_px_ok_ = px_map == self->buf_.data();
    // With auto-ready off, the flush stays pending until the test calls lv_display_flush_ready.
    if (self->auto_ready_) lv_display_flush_ready(disp);
}

Frame TestDisplay::frame() const {
    Frame f(w_, h_, cf_);
    f.bytes = buf_;
    return f;
}

Frame TestDisplay::render() {
    lv_refr_now(disp_);
    return frame();
}

Library::Library() {
    now = 0;
    log.clear();
    // Registered ahead of lv_init so that start-up messages are captured too.
    lv_log_register_print_cb([](lv_log_level_t, const char* line) { log.emplace_back(line); });
    lv_init();
    // Set after lv_init, which resets the library's state. Time stands still until a test calls
    // advance().
    lv_tick_set_cb([]() { return now; });
}

Library::~Library() { lv_deinit(); }

// The colour is a full 0xRRGGBB value: mid grey is 0x808080, while 0x80 would give dark blue.
lv_obj_t* filled_box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t grey) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(o, lv_color_hex(grey), LV_PART_MAIN);
    return o;
}

} // namespace lvgl_test
