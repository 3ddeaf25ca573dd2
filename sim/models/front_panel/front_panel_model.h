// Model of the front panel: three cascaded LED driver chips (48 current
// outputs, 24 scan lines each) behind a 72 x 16 RGB LED matrix.
//
// Method: the model takes the two-line bus stream as sent, each byte four
// DCLK clocks of (LE, SDI) pairs, bits 7/6 first. SDI shifts through the
// 144-bit chain (chip 0 nearest the MCU, chip 2 farthest); when LE falls after
// k clocks high the chips decode command k. DataLatch stores each chip's three
// 16-bit words (blue, green, red) as the grey-scale words of its next output
// channel (16 per scan line, 24 scan lines); the frame is shown when its last
// channel is latched, and Vsync marks a frame boundary. Clocks in which LE
// does not fall only shift, so a run of bytes with LE low, ending in a byte
// where LE rises, goes in as whole words of bits (36 of them, a data word for
// the whole chain, replace the chain at once); a byte in which LE falls at
// its first clock decodes, then shifts; only a byte in which LE falls after
// its first clock goes clock by clock. The chips' wiring: channel ch of chip
// j drives row (ch < 8 ? 15 - ch : ch - 8) of column scan_line + 24 j.
//
// Configuration registers are kept per chip and chain position (blue, green,
// red). Stricter than the chips: a configuration write not preceded by
// Preactive, an LE count the chips do not decode, or a Vsync in the middle of
// a frame is recorded in `faults`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kFrontPanelWidth = 72;
constexpr int kFrontPanelHeight = 16;
constexpr int kFrontPanelChips = 3;
constexpr int kFrontPanelChannelsPerFrame = 16 * 24;

struct FrontPanelChip {
    std::array<std::array<uint16_t, 3>, 4> cfg{}; // Cfg1..Cfg4, words for blue, green, red
    bool operating = false;                       // EnOp seen (DisOp clears)
};

struct FrontPanelModel {
    std::array<FrontPanelChip, kFrontPanelChips> chips{};
    // Shift chain, 144 bits in three words: bit i (bit i % 64 of word i / 64)
    // is the bit that arrived i clocks ago, so bit 143 is the first bit of
    // chip 2 and chip j's words lie on 16-bit boundaries.
    std::array<uint64_t, 3> chain{};
    uint32_t le_clocks = 0; // clocks LE has been high
    bool le = false;
    bool preactive = false;
    uint32_t latch_index = 0; // channels latched of the frame being loaded
    // Grey words as latched and as shown: [pixel][blue, green, red].
    std::vector<std::array<uint16_t, 3>> latched =
        std::vector<std::array<uint16_t, 3>>(kFrontPanelWidth * kFrontPanelHeight);
    std::vector<std::array<uint16_t, 3>> shown = latched;
    std::array<uint32_t, 16> command_counts{};
    uint32_t vsyncs = 0;
    uint32_t frames = 0; // complete frames shown
    std::vector<std::string> faults;
};

void front_panel_reset(FrontPanelModel& m);
// Bytes in bus order; may split anywhere, state carries over.
void front_panel_receive(FrontPanelModel& m, const uint8_t* bytes, size_t length);
// End of a transfer: LE must be low again.
void front_panel_end_transfer(FrontPanelModel& m);
// 72 x 16 RGB picture (8 bits a channel, R G B order) from the shown grey
// words: light is proportional to the grey word, 65535 being full.
std::vector<uint8_t> front_panel_picture(const FrontPanelModel& m, bool latched = false);

} // namespace sim
