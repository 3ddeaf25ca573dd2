// The front panel device: what a person would see, decoded from the bus and
// the row selection, written as PNG files only when it changes; the files
// are read back with libpng's own reader.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/regs/tim.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "tests/front_panel_hw/png_decode.h"
#include "tests/buses/bus_fixture.h"
#include "tests/front_panel_hw/front_hw_fixture.h"

namespace {

// Checks the device model's picture end to end: test_picture makes the pixels, show sends them
// through the fixture's register writes, and what is seen or written is compared with the picture,
// a dark one or a rearranged one. The register work happens inside bus_run, and the results are
// compared after it returns. g_table is shared with the running row DMA, so writing to it changes
// the scan while it runs, which show and the parameterised cases rely on.
constexpr int kW = 72, kH = 16;

uint8_t g_table[24];
// 24 scan lines of 16 groups of 36 bytes. It keeps its content after show returns, so the first
// test can send the same frame again.
uint8_t g_frame[13824];

// A picture with single pixels of each colour in the corners and a white
// column in the middle chip's section.
std::vector<uint8_t> test_picture() {
    std::vector<uint8_t> rgb(kW * kH * 3, 0);
    auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    set(0, 0, 255, 0, 0);
    set(71, 0, 0, 255, 0);
    set(0, 15, 0, 0, 255);
    set(71, 15, 255, 255, 0);
    for (int y = 0; y < kH; y++) set(30, y, 255, 255, 255);
    set(1, 8, 0, 255, 255);
    return rgb;
}

// Brings the panel up as its drivers do and shows `rgb` with `table` as the
// row selection; then the test's own changes.
void show(const std::vector<uint8_t>& rgb, const uint8_t* table, bool enable_operation = true) {
    front_hw_bus_init();
    if (enable_operation) {
        front_hw_write_registers();
    }
    // The rows stay blank until the whole frame has been sent, so that a partly loaded picture is
    // not seen on the way.
    memcpy(g_table, kBlankRows, sizeof g_table);
    front_hw_scan_init(g_table);
    front_hw_scan_start();
    front_hw_encode_frame(g_frame, rgb.data());
    front_hw_prepare(g_frame, sizeof g_frame);
    front_hw_enable_frame_channel(false);
    front_hw_wait_end();
    memcpy(g_table, table, sizeof g_table);
    // One pass over the table takes 24 x 18 us = 432 us, so 1 ms covers two full passes with the
    // new rows before the picture is refreshed.
    opal_delay_ms(1);
    sim::front_panel_device_refresh();
}

TEST(FrontPanelDevice, WritesWhatIsSeenOnlyWhenItChangesAndTheFilesDecodeToIt) {
    const std::string dir = hal_scratch_dir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> picture = test_picture();
    uint64_t shown_us = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach(dir);
        show(picture, kActiveRows);
        shown_us = device_now_ns() / 1000;
        // The same frame again: nothing new to see.
        front_hw_prepare(g_frame, sizeof g_frame);
        front_hw_enable_frame_channel(false);
        front_hw_wait_end();
        sim::front_panel_device_refresh();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    std::string error;
    ASSERT_TRUE(sim::front_panel_device_ok(&error)) << error;
    const std::vector<std::string>& written = sim::front_panel_device_pictures().written;
    // Dark from the first register message on, then the picture: two pairs.
    ASSERT_EQ(written.size(), 4u);
    const std::regex name(".*/front-0002-([0-9]+)us\\.png");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written[2], m, name)) << written[2];
    // show ends with the refresh and shown_us is read right after it, so the time in the file name
    // may differ by just a little.
    EXPECT_NEAR(double(std::stoull(m[1].str())), double(shown_us), 2.0);
    // Pictures come in pairs: dropping the 4 characters of ".png" gives the stem of the enlarged
    // copy's name.
    EXPECT_EQ(written[3], written[2].substr(0, written[2].size() - 4) + "-large.png");

    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(png_decode_rgb(written[0], &w, &h, &rgb));
    EXPECT_EQ(rgb, std::vector<uint8_t>(kW * kH * 3, 0));
    ASSERT_TRUE(png_decode_rgb(written[2], &w, &h, &rgb));
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(rgb, picture);

    ASSERT_TRUE(png_decode_rgb(written[3], &w, &h, &rgb));
    ASSERT_EQ(w, kW * 12);
    ASSERT_EQ(h, kH * 12);
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            const uint8_t* want = &picture[(size_t(y) * kW + x) * 3];
            // Each pixel becomes a 12 x 12 cell with its colour at the centre and black at the
            // cell's corner. Pixel (30, 0) is read at (366, 6) for the centre and at (360, 0) for
            // the corner.
            const uint8_t* centre = &rgb[(size_t(y * 12 + 6) * w + x * 12 + 6) * 3];
            const uint8_t* corner = &rgb[(size_t(y * 12) * w + x * 12) * 3];
            ASSERT_EQ(std::vector<uint8_t>(centre, centre + 3), std::vector<uint8_t>(want, want + 3)) << x << "," << y;
            ASSERT_EQ(std::vector<uint8_t>(corner, corner + 3), std::vector<uint8_t>(3, 0)) << x << "," << y;
        }
    }
}

