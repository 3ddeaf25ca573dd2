// Back display service on the virtual device: frames from the GUI side reach
// the panel model only on the FR edge, newest frame first; the "brightness"
// setting sets the controller's contrast.

#include "applications/services/back_display/back_display_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "sim/models/back_panel/back_panel_model.h"
#include "tests/storage/storage_service_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace storage_test;

// The board seen by the service: every transfer goes to the panel model, FR
// is raised by the test through the attached callback in interrupt context.
struct TestBoard {
    sim::BackPanelModel panel;
    bool dc_data = true;
    void (*fr_callback)(void*) = nullptr;
    void* fr_context = nullptr;
} board;

const Ssd1320BusOps kBoardOps = {
    [](void*) {},
    [](void*, bool data) { board.dc_data = data; },
    [](void*, bool) {},
    [](void*) {},
    [](void*, const uint8_t* bytes, size_t n) { sim::back_panel_receive(board.panel, board.dc_data, bytes, n); },
    [](void*) {},
    [](void*, uint32_t ms) { opal_delay_ms(ms); },
};

void raise_fr() {
    run_in_interrupt([] { board.fr_callback(board.fr_context); });
    opal_delay_ms(1);
}

std::vector<uint8_t> flat_frame(uint8_t left, uint8_t right) {
    std::vector<uint8_t> l8(kBackDisplayL8Bytes);
    for (size_t i = 0; i < l8.size(); i++) l8[i] = (i % 2) ? right : left;
    return l8;
}

bool panel_shows(uint8_t left, uint8_t right) {
    const std::vector<uint8_t> n = sim::back_panel_nibbles(board.panel);
    for (size_t i = 0; i < n.size(); i++)
        if (n[i] != ((i % 2) ? right : left) >> 4) return false;
    return true;
}

// Starts the service as the service table does and runs `body` with it.
DeviceRun with_back_display(const std::function<void(BackDisplaySrv*)>& body) {
    sim::back_panel_reset(board.panel);
    return with_storage([&](Storage*) {
        OpalThread* srv = opal_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
        opal_thread_set_appid(srv, "back_display");
        opal_thread_start(srv);
        body(static_cast<BackDisplaySrv*>(opal_record_open("back_display")));
        opal_record_close("back_display");
    });
}

class BackDisplayService : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_F(BackDisplayService, WritesOnlyOnFrameSignalAndOnlyTheNewestFrame) {
    const DeviceRun run = with_back_display([](BackDisplaySrv* srv) {
        const uint32_t after_init = board.panel.frame_writes; // the start-up clear
        const auto a = flat_frame(0x10, 0x20), b = flat_frame(0xF0, 0x30);
        back_display_draw(srv, a.data());
        opal_delay_ms(1);
        back_display_draw(srv, b.data());
        opal_delay_ms(1);
        EXPECT_EQ(board.panel.frame_writes, after_init) << "nothing before the FR edge";
        raise_fr();
        EXPECT_EQ(board.panel.frame_writes, after_init + 1);
        EXPECT_TRUE(panel_shows(0xF0, 0x30)) << "the second frame";
        raise_fr();
        EXPECT_EQ(board.panel.frame_writes, after_init + 1) << "an edge without a new frame writes nothing";
        back_display_draw(srv, a.data());
        opal_delay_ms(1);
        raise_fr();
        EXPECT_EQ(board.panel.frame_writes, after_init + 2);
        EXPECT_TRUE(panel_shows(0x10, 0x20));
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(board.panel.faults.empty()) << board.panel.faults.front();
    EXPECT_TRUE(board.panel.display_on);
}

// Contrast after start-up for each stored "brightness" (none: automatic at
// light level 0). Values outside 0..100 and 255 count as automatic. One case
// per test, as each device run needs a process of its own.
struct BrightnessCase {
    const char* name;
    const char* config;
    uint8_t contrast;
    bool warned;
};

class BackDisplayBrightness : public ::testing::TestWithParam<BrightnessCase> {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_P(BackDisplayBrightness, SettingSetsTheContrast) {
    const BrightnessCase& c = GetParam();
    if (c.config) write_host_file(card.ext() / "apps_data" / "back_display" / "config.json", c.config);
    const DeviceRun run = with_back_display([](BackDisplaySrv*) {});
    EXPECT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(board.panel.contrast, c.contrast) << run.log;
    EXPECT_EQ(run.log.find("out of range, using automatic") != std::string::npos, c.warned) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Stored, BackDisplayBrightness,
    ::testing::Values(BrightnessCase{"NoFile", nullptr, 7, false},
        BrightnessCase{"Automatic", R"({"brightness": 255})", 7, false},
        BrightnessCase{"Full", R"({"brightness": 100})", 118, false},
        BrightnessCase{"Half", R"({"brightness": 50})", 59, false},
        BrightnessCase{"Zero", R"({"brightness": 0})", 1, false},
        BrightnessCase{"AboveRange", R"({"brightness": 150})", 7, true},
        BrightnessCase{"WouldWrapToHundred", R"({"brightness": 356})", 7, true},
        BrightnessCase{"Negative", R"({"brightness": -1})", 7, true}),
    [](const ::testing::TestParamInfo<BrightnessCase>& info) { return std::string(info.param.name); });

} // namespace

const Ssd1320BusOps* back_display_bus_ops(void** ctx) {
    *ctx = nullptr;
    return &kBoardOps;
}

void back_display_fr_attach(void (*callback)(void*), void* context) {
    board.fr_callback = callback;
    board.fr_context = context;
}
