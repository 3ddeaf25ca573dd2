// Front display service with its board's transfer and scan hardware on the
// virtual device: the stream crosses OCTOSPI1 by DMA to the LED driver
// model, the rows come from SPI2's row feed, and what a person would see is
// compared with values computed here.

#include "applications/services/front_display/front_display_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_dma.h"
#include "sim/models/buses/sim_octospi.h"
#include "sim/models/buses/sim_tim.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/displays/display_board_fixture.h"
#include "tests/displays/front_panel_expect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace storage_test;
using namespace display_test;

// What the panel looked like at the moment its rows first lit up, sampled
// every millisecond from boot by a thread of its own.
struct StartWatch {
    bool lit = false;
    uint32_t frames_when_lit = 0;
    uint32_t vsyncs_when_lit = 0;
    bool dark_before_lit = true; // every shown word zero until then
    uint32_t lit_at_ms = 0;
};

void watch_start(StartWatch* w, uint32_t for_ms) {
    for (uint32_t t = 0; t < for_ms && !w->lit; t++) {
        const sim::FrontPanelModel& m = sim::front_panel_device_model();
        if (sim::front_panel_device_lit_lines() != 0) {
            w->lit = true;
            w->frames_when_lit = m.frames;
            w->vsyncs_when_lit = m.vsyncs;
            w->lit_at_ms = t;
            return;
        }
        for (const auto& px : m.shown)
            if (px[0] || px[1] || px[2]) w->dark_before_lit = false;
        opal_delay_ms(1);
    }
}

FrontDisplaySrv* start_front(StartWatch* watch = nullptr) {
    board_bring_up();
    publish_power();
    AppThread* watcher = watch ? start_app(nullptr, [watch] { watch_start(watch, 2000); }) : nullptr;
    auto* srv = static_cast<FrontDisplaySrv*>(
        start_service("FrontDisplaySrv", "front_display", front_display_srv, 4096, "front_display"));
    if (watcher) join_app(watcher);
    return srv;
}

class FrontDisplayBoard : public ::testing::Test {
protected:
    void SetUp() override {
        card.create();
        sim::front_panel_device_attach("");
    }
    void TearDown() override {
        sim::front_panel_device_detach();
        card.remove_if_passed();
    }
    HostCard card;
};

