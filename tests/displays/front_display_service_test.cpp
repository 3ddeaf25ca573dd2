// Front display service on the virtual device, over a transfer engine that
// feeds the panel model and completes a frame when the test says so: the
// newest frame is sent once the previous transfer ends, the "brightness"
// setting scales the grey words, the panel follows its power line, and a
// panel whose transfers never complete does not hold up start-up.

#include "applications/services/front_display/front_display_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/core/timer.h"
#include "sim/models/front_panel/front_panel_model.h"
#include "tests/displays/front_panel_expect.h"
#include "tests/storage/storage_service_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace storage_test;

// The board seen by the service. An armed frame completes, in interrupt
// context, 3 ms after it was armed (2.8 ms on the bus after the wait for the
// scan cycle), unless the engine is stuck.
constexpr uint32_t kFrameMs = 3;

// One global instance holds the state of the simulated hardware and the tests' record of what the
// service did, because the captureless lambdas and plain C functions below have nowhere else to
// keep it. with_front_display resets only the panel, so tests that check absolute counts need the
// other fields to start at their initial values.
struct TestBoard {
    sim::FrontPanelModel panel;
    // Points at the caller's buffer without copying it; null means no frame is in flight.
    const uint8_t* armed = nullptr;
    bool stuck = false; // frames are armed but never complete
    bool battery_ready = true;
    bool line_high = true; // the power line's level as read
    bool line_irq_enabled = false;
    void (*line_callback)(void*) = nullptr;
    void* line_context = nullptr;
    bool bus_open = false;
    bool scan_running = false;
    bool rows_on = false;
    // Rises on every arming, even on a stuck engine, while frames_done rises only after the bytes
    // have reached the panel.
    uint32_t frames_armed = 0;
    uint32_t frames_done = 0;
    uint32_t closes = 0; // bus releases
    uint32_t scan_stops = 0;
    uint32_t power_cycles = 0; // line driven low and released again
    OpalTimer* timer = nullptr;
} board;

// Plays the end of a frame in the driver's order: frame start, bytes, end of transfer, completion.
// The armed pointer is cleared before the completion call, so a next frame armed from there on
// passes the in-flight check and is not wiped afterwards. A stuck engine leaves the frame armed.
void run_armed() {
    if (!board.armed || board.stuck) return;
    const uint8_t* buf = board.armed;
    board.armed = nullptr;
    front_display_driver_frame_start();
    sim::front_panel_receive(board.panel, buf, kFrontDisplayStreamBytes);
    sim::front_panel_end_transfer(board.panel);
    board.frames_done++;
    front_display_driver_transfer_complete();
}

// The entries are positional and must keep the member order of FrontDisplayTransferOps: bus open,
// bus release, blocking send, frame arming, VSYNC, row switch, delay.
const FrontDisplayTransferOps kOps = {
    [](void*) { board.bus_open = true; },
    [](void*) {
        // Stopping the timer and dropping the armed frame keeps a frame that was in flight from
        // completing after the bus is released.
        if (board.timer) opal_timer_stop(board.timer);
        board.bus_open = false;
        board.rows_on = false;
        board.armed = nullptr;
        board.closes++;
    },
    [](void*, const uint8_t* buf, size_t n) {
        if (board.stuck) return false;
        sim::front_panel_receive(board.panel, buf, n);
        sim::front_panel_end_transfer(board.panel);
        return true;
    },
    [](void*, const uint8_t* buf, size_t n) {
        EXPECT_EQ(n, kFrontDisplayStreamBytes);
        // A stuck engine keeps its armed pointer set, so only there may a second arming find one.
        EXPECT_TRUE(board.stuck || board.armed == nullptr) << "a frame armed while one is in flight";
        board.armed = buf;
        board.frames_armed++;
        if (board.stuck) return;
        // Allocated at the first arming and then reused; being one-shot, it has to be started
        // again for each frame.
        if (!board.timer)
            board.timer =
                opal_timer_alloc([](void*) { run_in_interrupt([] { run_armed(); }); }, OpalTimerTypeOnce, nullptr);
        opal_timer_start(board.timer, kFrameMs);
    },
    [](void*) {
        // With two bits per clock, LE in the upper and data in the lower, this byte is 10 10 10
        // 00: LE is high for three clocks and low for the fourth, with no data set.
        const uint8_t vsync = 0xA8;
        sim::front_panel_receive(board.panel, &vsync, 1);
    },
    [](void*, bool on) { board.rows_on = on; },
    [](void*, uint32_t ms) { opal_delay_ms(ms); },
};

