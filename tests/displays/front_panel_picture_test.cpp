// Front panel: frames encoded for the LED driver chain are decoded by the
// panel model into the grey words each LED receives; these are compared with
// gamma and brightness computed here in double precision.

#include "applications/services/front_display/front_display_encode.h"
#include "sim/models/front_panel/front_panel_model.h"
#include "tests/displays/front_panel_expect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace {

using display_test::expected_grey;

// Holds the lookup tables and output stream for one brightness. The gamma table is built in the
// constructor, so another brightness needs another Encoder, while encode can be called repeatedly
// and overwrites the stream. The members use explicit vector constructors because a braced size
// would create a single element.
struct Encoder {
    std::vector<uint16_t> index = std::vector<uint16_t>(kFrontDisplayPixels);
    std::vector<uint16_t> gamma = std::vector<uint16_t>(256);
    std::vector<uint8_t> stream = std::vector<uint8_t>(kFrontDisplayStreamBytes);
    explicit Encoder(uint8_t brightness) {
        front_display_index_lut_generate(index.data());
        front_display_gamma_lut_generate(gamma.data(), brightness);
    }
    void encode(const std::vector<uint8_t>& frame) {
        led_driver_encode_buffer(stream.data(), frame.data(), index.data(), gamma.data());
    }
};

// Delivers the bytes as one complete transfer. Tests that need a frame cut into parts call
// front_panel_receive directly and leave out the end.
void send(sim::FrontPanelModel& panel, const std::vector<uint8_t>& bytes) {
    sim::front_panel_receive(panel, bytes.data(), bytes.size());
    sim::front_panel_end_transfer(panel);
}

const std::vector<uint8_t> kVsync = [] {
    std::vector<uint8_t> w(4);
    led_driver_encode_cmd_16(w.data(), LedDriverCmdVsync, 0);
    return w;
}();

TEST(FrontDisplayBrightness, LightLevelAndOverride) {
    const uint8_t by_level[] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
    for (uint8_t level = 0; level <= 10; level++)
        EXPECT_EQ(front_display_light_sensor_level_to_brightness(level), by_level[level]) << int(level);
    // Levels past the end of the table hold at its last entry.
    EXPECT_EQ(front_display_light_sensor_level_to_brightness(11), 100);
    EXPECT_EQ(front_display_light_sensor_level_to_brightness(255), 100);
    struct Case {
        uint32_t override_value;
        uint8_t level;
        uint32_t brightness;
    };
    // 255 hands the choice to the light level, and other values win over it. The last case shows
    // that 0 is a real setting and does not mean unset.
    for (const Case& c : {Case{255, 0, 25}, Case{255, 10, 100}, Case{40, 10, 40}, Case{0, 5, 0}}) {
        EXPECT_EQ(front_display_get_brightness(c.override_value, c.level), c.brightness);
    }
    struct Stored {
        int value;
        bool valid;
    };
    // 355 is 256 + 99, so it would pass as 99 if it were cut to eight bits before the check.
    for (const Stored& s : {Stored{0, true}, Stored{100, true}, Stored{255, true}, Stored{101, false},
             Stored{-3, false}, Stored{355, false}}) {
        EXPECT_EQ(front_display_brightness_is_valid(s.value), s.valid) << s.value;
    }
}

TEST(FrontDisplayGamma, MatchesTheCurveAtEveryBrightness) {
    std::vector<uint16_t> lut(256);
    front_display_gamma_lut_generate(lut.data(), 100);
    struct Point {
        int i;
        uint16_t word;
    };
    // For value 128 at full brightness, 65535 * (128 / 255) ^ (1 / 0.35) is about 9146.2, which is
    // stored as 9146. The darkest values fall below one and become 0.
    for (const Point& p : {Point{255, 65535}, Point{128, 9146}, Point{64, 1262}, Point{16, 24}, Point{1, 0}})
        EXPECT_EQ(lut[p.i], p.word) << p.i;
    // 180 lies above the percent range and must give the same table as 100, since expected_grey
    // caps the brightness there.
    for (int b : {0, 25, 52, 100, 180}) {
        front_display_gamma_lut_generate(lut.data(), static_cast<uint8_t>(b));
        for (int i = 0; i < 256; i++)
            ASSERT_NEAR(lut[i], expected_grey(i, b), 1) << "brightness " << b << " value " << i;
    }
}