// One way to run or disturb the panel. The member after is a plain function pointer, so its
// lambdas capture nothing and reach g_table as a global; null means no change.
struct SeenCase {
    const char* name;
    bool enable_operation;
    void (*after)(); // what changes once the picture is up
    bool lit;
};

class FrontPanelSeen : public testing::TestWithParam<SeenCase> {};

TEST_P(FrontPanelSeen, IsLitOnlyWithRowsGreyClockAndOperation) {
    const SeenCase c = GetParam();
    const std::vector<uint8_t> picture = test_picture();
    std::vector<uint8_t> seen;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        show(picture, kActiveRows, c.enable_operation);
        if (c.after != nullptr) c.after();
        // Gives the change more than two table passes to show before the picture is taken.
        opal_delay_ms(1);
        seen = sim::front_panel_device_picture();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(seen, c.lit ? picture : std::vector<uint8_t>(picture.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrontPanelSeen,
    testing::Values(SeenCase{"Running", true, nullptr, true},
        SeenCase{"RowsBlanked", true, [] { memcpy(g_table, kBlankRows, sizeof g_table); }, false},
        SeenCase{"ChipsNotInOperation", false, nullptr, false},
        SeenCase{"NoGreyClockBursts", true, [] { TIM8->SMCR = 0; }, false},
        SeenCase{"ScanStopped", true, front_hw_scan_stop, false}),
    [](const testing::TestParamInfo<SeenCase>& info) { return std::string(info.param.name); });

TEST(FrontPanelDevice, EachLineShowsTheDataOfTheTablePositionThatSelectsIt) {
    // Positions 0 and 1 select each other's line: columns 0/1, 24/25 and
    // 48/49 swap places.
    static uint8_t swapped[24];
    memcpy(swapped, kActiveRows, sizeof swapped);
    // The frame carries the data of columns 0, 24 and 48 at position 0, so selecting the next line
    // there moves them one column right. The red pixel at (0, 0) is then expected at (1, 0), and
    // the one at (1, 8) at (0, 8).
    std::swap(swapped[0], swapped[1]);
    const std::vector<uint8_t> picture = test_picture();
    std::vector<uint8_t> seen;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        show(picture, swapped);
        seen = sim::front_panel_device_picture();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    std::vector<uint8_t> expected = picture;
    for (int y = 0; y < kH; y++) {
        for (int base : {0, 24, 48}) {
            for (int c = 0; c < 3; c++) {
                std::swap(expected[(size_t(y) * kW + base) * 3 + c], expected[(size_t(y) * kW + base + 1) * 3 + c]);
            }
        }
    }
    EXPECT_EQ(seen, expected);
}

} // namespace