TEST_F(FrontDisplayBoard, TenBlankFramesThenRowsOnThenTheFramesArrive) {
    StartWatch watch;
    const auto frame = distinct_frame();
    bool enabled = false;
    uint32_t frames_before_draw = 0, frames_after_draw = 0;
    const DeviceRun run = with_storage([&](Storage*) {
        FrontDisplaySrv* srv = start_front(&watch);
        enabled = srv->enabled;
        frames_before_draw = sim::front_panel_device_model().frames;
        front_display_draw(srv, frame.data());
        opal_delay_ms(10); // one frame: 2.8 ms on the bus after at most a scan cycle
        frames_after_draw = sim::front_panel_device_model().frames;
        opal_record_close("front_display");
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    const sim::FrontPanelModel& panel = sim::front_panel_device_model();
    EXPECT_TRUE(panel.faults.empty()) << panel.faults.front();
    EXPECT_TRUE(enabled) << run.log;
    ASSERT_TRUE(watch.lit) << "the rows never turned on";
    EXPECT_EQ(watch.frames_when_lit, 11u) << "ten counted blank frames and the one in flight";
    EXPECT_EQ(watch.vsyncs_when_lit, 10u);
    EXPECT_TRUE(watch.dark_before_lit);
    EXPECT_EQ(panel.vsyncs, 10u) << "later frames go without VSYNC";
    EXPECT_EQ(frames_after_draw, frames_before_draw + 1);
    EXPECT_TRUE(front_shows(panel, frame, 25)) << "automatic brightness at light level 0";
    for (const auto& chip : panel.chips) {
        EXPECT_TRUE(chip.operating);
        EXPECT_EQ(chip.cfg[0][0], 0x1730);
        EXPECT_EQ(chip.cfg[1][0], 0x5FFF) << "blanking 23 on the blue words";
        EXPECT_EQ(chip.cfg[1][2], 0x7FFF) << "blanking 31 on the red words";
    }
    EXPECT_EQ(sim::front_panel_device_lit_lines(), 0xFFFFFFu) << "every scan line powered in turn";
}

// Stopping the transfer and scan hardware when it never started, and again
// when it is already stopped, gives back only what was taken.
TEST_F(FrontDisplayBoard, StoppingHardwareThatNeverStartedOrTwiceIsHarmless) {
    const DeviceRun run = with_storage([&](Storage*) {
        board_bring_up();
        void* ctx = nullptr;
        front_display_driver_bind(front_display_transfer_ops(&ctx), ctx);
        for (int i = 0; i < 2; i++) {
            front_display_scan_deinit();
            front_display_driver_deinit();
        }
        front_display_scan_init();
        EXPECT_TRUE(front_display_driver_init(100));
        for (int i = 0; i < 2; i++) {
            front_display_scan_deinit();
            front_display_driver_deinit();
        }
        for (uint32_t ch = 0; ch < OPAL_HAL_GPDMA_ALLOCATABLE_COUNT; ch++)
            EXPECT_FALSE(opal_hal_dma_is_gpdma_channel_allocated(ch)) << "channel " << ch;
        // A fresh start after all that works as the first one.
        front_display_scan_init();
        EXPECT_TRUE(front_display_driver_init(100));
        front_display_scan_start();
        EXPECT_TRUE(front_display_driver_start());
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(sim::front_panel_device_model().vsyncs, 10u);
}

// A bus far slower than it should be: frames never complete in time, so
// the service gives up after its bounded wait, releases the hardware and
// still publishes its record.
TEST_F(FrontDisplayBoard, GivesUpAndPublishesItsRecordWhenFramesNeverComplete) {
    sim_octospi_set_kernel_clock_hz(2000000); // 221 ms a frame instead of 2.8 ms
    bool enabled = true;
    uint32_t published_at = 0;
    const DeviceRun run = with_storage([&](Storage*) {
        FrontDisplaySrv* srv = start_front();
        published_at = opal_get_tick();
        enabled = srv->enabled;
        front_display_draw(srv, distinct_frame().data()); // still taken
        for (uint32_t ch = 0; ch < OPAL_HAL_GPDMA_ALLOCATABLE_COUNT; ch++)
            EXPECT_FALSE(opal_hal_dma_is_gpdma_channel_allocated(ch)) << "channel " << ch;
        opal_record_close("front_display");
    });
    sim_octospi_set_kernel_clock_hz(160000000);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_FALSE(enabled);
    EXPECT_LT(published_at, 2000u);
    EXPECT_NE(run.log.find("Panel transfers do not complete, panel stays off"), std::string::npos) << run.log;
    EXPECT_EQ(sim::front_panel_device_lit_lines(), 0u);
}

// What crosses OCTOSPI1, chunk by chunk as the lines deliver it.
struct BusChunk {
    size_t length;
    uint8_t first;
    uint64_t end_ns;
};
std::vector<BusChunk> bus_chunks;

const SimOctospiDevice kBusRecorder = {
    [](void*, const uint8_t* bytes, size_t length, uint64_t end_ns) {
        bus_chunks.push_back({length, bytes[0], end_ns});
    },
    nullptr,
    nullptr,
};

// The bus order of a start and one frame: five register messages, ten
// VSYNC-led blank frames, the eleventh blank frame and the drawn one without
// VSYNC; and every frame begins 17.0 us into the first scan line of a cycle
// (24 lines of 18 us counted from the scan timer's start).
TEST_F(FrontDisplayBoard, FramesStartAtTheFixedPointOfTheScanCycle) {
    sim::front_panel_device_detach();
    sim_octospi_set_device(&kBusRecorder);
    uint64_t scan_start_ns = 0;
    const DeviceRun run = with_storage([&](Storage*) {
        FrontDisplaySrv* srv = start_front();
        scan_start_ns = sim_tim_timing(SimTim5).start_ps / 1000;
        front_display_draw(srv, distinct_frame().data());
        opal_delay_ms(10);
        opal_record_close("front_display");
    });
    sim_octospi_set_device(nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;

    // Chunks that follow each other on the lines without a gap form one
    // transfer (a VSYNC byte and the frame after it, or a message the
    // firmware polled for byte by byte).
    constexpr uint64_t kByteNs = 200; // four clocks at 20 MHz
    constexpr uint64_t kCycleNs = 24 * 18000;
    struct Transfer {
        size_t length;
        uint8_t first;
        uint64_t start_ns;
    };
    std::vector<Transfer> transfers;
    uint64_t last_end = 0;
    for (const BusChunk& c : bus_chunks) {
        const uint64_t start = c.end_ns - c.length * kByteNs;
        if (!transfers.empty() && start <= last_end + 1) {
            transfers.back().length += c.length;
        } else {
            transfers.push_back({c.length, c.first, start});
        }
        last_end = c.end_ns;
    }
    std::vector<std::string> order;
    std::vector<uint64_t> frame_offsets;
    for (const Transfer& t : transfers) {
        if (t.length == kLedDriverRegMessageBytes) {
            order.push_back("register");
        } else if (t.length == kFrontDisplayStreamBytes + 1 && t.first == 0xA8) {
            order.push_back("vsync+frame");
            frame_offsets.push_back((t.start_ns - scan_start_ns) % kCycleNs);
        } else if (t.length == kFrontDisplayStreamBytes) {
            order.push_back("frame");
            frame_offsets.push_back((t.start_ns - scan_start_ns) % kCycleNs);
        } else {
            order.push_back(std::to_string(t.length) + " bytes");
        }
    }
    std::vector<std::string> want(5, "register");
    want.insert(want.end(), 10, "vsync+frame");
    want.insert(want.end(), 2, "frame");
    EXPECT_EQ(order, want);
    // The compare at 17.0 us, then the interrupt chain's few register
    // accesses: well before the line's end at 18 us.
    for (size_t i = 0; i < frame_offsets.size(); i++) {
        EXPECT_GE(frame_offsets[i], 17000u) << "frame " << i;
        EXPECT_LT(frame_offsets[i], 17500u) << "frame " << i;
    }
}

} // namespace
