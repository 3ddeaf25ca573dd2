// Renders the install screen's layout on both panels (front 72 x 16 RGB888,
// back 160 x 80 L8) and reports the host time of: a whole frame of each
// panel (everything invalid), and a progress update (new percentage text and
// bar width, laid out and redrawn where it changed). The library renders in
// the calling thread here (no OS layer), as the render thread does on the
// device.
#include <chrono>
#include <cstdio>
#include <vector>

#include "deps/lvgl/lvgl.h"
#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_back.h"
#include "lib/lvgl_addons/themes/lv_theme_front.h"

namespace {

void flush_cb(lv_display_t* disp, const lv_area_t*, uint8_t*) { lv_display_flush_ready(disp); }

struct Panel {
    lv_display_t* disp;
    std::vector<uint8_t> buf;
    lv_obj_t* percent;
    lv_obj_t* fill;
};

Panel make_panel(int w, int h, lv_color_format_t cf, lv_theme_t* (*theme)(lv_display_t*)) {
    Panel p;
    p.buf.resize(size_t(w) * h * (cf == LV_COLOR_FORMAT_L8 ? 1 : 3));
    p.disp = lv_display_create(w, h);
    lv_display_set_default(p.disp);
    lv_display_set_color_format(p.disp, cf);
    lv_display_set_flush_cb(p.disp, flush_cb);
    lv_display_set_buffers(p.disp, p.buf.data(), nullptr, uint32_t(p.buf.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(p.disp, theme(p.disp));
    lv_obj_t* col = lv_obj_create(lv_display_get_screen_active(p.disp));
    lv_obj_set_size(col, lv_pct(100), lv_pct(100));
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(col, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_row(col, 2, LV_PART_MAIN);
    lv_obj_t* row = lv_obj_create(col);
    lv_obj_set_size(row, lv_pct(100), LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, 5, LV_PART_MAIN);
    lv_label_set_text(lv_label_create(row), "Installing");
    p.percent = lv_label_create(row);
    lv_label_set_text(p.percent, "(0%)");
    lv_obj_t* track = lv_obj_create(col);
    lv_obj_set_size(track, lv_pct(100), h > 16 ? 8 : 4);
    lv_obj_set_style_bg_opa(track, 51, LV_PART_MAIN);
    lv_obj_set_style_radius(track, 3, LV_PART_MAIN);
    p.fill = lv_obj_create(track);
    lv_obj_set_size(p.fill, lv_pct(0), lv_pct(100));
    lv_obj_set_style_bg_opa(p.fill, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(p.fill, lv_color_hex(0x104224), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(p.fill, lv_color_hex(0x16A34A), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(p.fill, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    lv_obj_t* extras = lv_label_create(col);
    lv_obj_set_width(extras, lv_pct(100));
    lv_label_set_text(extras, "Writing flash");
    return p;
}

template <class F>
double micros_per_run(int runs, F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; i++) f(i);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / runs;
}

} // namespace

// The library's headers bring the firmware prelude, which renames `main` for
// the virtual device's reset entry; this program is a plain host program.
#undef main
int main() {
    lv_init();
    Panel front = make_panel(72, 16, LV_COLOR_FORMAT_RGB888, lv_theme_front_alloc);
    Panel back = make_panel(160, 80, LV_COLOR_FORMAT_L8, lv_theme_back_alloc);
    const int runs = 2000;
    printf("%-34s %12s\n", "work", "host [us]");
    for (Panel* p : {&front, &back}) {
        lv_refr_now(p->disp);
        double us = micros_per_run(runs, [&](int) {
            lv_obj_invalidate(lv_display_get_screen_active(p->disp));
            lv_refr_now(p->disp);
        });
        printf("%-34s %12.2f\n", p == &front ? "whole front frame (72x16 RGB888)" : "whole back frame (160x80 L8)", us);
    }
    double both = micros_per_run(runs, [&](int) {
        for (Panel* p : {&front, &back}) {
            lv_obj_invalidate(lv_display_get_screen_active(p->disp));
            lv_refr_now(p->disp);
        }
    });
    printf("%-34s %12.2f\n", "whole front and back frames", both);
    double update = micros_per_run(runs, [&](int i) {
        for (Panel* p : {&front, &back}) {
            lv_label_set_text_fmt(p->percent, "(%d%%)", i % 101);
            lv_obj_set_width(p->fill, lv_pct(i % 101));
            lv_refr_now(p->disp);
        }
    });
    printf("%-34s %12.2f\n", "progress update on both panels", update);
    return both < 1000.0 ? 0 : 1; // a fraction of a millisecond, or report failure
}
