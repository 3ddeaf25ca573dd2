// Frames rendered by the GUI reach both panels through their services and
// board wiring on the virtual device: the front panel's LED words match the
// picture after gamma and brightness computed here, the back panel's RAM
// holds the picture nibble for nibble, and the "brightness" setting of each
// service changes its panel (front gamma scale, back contrast).

#include "applications/services/back_display/back_display.h"
#include "applications/services/front_display/front_display.h"
#include "applications/services/gui/gui.h"
#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/back_panel/back_panel_device.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "tests/displays/display_board_fixture.h"
#include "tests/displays/front_panel_expect.h"

#include <gtest/gtest.h>

#include <lvgl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace storage_test;
using namespace display_test;

// A rectangle of one colour on a panel, in screen pixels.
struct Rect {
    int x, y, w, h;
    uint32_t rgb;
};

// The front picture: black with three rectangles, one touching the corner.
const std::vector<Rect> kFrontRects = {
    {0, 0, 24, 8, 0xFF0000}, {30, 4, 20, 10, 0x2080C0}, {70, 14, 2, 2, 0xFFFFFF}, {50, 0, 10, 3, 0x010203}};
// The back picture: black with two grey squares and a band along the bottom
// that runs into the 12-pixel column the main layer leaves free on the right.
const std::vector<Rect> kBackRects = {
    {10, 10, 20, 20, 0xFFFFFF}, {100, 40, 30, 30, 0x808080}, {0, 76, 160, 4, 0x303030}};

void add_rects(lv_obj_t* root, int width, int height, const std::vector<Rect>& rects) {
    lv_obj_t* screen = lv_obj_create(root);
    lv_obj_remove_style_all(screen);
    lv_obj_set_pos(screen, 0, 0);
    lv_obj_set_size(screen, width, height);
    lv_obj_set_style_bg_color(screen, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, LV_PART_MAIN);
    for (const Rect& r : rects) {
        lv_obj_t* o = lv_obj_create(screen);
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, r.x, r.y);
        lv_obj_set_size(o, r.w, r.h);
        lv_obj_set_style_bg_color(o, lv_color_hex(r.rgb), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    }
}

// The front frame as LVGL hands it over (bytes B G R), drawn here.
std::vector<uint8_t> front_expected() {
    std::vector<uint8_t> f(72 * 16 * 3, 0);
    for (const Rect& r : kFrontRects)
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++) {
                uint8_t* p = &f[3 * (x + 72 * y)];
                p[0] = r.rgb & 0xFF;
                p[1] = (r.rgb >> 8) & 0xFF;
                p[2] = (r.rgb >> 16) & 0xFF;
            }
    return f;
}

// The back picture as 4-bit levels (grey rectangles: level = grey >> 4),
// clipped to the main layer's 148 columns.
constexpr int kBackMainWidth = 148;

std::vector<uint8_t> back_expected() {
    std::vector<uint8_t> n(160 * 80, 0);
    for (const Rect& r : kBackRects)
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < std::min(r.x + r.w, kBackMainWidth); x++) n[x + 160 * y] = (r.rgb & 0xFF) >> 4;
    return n;
}

struct Seen {
    std::vector<std::string> front_faults, back_faults;
    std::vector<uint8_t> back_nibbles;
    uint8_t back_contrast = 0;
    bool front_ok = false;
    std::string front_mismatch;
    uint32_t back_writes_after_idle = 0, back_writes_before_idle = 0;
};

// Boots storage, both panel services with their boards and the GUI, draws
// the two pictures and looks at both panels.
DeviceRun run_gui_on_panels(int front_brightness, Seen* seen) {
    sim::back_panel_device_attach("");
    sim::front_panel_device_attach("");
    const DeviceRun run = with_storage([&](Storage*) {
        board_bring_up();
        publish_power();
        start_service("BackDisplaySrv", "back_display", back_display_srv, 4096, "back_display");
        start_service("FrontDisplaySrv", "front_display", front_display_srv, 4096, "front_display");
        auto* gui = static_cast<Gui*>(start_service("Gui", "gui", gui_srv, 8192, RECORD_GUI));
        gui_lock(gui);
        GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
        add_rects(widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdFront)), 72, 16, kFrontRects);
        add_rects(widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdBack)), 160, 80, kBackRects);
        gui_unlock(gui);
        opal_delay_ms(100); // a refresh, the front transfer, the back panel's next FR edge
        const sim::FrontPanelModel& front = sim::front_panel_device_model();
        const auto verdict = front_shows(front, front_expected(), front_brightness);
        seen->front_ok = verdict;
        seen->front_mismatch = verdict.message();
        seen->back_nibbles = sim::back_panel_nibbles(sim::back_panel_device_model());
        seen->back_contrast = sim::back_panel_device_model().contrast;
        seen->back_writes_before_idle = sim::back_panel_device_model().frame_writes;
        opal_delay_ms(100); // six FR edges without a change on screen
        seen->back_writes_after_idle = sim::back_panel_device_model().frame_writes;
        seen->front_faults = front.faults;
        seen->back_faults = sim::back_panel_device_model().faults;
        opal_record_close(RECORD_GUI);
        // The GUI ticks for ever: the run ends here.
        sim_cpu_set_time_limit_ns(device_now_ns() + 1);
    });
    sim::front_panel_device_detach();
    sim::back_panel_device_detach();
    return run;
}

// One stored brightness per case, given to both services: the front scales
// its grey words (automatic: 25 % at light level 0), the back sets contrast.
struct BrightnessCase {
    const char* name;
    const char* config; // null: no settings file
    int front_brightness;
    uint8_t back_contrast;
};

class GuiOnBothPanels : public ::testing::TestWithParam<BrightnessCase> {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_P(GuiOnBothPanels, PicturesReachBothPanelsAtTheStoredBrightness) {
    const BrightnessCase& c = GetParam();
    if (c.config) {
        write_host_file(card.ext() / "apps_data" / "front_display" / "config.json", c.config);
        write_host_file(card.ext() / "apps_data" / "back_display" / "config.json", c.config);
    }
    Seen seen;
    const DeviceRun run = run_gui_on_panels(c.front_brightness, &seen);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_EQ(run.outcome, "time limit") << run.log;
    EXPECT_TRUE(seen.front_faults.empty()) << seen.front_faults.front();
    EXPECT_TRUE(seen.back_faults.empty()) << seen.back_faults.front();
    EXPECT_TRUE(seen.front_ok) << seen.front_mismatch;
    EXPECT_EQ(seen.back_contrast, c.back_contrast);
    const std::vector<uint8_t> want = back_expected();
    ASSERT_EQ(seen.back_nibbles.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(seen.back_nibbles[i], want[i]) << "back pixel (" << i % 160 << ", " << i / 160 << ")";
    EXPECT_EQ(seen.back_writes_after_idle, seen.back_writes_before_idle)
        << "FR edges without a new frame write nothing";
}

INSTANTIATE_TEST_SUITE_P(Stored, GuiOnBothPanels,
    ::testing::Values(BrightnessCase{"NoSettingsFile", nullptr, 25, 7},
        BrightnessCase{"Full", R"({"brightness": 100})", 100, 118},
        BrightnessCase{"Half", R"({"brightness": 50})", 50, 59},
        BrightnessCase{"OutOfRangeIsAutomatic", R"({"brightness": 300})", 25, 7}),
    [](const ::testing::TestParamInfo<BrightnessCase>& info) { return std::string(info.param.name); });

} // namespace