// Long enough for a frame in flight to complete and the service to see it.
void let_frame_complete() { opal_delay_ms(kFrameMs + 1); }

// Stores the level before raising the interrupt, so a read of the pin from the callback onwards
// sees the new value. With the line interrupt disabled the level changes silently. The callback
// must have been attached before the interrupt is enabled.
void set_power_line(bool high) {
    board.line_high = high;
    if (board.line_irq_enabled) run_in_interrupt([] { board.line_callback(board.line_context); });
    opal_delay_ms(200); // a restart's power reset and warm-up
}

// Only its address matters: power_is_battery_ready checks that the service hands back the object
// found under the "power" record.
int power_record; // stands in for the power service's object

::testing::AssertionResult panel_shows(const std::vector<uint8_t>& frame, int brightness) {
    return display_test::front_shows(board.panel, frame, brightness);
}

// Bytes step by 7 and wrap at 256, so seed 1 gives 1, 8, 15 and so on. Frames with different seeds
// differ in every byte, which lets panel_shows tell a stale frame from the expected one.
std::vector<uint8_t> gradient_frame(uint8_t seed) {
    std::vector<uint8_t> frame(kFrontDisplayFrameBytes);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + seed);
    return frame;
}

// Starts the service as the service table does and runs `body` with it once
// its record is published.
DeviceRun with_front_display(const std::function<void(FrontDisplaySrv*)>& body) {
    sim::front_panel_reset(board.panel);
    return with_storage([&](Storage*) {
        // Created before the service thread starts, because the service needs it to ask for the
        // battery state.
        opal_record_create("power", &power_record);
        OpalThread* srv = opal_thread_alloc_service("FrontDisplaySrv", 4096, front_display_srv, nullptr);
        opal_thread_set_appid(srv, "front_display");
        opal_thread_start(srv);
        // Returns once the service has published its record, which comes after its attempt to
        // start the panel. Bodies can therefore check enabled and the warm-up counts straight
        // away.
        body(static_cast<FrontDisplaySrv*>(opal_record_open("front_display")));
        opal_record_close("front_display");
    });
}

// Puts the byte into the payload field that belongs to the message type, then gives the service 5
// ms to handle it. A failed ASSERT leaves only this function, not the calling test.
void post(FrontDisplaySrv* srv, FrontDisplayMessageType type, uint8_t byte) {
    FrontDisplayMessage msg{};
    msg.type = type;
    if (type == FrontDisplayMessageTypeBrightness) msg.payload.brightness = byte;
    if (type == FrontDisplayMessageTypeLightSensor) msg.payload.light_level = byte;
    ASSERT_EQ(opal_message_queue_put(srv->message_queue, &msg, OpalWaitForever), OpalStatusOk);
    opal_delay_ms(5);
}

class FrontDisplayService : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    fs::path config() { return card.ext() / "apps_data" / "front_display" / "config.json"; }
    HostCard card;
};

