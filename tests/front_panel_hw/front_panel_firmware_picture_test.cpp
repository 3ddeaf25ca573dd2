// The firmware's front display on the virtual device's panel: the frames it
// draws come out as PNG files that decode (libpng) to the frame, the
// warm-up shows nothing, and stopping the panel leaves a dark picture.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "applications/services/front_display/front_display_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "tests/front_panel_hw/png_decode.h"
#include "tests/displays/display_board_fixture.h"

namespace {

using namespace storage_test;
using namespace display_test;

constexpr int kW = 72, kH = 16;

uint64_t time_of(const std::string& path) {
    static const std::regex name(".*/front-[0-9]{4}-([0-9]+)us\\.png");
    std::smatch m;
    return std::regex_match(path, m, name) ? std::stoull(m[1].str()) : 0;
}

class FrontPanelFirmwarePictures : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override {
        sim::front_panel_device_detach();
        card.remove_if_passed();
    }
    HostCard card;
};

TEST_F(FrontPanelFirmwarePictures, DrawnFramesBecomePicturesAndStoppingDarkensThePanel) {
    // Full brightness: channel values 0 and 255 are grey words 0 and 65535,
    // shown as 0 and 255.
    write_host_file(card.ext() / "apps_data" / "front_display" / "config.json", R"({"brightness": 100})");
    const fs::path dir = card.root() / "screens";
    fs::create_directories(dir);
    sim::front_panel_device_attach(dir.string());

    // B G R frame: stripes of each colour and a white frame border.
    std::vector<uint8_t> frame(kW * kH * 3, 0);
    std::vector<uint8_t> expected_rgb(frame.size(), 0);
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            const bool border = x == 0 || y == 0 || x == kW - 1 || y == kH - 1;
            for (int c = 0; c < 3; c++) {
                const uint8_t v = (border || (x / 4) % 3 == c) ? 255 : 0;
                frame[3 * (x + kW * y) + c] = v;
                expected_rgb[3 * (x + kW * y) + (2 - c)] = v;
            }
        }
    }
    uint64_t drawn_us = 0, stopped_us = 0;
    const DeviceRun run = with_storage([&](Storage*) {
        board_bring_up();
        publish_power();
        auto* srv = static_cast<FrontDisplaySrv*>(
            start_service("FrontDisplaySrv", "front_display", front_display_srv, 4096, "front_display"));
        drawn_us = device_now_ns() / 1000;
        front_display_draw(srv, frame.data());
        opal_delay_ms(10);
        stopped_us = device_now_ns() / 1000;
        run_in_interrupt([srv] { front_display_post_from_isr(srv, FrontDisplayMessageTypeOff); });
        opal_delay_ms(10);
        opal_record_close("front_display");
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    std::string error;
    ASSERT_TRUE(sim::front_panel_device_ok(&error)) << error;
    const std::vector<std::string>& written = sim::front_panel_device_pictures().written;
    // Dark through the warm-up, the frame, dark again: three pairs.
    ASSERT_EQ(written.size(), 6u);
    const std::vector<uint8_t> dark(expected_rgb.size(), 0);
    const std::vector<uint8_t>* want[] = {&dark, &expected_rgb, &dark};
    for (int i = 0; i < 3; i++) {
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(png_decode_rgb(written[2 * i], &w, &h, &rgb)) << written[2 * i];
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        EXPECT_TRUE(rgb == *want[i]) << written[2 * i];
        ASSERT_TRUE(png_decode_rgb(written[2 * i + 1], &w, &h, &rgb)) << written[2 * i + 1];
        EXPECT_EQ(w, kW * 12);
    }
    EXPECT_LT(time_of(written[0]), drawn_us);
    EXPECT_GT(time_of(written[2]), drawn_us);
    EXPECT_LT(time_of(written[2]), stopped_us);
    EXPECT_GE(time_of(written[4]), stopped_us);
}

} // namespace
