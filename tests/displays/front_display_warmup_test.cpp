// Front display driver start-up and frame reports, against a transfer engine
// that moves each armed frame to the panel model during the next wait, as the
// scan-synchronised DMA does (a frame lasts 2.8 ms, a wait step 5 ms).

#include "applications/services/front_display/front_display_driver.h"
#include "sim/models/front_panel/front_panel_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Engine {
    sim::FrontPanelModel panel;
    const uint8_t* armed = nullptr;
    bool stuck = false; // frames are armed but never move
    bool rows_on = false;
    uint32_t rows_on_at_frame = 0;
    uint32_t frames_sent = 0;
    uint32_t waited_ms = 0;
    uint32_t reports = 0; // load-done callbacks
    uint32_t reports_before_rows_on = 0;

    void run_armed() {
        if (!armed || stuck) return;
        const uint8_t* buf = armed;
        armed = nullptr;
        front_display_driver_frame_start();
        sim::front_panel_receive(panel, buf, kFrontDisplayStreamBytes);
        sim::front_panel_end_transfer(panel);
        frames_sent++;
        front_display_driver_transfer_complete();
    }
} engine;

const FrontDisplayTransferOps kOps = {
    [](void*) {},
    [](void*) {},
    [](void*, const uint8_t* buf, size_t n) {
        sim::front_panel_receive(engine.panel, buf, n);
        sim::front_panel_end_transfer(engine.panel);
        return true;
    },
    [](void*, const uint8_t* buf, size_t n) {
        ASSERT_EQ(n, kFrontDisplayStreamBytes);
        // Arming resets the channel, so only a stuck engine sees a re-arm.
        if (!engine.stuck) {
            ASSERT_EQ(engine.armed, nullptr) << "a frame armed while one is in flight";
        }
        engine.armed = buf;
    },
    [](void*) {
        const uint8_t vsync = 0xA8;
        sim::front_panel_receive(engine.panel, &vsync, 1);
    },
    [](void*, bool on) {
        engine.rows_on = on;
        engine.rows_on_at_frame = engine.frames_sent;
    },
    [](void*, uint32_t ms) {
        engine.waited_ms += ms;
        engine.run_armed();
    },
};

void on_load_done(void*) {
    engine.reports++;
    if (!engine.rows_on) engine.reports_before_rows_on++;
}

class FrontDisplayStart : public ::testing::Test {
protected:
    void SetUp() override {
        engine = Engine{};
        front_display_driver_bind(&kOps, nullptr);
    }
    void start() {
        front_display_driver_init(100);
        front_display_driver_set_update_callback(on_load_done, nullptr);
        ok = front_display_driver_start();
        engine.run_armed(); // the panel start's closing 5 ms wait
    }
    bool ok = false;
};

TEST_F(FrontDisplayStart, TenBlankFramesThenRowsOnThenFramesReported) {
    start();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(engine.panel.faults.empty()) << engine.panel.faults.front();
    EXPECT_EQ(engine.frames_sent, 11u) << "ten counted blank frames and the one in flight";
    EXPECT_TRUE(engine.rows_on);
    EXPECT_EQ(engine.rows_on_at_frame, 11u);
    EXPECT_EQ(engine.reports, 0u) << "blank start-up frames are not reported";
    EXPECT_EQ(engine.panel.vsyncs, 10u);
    EXPECT_EQ(front_display_driver_refresh_count(), 11u);
    for (uint8_t v : sim::front_panel_picture(engine.panel)) ASSERT_EQ(v, 0);
    for (const auto& chip : engine.panel.chips) EXPECT_TRUE(chip.operating);

    // The first real frame: reported, shown, and sent without VSYNC.
    std::vector<uint8_t> frame(kFrontDisplayFrameBytes, 0);
    frame[3 * (7 + 72 * 2) + 2] = 255; // red at (7, 2)
    front_display_driver_send_frame(frame.data());
    engine.run_armed();
    EXPECT_EQ(engine.reports, 1u);
    EXPECT_EQ(engine.panel.vsyncs, 10u);
    const std::vector<uint8_t> picture = sim::front_panel_picture(engine.panel);
    for (int p = 0; p < 72 * 16; p++) {
        const bool lit = (p == 7 + 72 * 2);
        ASSERT_EQ(picture[3 * p], lit ? 255 : 0) << "red of pixel " << p;
        ASSERT_EQ(picture[3 * p + 1], 0);
        ASSERT_EQ(picture[3 * p + 2], 0);
    }
}

TEST_F(FrontDisplayStart, RestartRepeatsRegistersVsyncAndWarmUp) {
    start();
    engine.rows_on = false; // the panel stop blanks the rows
    const uint32_t preactive = engine.panel.command_counts[LedDriverCmdPreactive];
    start();
    ASSERT_TRUE(ok);
    EXPECT_EQ(engine.panel.command_counts[LedDriverCmdPreactive], 2 * preactive);
    EXPECT_EQ(engine.panel.vsyncs, 20u);
    EXPECT_EQ(engine.frames_sent, 22u);
    EXPECT_TRUE(engine.rows_on);
    EXPECT_EQ(engine.reports_before_rows_on, 0u);
}

// Transfers that never complete must not hold the service forever.
TEST_F(FrontDisplayStart, GivesUpWhenFramesNeverComplete) {
    engine.stuck = true;
    front_display_driver_init(100);
    EXPECT_FALSE(front_display_driver_start());
    EXPECT_EQ(engine.waited_ms, kFrontDisplayStartTimeoutMs);
    EXPECT_FALSE(engine.rows_on);
    EXPECT_EQ(front_display_driver_refresh_count(), 0u);
}

} // namespace