TEST_F(FrontDisplayService, SendsTheNewestFrameOnceThePreviousTransferEnds) {
    const auto a = gradient_frame(1), b = gradient_frame(2), c = gradient_frame(3);
    const DeviceRun run = with_front_display([&](FrontDisplaySrv* srv) {
        ASSERT_TRUE(srv->enabled);
        ASSERT_TRUE(board.rows_on) << "the last blank warm-up frame turns the rows on";
        // Ten counted blank frames plus the one in flight behind them, as in the driver's own
        // start-up test.
        EXPECT_EQ(board.frames_done, 11u);
        const uint32_t armed = board.frames_armed;

        front_display_draw(srv, a.data());
        EXPECT_EQ(board.frames_armed, armed + 1) << "an idle panel sends at once";
        front_display_draw(srv, b.data());
        // Replaces b as the pending frame, since a is still on the bus.
        front_display_draw(srv, c.data());
        EXPECT_EQ(board.frames_armed, armed + 1) << "nothing more while a transfer is in flight";
        // With a armed at 0 ms it completes at 3 ms and is checked at 4 ms, before c, armed after
        // that completion, can finish at about 6 ms. The second wait runs to 8 ms and so covers c.
        let_frame_complete();
        EXPECT_TRUE(panel_shows(a, 25));
        EXPECT_EQ(board.frames_armed, armed + 2) << "the pending frame right after the end";
        let_frame_complete();
        EXPECT_TRUE(panel_shows(c, 25)) << "the newest of the frames drawn meanwhile";
        EXPECT_EQ(board.frames_armed, armed + 2) << "b was dropped, nothing else pending";
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    EXPECT_NE(run.log.find("Front Display Service started"), std::string::npos) << run.log;
    EXPECT_TRUE(board.panel.faults.empty()) << board.panel.faults.front();
}

// Grey words after start-up for each stored "brightness" (none: automatic at
// light level 0, 25 %). Values outside 0..100 and 255 count as automatic.
struct BrightnessCase {
    const char* name;
    // Null means that no file is written.
    const char* config;
    int brightness;
    bool warned;
};

class FrontDisplayBrightness : public ::testing::TestWithParam<BrightnessCase> {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_P(FrontDisplayBrightness, SettingScalesTheGreyWords) {
    const BrightnessCase& bc = GetParam();
    // Must be on the card before the service starts, because the stored setting is picked up
    // during start-up.
    if (bc.config) write_host_file(card.ext() / "apps_data" / "front_display" / "config.json", bc.config);
    const auto frame = gradient_frame(9);
    const DeviceRun run = with_front_display([&](FrontDisplaySrv* srv) {
        front_display_draw(srv, frame.data());
        let_frame_complete();
        EXPECT_TRUE(panel_shows(frame, bc.brightness));
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    // Compares both ways, so a warning for a valid setting fails as well as a missing one for a
    // bad setting.
    EXPECT_EQ(run.log.find("out of range, using automatic") != std::string::npos, bc.warned) << run.log;
}

// 306 is 256 + 50, so a value cut to eight bits before the range check would show 50 % instead of
// 25 %. Cutting -1 would give 255, the automatic setting, with the same 25 %, so there only the
// expected warning tells the difference.
INSTANTIATE_TEST_SUITE_P(Stored, FrontDisplayBrightness,
    ::testing::Values(BrightnessCase{"NoFile", nullptr, 25, false},
        BrightnessCase{"Automatic", R"({"brightness": 255})", 25, false},
        BrightnessCase{"Full", R"({"brightness": 100})", 100, false},
        BrightnessCase{"Half", R"({"brightness": 50})", 50, false},
        BrightnessCase{"Zero", R"({"brightness": 0})", 0, false},
        BrightnessCase{"AboveRange", R"({"brightness": 101})", 25, true},
        BrightnessCase{"WouldWrapToFifty", R"({"brightness": 306})", 25, true},
        BrightnessCase{"Negative", R"({"brightness": -1})", 25, true}),
    [](const ::testing::TestParamInfo<BrightnessCase>& info) { return std::string(info.param.name); });

TEST_F(FrontDisplayService, BrightnessAndLightLevelResendTheFrameAndTheSettingIsStored) {
    const auto frame = gradient_frame(4);
    const DeviceRun run = with_front_display([&](FrontDisplaySrv* srv) {
        front_display_draw(srv, frame.data());
        let_frame_complete();
        post(srv, FrontDisplayMessageTypeLightSensor, 8); // 73 %
        let_frame_complete();
        EXPECT_TRUE(panel_shows(frame, 73));
        // The stored setting now takes precedence over the light level, which would still give 73
        // %.
        post(srv, FrontDisplayMessageTypeBrightness, 60);
        let_frame_complete();
        EXPECT_TRUE(panel_shows(frame, 60));
        const uint32_t armed = board.frames_armed;
        // 180 fits the byte payload, so the service itself has to reject it: the override stays at
        // 60 and no frame is armed.
        post(srv, FrontDisplayMessageTypeBrightness, 180); // not a valid setting
        EXPECT_EQ(srv->brightness_override, 60);
        EXPECT_EQ(board.frames_armed, armed);
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    // Read after the run, so it also shows that the rejected 180 did not overwrite the stored 60.
    // The tab after the colon is part of the writer's formatting.
    EXPECT_NE(read_host_file(config()).find("\"brightness\":\t60"), std::string::npos) << read_host_file(config());
    EXPECT_NE(run.log.find("Brightness 180 out of range, ignored"), std::string::npos) << run.log;
}

TEST_F(FrontDisplayService, FollowsThePowerLine) {
    board.battery_ready = false;
    const auto frame = gradient_frame(5);
    const DeviceRun run = with_front_display([&](FrontDisplaySrv* srv) {
        EXPECT_FALSE(srv->enabled) << "no panel start without a battery";
        EXPECT_FALSE(board.bus_open);
        front_display_draw(srv, frame.data());
        EXPECT_EQ(board.frames_armed, 0u) << "frames are only stored while disabled";

        // The line already reads high here, so the counted cycle comes from the service driving it
        // low and releasing it during the restart.
        set_power_line(true); // power returned: restart, then the stored frame
        EXPECT_TRUE(srv->enabled);
        EXPECT_EQ(board.power_cycles, 1u);
        EXPECT_TRUE(board.rows_on);
        EXPECT_TRUE(panel_shows(frame, 25));

        const uint32_t armed = board.frames_armed;
        set_power_line(true); // On while enabled changes nothing
        EXPECT_EQ(board.power_cycles, 1u);
        EXPECT_EQ(board.frames_armed, armed);

        set_power_line(false);
        EXPECT_FALSE(srv->enabled);
        EXPECT_FALSE(board.bus_open);
        EXPECT_FALSE(board.scan_running);
        set_power_line(false); // stops the stopped hardware again
        // The two Off events account for both totals, so neither the skipped start nor the restart
        // may release the bus or stop the scan.
        EXPECT_EQ(board.closes, 2u);
        EXPECT_EQ(board.scan_stops, 2u);
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    // One warm-up's worth: the panel was started once, and the frame sent afterwards adds no
    // VSYNC.
    EXPECT_EQ(board.panel.vsyncs, 10u);
}

// The rest of the system goes on when the panel never completes a transfer:
// the record is published after the bounded wait, frames are still taken.
TEST_F(FrontDisplayService, PublishesItsRecordWhenTransfersNeverComplete) {
    // Has to be set before the service starts, as it is the warm-up that must time out.
    board.stuck = true;
    const auto frame = gradient_frame(6);
    const DeviceRun run = with_front_display([&](FrontDisplaySrv* srv) {
        EXPECT_FALSE(srv->enabled);
        EXPECT_FALSE(board.bus_open) << "the bus is released again";
        EXPECT_FALSE(board.scan_running);
        front_display_draw(srv, frame.data());
        EXPECT_EQ(0, std::memcmp(srv->last_frame, frame.data(), frame.size()));
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    EXPECT_NE(run.log.find("[E][FrontDisplaySrv] \x1b[0mPanel transfers do not complete"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Front Display Service started"), std::string::npos);
    EXPECT_EQ(board.panel.frames, 0u);
}

} // namespace

// Defined outside the unnamed namespace, like the functions below, so that the service's calls
// link to it.
bool power_is_battery_ready(Power* power) {
    EXPECT_EQ(static_cast<void*>(power), &power_record);
    return board.battery_ready;
}

const FrontDisplayTransferOps* front_display_transfer_ops(void** ctx) {
    *ctx = nullptr;
    return &kOps;
}

void front_display_scan_init(void) { board.rows_on = false; }
void front_display_scan_start(void) { board.scan_running = true; }
void front_display_scan_deinit(void) {
    board.scan_running = false;
    board.scan_stops++;
}

void opal_hal_display_power_pin_init(void) {}
// Counts a cycle only when the line was low, so enabling a line that is already high does not
// count.
void opal_hal_display_power_enable(void) {
    if (!board.line_high) board.power_cycles++;
    board.line_high = true;
}
void opal_hal_display_power_disable(void) { board.line_high = false; }
bool opal_hal_display_power_pin_read(void) { return board.line_high; }
// Attaching also enables the interrupt, so set_power_line reaches the callback without a separate
// enable call.
void opal_hal_display_power_pin_attach_callback(void (*callback)(void*), void* context) {
    board.line_callback = callback;
    board.line_context = context;
    board.line_irq_enabled = true;
}
void opal_hal_display_power_pin_interrupt_enable(void) { board.line_irq_enabled = true; }
void opal_hal_display_power_pin_interrupt_disable(void) { board.line_irq_enabled = false; }