TEST(FrontDisplayIndex, SlotsVisitEveryPixelOnceFarthestChipFirst) {
    std::vector<uint16_t> index(kFrontDisplayPixels);
    front_display_index_lut_generate(index.data());
    struct Slot {
        int t, x, y;
    };
    // Neighbouring slots go to different chips, 24 columns apart: slots 0, 1 and 2 are x = 48, 24
    // and 0 of row 15, so slot 0 holds 48 + 72 * 15 = 1128. After 48 slots the next column of each
    // chip begins, and 24 columns of 48 slots make 1152.
    for (const Slot& s :
        {Slot{0, 48, 15}, Slot{1, 24, 15}, Slot{2, 0, 15}, Slot{24, 48, 0}, Slot{48, 49, 15}, Slot{1151, 23, 7}}) {
        EXPECT_EQ(index[s.t], s.x + 72 * s.y) << "slot " << s.t;
    }
    // As many distinct values as pixels means that no two slots share a pixel.
    EXPECT_EQ(std::set<uint16_t>(index.begin(), index.end()).size(), kFrontDisplayPixels);
}

TEST(FrontDisplayEncode, BlackFrameCarriesOnlyTheLatches) {
    Encoder enc(100);
    enc.encode(std::vector<uint8_t>(kFrontDisplayFrameBytes, 0));
    std::vector<uint8_t> empty(kFrontDisplayStreamBytes);
    led_driver_encode_empty_buffer(empty.data());
    for (size_t i = 0; i < kFrontDisplayStreamBytes; i++) {
        // One channel takes 3 chips * 3 colours * 16 clocks = 144 clocks, or 36 bytes at four
        // clocks a byte. The 0x02 in the last byte raises LE on the final clock only, which
        // latches the channel.
        ASSERT_EQ(enc.stream[i], (i % 36 == 35) ? 0x02 : 0x00) << "byte " << i;
        ASSERT_EQ(empty[i], enc.stream[i]) << "byte " << i;
    }
}

TEST(FrontDisplayEncode, WordCarriesDataAndCommand) {
    struct Case {
        uint8_t n;
        uint16_t data;
    };
    for (const Case& c :
        {Case{0, 0xA5C3}, Case{1, 0xFFFF}, Case{3, 0x0001}, Case{12, 0x8000}, Case{14, 0}, Case{15, 0x1234}}) {
        std::vector<uint8_t> bytes(4);
        led_driver_encode_cmd_16(bytes.data(), c.n, c.data);
        // Independent read of the line levels: clock k is bit pair 3 - k % 4 of byte k / 4.
        uint16_t data = 0;
        // Starting at 16 makes the case without LE clocks fit the same formula, 16 - 0.
        int le_clocks = 0, le_first = 16;
        for (int k = 0; k < 16; k++) {
            // Clock 5, for example, is in byte 1 at shift 4. Data arrives highest bit first.
            const int bits = bytes[k / 4] >> (2 * (3 - k % 4));
            data = static_cast<uint16_t>((data << 1) | (bits & 1));
            if (bits & 2) {
                le_clocks++;
                le_first = std::min(le_first, k);
            }
        }
        EXPECT_EQ(data, c.data) << int(c.n);
        EXPECT_EQ(le_clocks, c.n);
        // Together with the count this pins LE to one unbroken run at the end: for n = 3, clocks
        // 13, 14 and 15.
        EXPECT_EQ(le_first, 16 - c.n) << "LE on the last clocks";
    }
}

// The end-to-end check: every LED of the decoded picture holds the gamma
// word of its own channel value, at the brightness the frame was encoded with.
TEST(FrontPanelPicture, FrameDecodesToGammaAndBrightnessOfEachPixel) {
    // Different values for the three colours and for neighbouring pixels expose swapped channels
    // or misplaced slots that a uniform frame would hide.
    const std::vector<uint8_t> frame = display_test::distinct_frame();
    for (uint8_t brightness : {100, 25, 61}) {
        Encoder enc(brightness);
        enc.encode(frame);
        // A new panel for each brightness keeps the frame, latch and fault checks free of the
        // previous round.
        sim::FrontPanelModel panel;
        send(panel, enc.stream);
        EXPECT_EQ(panel.frames, 1u);
        ASSERT_TRUE(panel.faults.empty()) << panel.faults.front();
        // 1152 pixels spread over 3 chips leave 384 latches, 24 scan lines of 16 channels each.
        EXPECT_EQ(panel.command_counts[LedDriverCmdDataLatch], 384u);
        for (int p = 0; p < 72 * 16; p++) {
            for (int c = 0; c < 3; c++) {
                ASSERT_NEAR(panel.shown[p][c], expected_grey(frame[3 * p + c], brightness), 1)
                    << "pixel (" << p % 72 << ", " << p / 72 << ") channel " << c << " brightness " << int(brightness);
            }
        }
    }
}

