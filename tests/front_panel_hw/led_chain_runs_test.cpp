// The LED driver chain model on long mixed streams: 144-clock messages
// (latches mostly, with reads, Preactive and configuration writes, EnOp and
// DisOp and Vsync between frames among them), back to back as the firmware
// sends a frame or with idle clocks between them, delivered whole or in
// pieces of many sizes. A message fills the whole chain, so when its LE
// span ends the chips hold exactly its words: the latched grey words, the
// registers and the command counts must follow from the messages alone.

#include "sim/models/front_panel/front_panel_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Words = std::array<uint16_t, 9>; // chip 2's three words first

// The bus lines clock by clock, packed four clocks a byte, bits 7/6 first;
// idle clocks (both lines low) fill the last byte.
struct Stream {
    std::vector<uint8_t> bytes;
    size_t clocks = 0;
    void clock(bool le, bool sdi) {
        if (clocks % 4 == 0) bytes.push_back(0);
        bytes.back() |= uint8_t((le ? 2 : 0) | (sdi ? 1 : 0)) << (2 * (3 - clocks % 4));
        clocks++;
    }
    void idle(int n) {
        for (int i = 0; i < n; i++) clock(false, false);
    }
    void message(const Words& words, int le) {
        for (int b = 0; b < 144; b++) clock(b >= 144 - le, (words[size_t(b / 16)] >> (15 - b % 16)) & 1);
    }
};

// What the chips must hold after the stream, worked out from the messages.
struct Expected {
    std::vector<std::array<uint16_t, 3>> latched =
        std::vector<std::array<uint16_t, 3>>(sim::kFrontPanelWidth * sim::kFrontPanelHeight);
    std::vector<std::array<uint16_t, 3>> shown = latched;
    std::array<std::array<std::array<uint16_t, 3>, 4>, 3> cfg{};
    std::array<uint32_t, 16> counts{};
    bool operating = false;
    uint32_t channel = 0;
    uint32_t frames = 0;
};

// Channel ch of chip j drives row (ch < 8 ? 15 - ch : ch - 8) of column
// scan line + 24 j, its words blue, green, red.
void expect_latch(Expected& e, const Words& words) {
    const uint32_t scan = e.channel / 16, ch = e.channel % 16;
    const uint32_t row = ch < 8 ? 15 - ch : ch - 8;
    for (uint32_t chip = 0; chip < 3; chip++) {
        for (uint32_t w = 0; w < 3; w++) {
            e.latched[row * sim::kFrontPanelWidth + scan + 24 * chip][w] = words[3 * (2 - chip) + w];
        }
    }
    if (++e.channel == sim::kFrontPanelChannelsPerFrame) {
        e.shown = e.latched;
        e.frames++;
        e.channel = 0;
    }
}

struct Scenario {
    const char* name;
    int max_gap; // idle clocks before a message: 0 to this many
    int frames;  // whole frames, then part of another
    uint32_t seed;
};

// Builds the stream and what it must leave behind.
void build(const Scenario& s, Stream* stream, Expected* e) {
    std::mt19937 rng(s.seed);
    const auto words = [&] {
        Words w{};
        for (auto& v : w) v = uint16_t(rng());
        return w;
    };
    const auto send = [&](const Words& w, int le) {
        stream->idle(s.max_gap > 0 ? int(rng() % uint32_t(s.max_gap + 1)) : 0);
        stream->message(w, le);
        e->counts[size_t(le)]++;
    };
    stream->idle(int(rng() % 4));
    const int channels = s.frames * sim::kFrontPanelChannelsPerFrame + 100;
    for (int n = 0; n < channels; n++) {
        if (n % sim::kFrontPanelChannelsPerFrame == 0) {
            send(words(), 3); // Vsync between frames
            // A configuration write, then EnOp (or DisOp for the last part).
            const int reg = int(rng() % 4);
            send(words(), 14);
            const Words cfg = words();
            send(cfg, 4 + 2 * reg);
            for (int chip = 0; chip < 3; chip++)
                for (int w = 0; w < 3; w++)
                    e->cfg[size_t(chip)][size_t(reg)][size_t(w)] = cfg[size_t(3 * (2 - chip) + w)];
            const bool on = n < s.frames * sim::kFrontPanelChannelsPerFrame;
            send(words(), 14);
            send(words(), on ? 12 : 13);
            e->operating = on;
        }
        if (rng() % 16 == 0) {
            static constexpr int kReads[] = {2, 5, 7, 9, 11, 15};
            send(words(), kReads[rng() % 6]);
        }
        const Words w = words();
        send(w, 1);
        expect_latch(*e, w);
    }
}

class LedChainRuns : public testing::TestWithParam<Scenario> {};

TEST_P(LedChainRuns, ChipsHoldWhatTheMessagesCarry) {
    Stream stream;
    Expected e;
    build(GetParam(), &stream, &e);
    for (size_t piece :
        {SIZE_MAX, size_t(1), size_t(3), size_t(8), size_t(13), size_t(35), size_t(36), size_t(37), size_t(4096)}) {
        sim::FrontPanelModel m;
        for (size_t at = 0; at < stream.bytes.size(); at += piece) {
            sim::front_panel_receive(m, stream.bytes.data() + at, std::min(piece, stream.bytes.size() - at));
        }
        sim::front_panel_end_transfer(m);
        const std::string where = "piece " + std::to_string(piece);
        ASSERT_TRUE(m.faults.empty()) << where << ": " << m.faults.front();
        EXPECT_EQ(m.command_counts, e.counts) << where;
        EXPECT_EQ(m.frames, e.frames) << where;
        EXPECT_EQ(m.latch_index, e.channel) << where;
        EXPECT_TRUE(m.latched == e.latched) << where;
        EXPECT_TRUE(m.shown == e.shown) << where;
        for (int chip = 0; chip < 3; chip++) {
            EXPECT_EQ(m.chips[size_t(chip)].cfg, e.cfg[size_t(chip)]) << where << " chip " << chip;
            EXPECT_EQ(m.chips[size_t(chip)].operating, e.operating) << where << " chip " << chip;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LedChainRuns,
    testing::Values(Scenario{"BackToBackAsTheFirmwareSends", 0, 2, 3}, Scenario{"ShortIdleGaps", 7, 1, 5},
        Scenario{"IdleGapsLongerThanTheChain", 300, 1, 9}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
