// The LED driver chain model on streams where LE rises and falls at every
// clock position of a bus byte and of an eight-byte run, delivered whole or
// in pieces of any size: the chips must decode the same commands and hold
// the same words either way.

#include "sim/models/front_panel/front_panel_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The bus lines clock by clock; packed four clocks a byte, bits 7/6 first,
// the idle clocks that fill the last byte with both lines low.
struct Lines {
    std::vector<std::pair<bool, bool>> clocks; // (LE, SDI)
    void idle(int n) {
        for (int i = 0; i < n; i++) clocks.emplace_back(false, false);
    }
    // 144 bits, chip 2's first word first, LE high on the last `le` clocks.
    void message(const std::array<uint16_t, 9>& words, int le) {
        for (int b = 0; b < 144; b++) {
            const bool sdi = (words[size_t(b / 16)] >> (15 - b % 16)) & 1;
            clocks.emplace_back(b >= 144 - le, sdi);
        }
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((clocks.size() + 3) / 4, 0);
        for (size_t k = 0; k < clocks.size(); k++) {
            const int shift = 2 * (3 - int(k % 4));
            out[k / 4] |= uint8_t((clocks[k].first ? 2 : 0) | (clocks[k].second ? 1 : 0)) << shift;
        }
        return out;
    }
};

std::array<uint16_t, 9> random_words(std::mt19937& rng) {
    std::array<uint16_t, 9> w{};
    for (auto& v : w) v = uint16_t(rng());
    return w;
}

void feed(sim::FrontPanelModel& m, const std::vector<uint8_t>& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece)
        sim::front_panel_receive(m, bytes.data() + at, std::min(piece, bytes.size() - at));
    sim::front_panel_end_transfer(m);
}

// Whole, a byte at a time, and pieces that cut eight-byte runs anywhere.
constexpr size_t kPieces[] = {SIZE_MAX, 1, 3, 8, 13};

TEST(LedChainStream, ConfigurationWordsArriveWhereverLeFalls) {
    std::mt19937 rng(7);
    for (int phase = 0; phase < 32; phase++) {
        Lines lines;
        lines.idle(phase);
        // Expected: chip j's register takes words 3 (2 - j) .. +2 of the
        // message (chip 2 farthest, so its words go first).
        std::array<std::array<std::array<uint16_t, 3>, 4>, 3> want{};
        for (int reg = 0; reg < 4; reg++) {
            lines.message(random_words(rng), 14); // Preactive
            lines.idle(int(rng() % 9));
            const std::array<uint16_t, 9> words = random_words(rng);
            lines.message(words, 4 + 2 * reg);
            lines.idle(int(rng() % 9));
            for (int chip = 0; chip < 3; chip++)
                for (int w = 0; w < 3; w++)
                    want[size_t(chip)][size_t(reg)][size_t(w)] = words[size_t(3 * (2 - chip) + w)];
        }
        const std::vector<uint8_t> bytes = lines.bytes();
        for (size_t piece : kPieces) {
            sim::FrontPanelModel m;
            feed(m, bytes, piece);
            const std::string where = "phase " + std::to_string(phase) + " piece " + std::to_string(piece);
            ASSERT_TRUE(m.faults.empty()) << where << ": " << m.faults.front();
            EXPECT_EQ(m.command_counts[14], 4u) << where;
            for (int reg = 0; reg < 4; reg++) EXPECT_EQ(m.command_counts[size_t(4 + 2 * reg)], 1u) << where;
            for (int chip = 0; chip < 3; chip++)
                EXPECT_EQ(m.chips[size_t(chip)].cfg, want[size_t(chip)]) << where << " chip " << chip;
        }
    }
}

TEST(LedChainStream, FramesDecodeAlikeHoweverTheStreamIsCut) {
    std::mt19937 rng(11);
    Lines lines;
    lines.idle(16);
    lines.message(random_words(rng), 3); // Vsync
    for (int frame = 0; frame < 2; frame++) {
        for (int ch = 0; ch < sim::kFrontPanelChannelsPerFrame; ch++) {
            lines.idle(int(rng() % 5));
            lines.message(random_words(rng), 1);
        }
    }
    const std::vector<uint8_t> bytes = lines.bytes();
    sim::FrontPanelModel whole;
    feed(whole, bytes, SIZE_MAX);
    ASSERT_TRUE(whole.faults.empty()) << whole.faults.front();
    EXPECT_EQ(whole.frames, 2u);
    EXPECT_EQ(whole.command_counts[1], 2u * sim::kFrontPanelChannelsPerFrame);
    EXPECT_EQ(whole.vsyncs, 1u);
    for (size_t piece : kPieces) {
        sim::FrontPanelModel m;
        feed(m, bytes, piece);
        EXPECT_EQ(m.shown, whole.shown) << "piece " << piece;
        EXPECT_EQ(m.latched, whole.latched) << "piece " << piece;
        EXPECT_EQ(m.command_counts, whole.command_counts) << "piece " << piece;
        EXPECT_EQ(m.frames, whole.frames) << "piece " << piece;
    }
}

TEST(LedChainStream, LongLeSpansAreCountedAcrossBytes) {
    struct Case {
        int phase;
        int le;
    };
    for (const Case& c : {Case{0, 16}, Case{1, 20}, Case{3, 33}, Case{2, 15}}) {
        for (size_t piece : kPieces) {
            Lines lines;
            lines.idle(c.phase);
            lines.message({}, c.le);
            sim::FrontPanelModel m;
            feed(m, lines.bytes(), piece);
            const std::string where = "LE " + std::to_string(c.le) + " piece " + std::to_string(piece);
            if (c.le < 16) {
                EXPECT_TRUE(m.faults.empty()) << where;
                EXPECT_EQ(m.command_counts[size_t(c.le)], 1u) << where;
            } else {
                ASSERT_EQ(m.faults.size(), 1u) << where;
                EXPECT_NE(m.faults[0].find("(" + std::to_string(c.le) + ")"), std::string::npos)
                    << where << ": " << m.faults[0];
            }
        }
    }
}

} // namespace
