// The GUI service on the virtual device, with panel doubles.
#include "tests/gui/gui_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "applications/services/gui/gui_display_services.h"
#include "applications/services/storage/storage.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "tests/storage/storage_service_fixture.h"
#include "tests/test_out.h"

// The panel services as the GUI sees them: each keeps the last frame.
struct FrontDisplaySrv {
    // The draw double only compares the instance's address, so the content does not matter.
    int unused;
};
struct BackDisplaySrv {
    int unused;
};

namespace {

// Three bytes a pixel (RGB888) on the front, 3456 in all; one grey byte a pixel on the back,
// 12800.
constexpr size_t kFrontFrameSize = 72 * 16 * 3;
constexpr size_t kBackFrameSize = 160 * 80;

FrontDisplaySrv front_srv;
BackDisplaySrv back_srv;
int power_srv;

// current_test_info is null outside a running test, so this and its callers need one in progress.
std::string test_name() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::filesystem::path test_out() { return bramble_test_out() / "gui"; }

} // namespace

// Takes the place of the panel driver's function of this name. The frame is copied, so the caller
// may reuse its buffer, which must hold at least kFrontFrameSize bytes.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    if (instance != &front_srv || frame_buffer == nullptr) std::abort();
    gui_test::panels().front.assign(frame_buffer, frame_buffer + kFrontFrameSize);
    gui_test::panels().front_draws++;
}

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    if (instance != &back_srv || data == nullptr) std::abort();
    gui_test::panels().back.assign(data, data + kBackFrameSize);
    gui_test::panels().back_draws++;
}

uint32_t back_display_get_width(void) { return 160; }
uint32_t back_display_get_height(void) { return 80; }

namespace gui_test {

// One log for the whole process, and with_gui does not clear it: compare draw counts before and
// after a step rather than expecting them to start at 0.
PanelLog& panels() {
    static PanelLog log;
    return log;
}

fs::path card_ext() {
    // Runs once per process, on the first call. Later calls return the same folder without
    // emptying it, so files a test writes before with_gui are still there when the device starts.
    static const fs::path ext = [] {
        const fs::path dir = test_out() / "card" / test_name();
        fs::remove_all(dir);
        fs::create_directories(dir / "bkp");
        fs::create_directories(dir / "ext");
        return dir / "ext";
    }();
    return ext;
}

void install_updater_assets() {
    const char* src = std::getenv("BRAMBLE_SOURCE_DIR");
    const std::string cmd =
        std::string("python3 ") + (src ? src : ".") + "/tools/assets/make_updater_assets.py " + card_ext().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

DeviceRun with_gui(const std::function<void(Gui*)>& body, uint64_t time_limit_ms) {
    const fs::path ext = card_ext();
    // The reset comes before the two volumes are set, so that it cannot undo them.
    storage_host_reset();
    storage_host_set_volume(0, (ext.parent_path() / "bkp").string(), STORAGE_HOST_BKP_SIZE_DEFAULT);
    storage_host_set_volume(1, ext.string(), STORAGE_HOST_EXT_SIZE_DEFAULT);
    (void)time_limit_ms;
    return storage_test::with_storage([&body](Storage*) {
        Gui* gui = start_gui();
        body(gui);
        // Balances the open done in start_gui, once the body has finished with the GUI.
        opal_record_close(RECORD_GUI);
    });
}

Gui* start_gui() {
    opal_record_create(RECORD_POWER, &power_srv);
    opal_record_create(RECORD_FRONT_DISPLAY, &front_srv);
    opal_record_create(RECORD_BACK_DISPLAY, &back_srv);
    OpalThread* gui_thread = opal_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
    opal_thread_set_appid(gui_thread, "gui");
    opal_thread_set_priority(gui_thread, OpalThreadPriorityNormal);
    opal_thread_start(gui_thread);
    return static_cast<Gui*>(opal_record_open(RECORD_GUI));
}

// Call it without the GUI lock, which the service thread needs to render.
void let_gui_render() { opal_delay_ms(50); }

lvgl_test::Frame front_frame() {
    lvgl_test::Frame f(72, 16, LV_COLOR_FORMAT_RGB888);
    // Before the first draw the log is empty and the sizes differ, so the picture stays as
    // constructed.
    if (panels().front.size() == f.bytes.size()) f.bytes = panels().front;
    return f;
}

lvgl_test::Frame back_frame() {
    lvgl_test::Frame f(160, 80, LV_COLOR_FORMAT_L8);
    if (panels().back.size() == f.bytes.size()) f.bytes = panels().back;
    return f;
}

void keep_picture(const lvgl_test::Frame& frame, const std::string& name) {
    fs::create_directories(test_out());
    lvgl_test::write_png(frame, (test_out() / (test_name() + "." + name + ".png")).string());
}

lv_area_t screen_area(lv_obj_t* obj) {
    // LVGL puts off layout work, so without this the coordinates could be those from before the
    // latest change.
    lv_obj_update_layout(obj);
    lv_area_t a;
    lv_obj_get_coords(obj, &a);
    return a;
}

} // namespace gui_test