TEST(FrontPanelPicture, FrameShowsWhenItsLastChannelIsLatched) {
    Encoder enc(100);
    std::vector<uint8_t> white(kFrontDisplayFrameBytes, 0xFF);
    enc.encode(white);
    sim::FrontPanelModel panel;
    // Holds back the last 36 bytes, which are the final channel with its latch. Until they arrive
    // nothing may show, although every other channel has been received.
    sim::front_panel_receive(panel, enc.stream.data(), enc.stream.size() - 36);
    for (uint8_t v : sim::front_panel_picture(panel)) ASSERT_EQ(v, 0);
    sim::front_panel_receive(panel, enc.stream.data() + enc.stream.size() - 36, 36);
    sim::front_panel_end_transfer(panel);
    for (uint8_t v : sim::front_panel_picture(panel)) ASSERT_EQ(v, 255);
    EXPECT_TRUE(panel.faults.empty());
}

TEST(FrontPanelRegisters, InitialisationSequenceReachesEveryChip) {
    sim::FrontPanelModel panel;
    std::vector<uint8_t> msg(kLedDriverRegMessageBytes);
    // Each register write goes out as a transfer of its own and carries its own Preactive, hence
    // the count of 5 below.
    for (const LedDriverRegWrite& w : led_driver_init_sequence) {
        led_driver_encode_reg_message(msg.data(), w.command, w.val0, w.val1, w.val2);
        send(panel, msg);
    }
    ASSERT_TRUE(panel.faults.empty()) << panel.faults.front();
    EXPECT_EQ(panel.command_counts[LedDriverCmdPreactive], 5u);
    // Indexed by register, then by colour with blue first. The blanking values are the upper bits
    // of the second row, for example 0x5FFF >> 10 = 23.
    const std::array<std::array<uint16_t, 3>, 4> cfg = {{
        {0x1730, 0x1730, 0x1730},
        {0x5FFF, 0x73FF, 0x7FFF}, // blue position gets val2: blanking 23, 28, 31
        {0x41F7, 0x41F7, 0x41F7},
        {0x4001, 0x4001, 0x4001},
    }};
    for (int chip = 0; chip < 3; chip++) {
        EXPECT_EQ(panel.chips[chip].cfg, cfg) << "chip " << chip;
        EXPECT_TRUE(panel.chips[chip].operating) << "chip " << chip;
        // The field holds the number of lines less one: 0x1730 >> 8 is 0x17, or 23.
        EXPECT_EQ(panel.chips[chip].cfg[0][0] >> 8 & 0x1F, 23) << "24 scan lines";
    }
}

TEST(FrontPanelRegisters, MessageLayoutHasLeOnlyWherePreactiveAndTheCommandSit) {
    std::vector<uint8_t> msg(kLedDriverRegMessageBytes);
    led_driver_encode_reg_message(msg.data(), LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF);
    std::vector<int> le;
    // The message is 160 clocks long: one 16-clock word for Preactive, then 144 clocks for the
    // three colour values of three chips.
    for (int k = 0; k < 160; k++)
        if (msg[k / 4] >> (2 * (3 - k % 4)) & 2) le.push_back(k);
    std::vector<int> want;
    for (int k = 2; k < 16; k++) want.push_back(k);    // Preactive: last 14 clocks of word 0
    for (int k = 154; k < 160; k++) want.push_back(k); // WriteCfg2: last 6 clocks of the message
    EXPECT_EQ(le, want);
}

TEST(FrontPanelModel, ReportsWhatTheChipsWouldNotAccept) {
    sim::FrontPanelModel panel;
    std::vector<uint8_t> w(4);
    // A configuration write sent as a single word, with no Preactive before it, which the model
    // has to report.
    led_driver_encode_cmd_16(w.data(), LedDriverCmdWriteCfg1, 0x1730);
    send(panel, w);
    ASSERT_EQ(panel.faults.size(), 1u);
    EXPECT_NE(panel.faults[0].find("without Preactive"), std::string::npos);
    Encoder enc(100);
    enc.encode(std::vector<uint8_t>(kFrontDisplayFrameBytes, 0));
    // 360 bytes are 10 of the 384 channels, so the frame is still open when the VSYNC arrives.
    sim::front_panel_receive(panel, enc.stream.data(), 360); // ten channels
    send(panel, kVsync);
    // The last entry is checked because the fault from the first half of the test is still in the
    // list.
    EXPECT_NE(panel.faults.back().find("Vsync in the middle of a frame"), std::string::npos);
}

} // namespace
