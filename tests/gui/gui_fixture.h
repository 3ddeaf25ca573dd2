// Running the GUI service on a fresh virtual device: the storage service over
// a host card, stand-ins for the power and panel records, and panel doubles
// that keep the last frame each panel was handed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "applications/services/gui/gui.h"
#include "tests/core/device_fixture.h"
#include "tests/lvgl/support/lvgl_test_frame.h"

namespace gui_test {

namespace fs = std::filesystem;

// What the panel doubles received.
struct PanelLog {
    std::vector<uint8_t> front; // last front frame (72 x 16 x 3)
    std::vector<uint8_t> back;  // last back frame (160 x 80)
    int front_draws = 0;
    int back_draws = 0;
};
PanelLog& panels();

// The card's "/ext" folder for this test (fresh, kept when the test fails).
fs::path card_ext();
// Writes the update scenes' assets onto the card with the repository's script.
void install_updater_assets();

// Boots, starts the storage service and the "Gui" service thread as the
// service table does, and runs `body` in a test thread with the GUI.
DeviceRun with_gui(const std::function<void(Gui*)>& body, uint64_t time_limit_ms = 60000);
// With the storage service running (on the card the caller set up): the
// stand-in records and the "Gui" service thread as with_gui starts them; the
// "gui" record is open.
Gui* start_gui();

// Lets the GUI render: waits long enough for a refresh and both flushes.
void let_gui_render();

// The last frames as pictures (copies taken on the test's thread).
lvgl_test::Frame front_frame();
lvgl_test::Frame back_frame();
// Leaves the picture as <test-out>/gui/<test>.<name>.png for a look.
void keep_picture(const lvgl_test::Frame& frame, const std::string& name);

// Screen area of an object (taken under the GUI lock by the caller).
lv_area_t screen_area(lv_obj_t* obj);

} // namespace gui_test
