// LED driver chain model of the front panel (see front_panel_model.h).

#include "front_panel_model.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr int kChipBits = 48;

void fault(FrontPanelModel& m, const char* what, unsigned value) {
    char text[96];
    std::snprintf(text, sizeof text, "front panel: %s (%u)", what, value);
    m.faults.emplace_back(text);
}

// Word w (0: sent first) of chip j, from the chain: logical bits
// 16 (3 j + 2 - w) up, its first bit the most significant. 64 is a multiple
// of 16, so a word never spans two chain words.
uint16_t chip_word(const FrontPanelModel& m, int chip, int w) {
    const int at = 16 * (3 * chip + 2 - w);
    return static_cast<uint16_t>(m.chain[size_t(at / 64)] >> (at % 64));
}

// Shifts in the n (1..63) bits of `bits`, the most significant first.
void shift_in(FrontPanelModel& m, uint64_t bits, int n) {
    auto& c = m.chain;
    c[2] = ((c[2] << n) | (c[1] >> (64 - n))) & 0xFFFFu;
    c[1] = (c[1] << n) | (c[0] >> (64 - n));
    c[0] = (c[0] << n) | bits;
}

// A frame is shown once its last channel is latched; the next latch starts
// the following frame.
void latch(FrontPanelModel& m) {
    const int scan = static_cast<int>(m.latch_index / 16);
    const int ch = static_cast<int>(m.latch_index % 16);
    const int row = ch < 8 ? 15 - ch : ch - 8;
    for (int chip = 0; chip < kFrontPanelChips; chip++) {
        auto& px = m.latched[row * kFrontPanelWidth + scan + 24 * chip];
        for (int w = 0; w < 3; w++) px[w] = chip_word(m, chip, w);
    }
    if (++m.latch_index == kFrontPanelChannelsPerFrame) {
        m.shown = m.latched;
        m.frames++;
        m.latch_index = 0;
    }
}

void decode(FrontPanelModel& m, uint32_t clocks) {
    if (clocks < 16) m.command_counts[clocks]++;
    switch (clocks) {
    case 1: latch(m); break;
    case 3:
        if (m.latch_index != 0) fault(m, "Vsync in the middle of a frame", m.latch_index);
        m.latch_index = 0;
        m.vsyncs++;
        break;
    case 4: case 6: case 8: case 10: {
        if (!m.preactive) fault(m, "configuration write without Preactive", clocks);
        const int reg = (clocks - 4) / 2;
        for (int chip = 0; chip < kFrontPanelChips; chip++)
            for (int w = 0; w < 3; w++) m.chips[chip].cfg[reg][w] = chip_word(m, chip, w);
        m.preactive = false;
        break;
    }
    case 12: case 13:
        for (auto& chip : m.chips) chip.operating = (clocks == 12);
        m.preactive = false;
        break;
    case 14: m.preactive = true; break;
    case 2: case 5: case 7: case 9: case 11: case 15: break; // reads, debug and self-test: no state here
    default: fault(m, "LE high for a count the chips do not decode", clocks); break;
    }
}

// The chips decode when LE falls, before that clock's bit shifts in, so the
// chain then holds the word whose last bits LE covered.
void clock(FrontPanelModel& m, bool le, bool sdi) {
    if (!le && m.le) {
        decode(m, m.le_clocks);
        m.le_clocks = 0;
    }
    shift_in(m, sdi, 1);
    if (le) m.le_clocks++;
    m.le = le;
}

// A bus byte's four SDI bits (bits 6, 4, 2, 0), the first the most
// significant.
constexpr std::array<uint8_t, 256> kSdiBits = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; b++) t[b] = uint8_t(((b >> 3) & 8) | ((b >> 2) & 4) | ((b >> 1) & 2) | (b & 1));
    return t;
}();
constexpr uint8_t kLeBits = 0xAA;

// The 32 SDI bits of eight bus bytes loaded in host order, LE low in all
// of them, the first clock's bit the most significant: the bytes in bus
// order, then every second bit packed down.
uint64_t sdi_bits_of_eight(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    word = (word | (word >> 1)) & 0x3333333333333333ull;
    word = (word | (word >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    word = (word | (word >> 4)) & 0x00FF00FF00FF00FFull;
    word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
    return (word | (word >> 16)) & 0xFFFFFFFFull;
}

} // namespace

void front_panel_reset(FrontPanelModel& m) { m = FrontPanelModel{}; }

void front_panel_receive(FrontPanelModel& m, const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        // Eight bytes with LE low throughout: 32 clocks of shifting.
        if (!m.le && length - i >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0xAAAAAAAAAAAAAAAAull) == 0) {
                shift_in(m, sdi_bits_of_eight(word), 32);
                i += 8;
                continue;
            }
        }
        const uint8_t b = bytes[i++];
        const uint8_t le = b & kLeBits;
        if (le == (m.le ? kLeBits : 0)) {
            // LE keeps its level for the byte's four clocks.
            shift_in(m, kSdiBits[b], 4);
            if (m.le) m.le_clocks += 4;
            continue;
        }
        for (int pair = 3; pair >= 0; pair--) {
            const uint8_t bits = static_cast<uint8_t>(b >> (2 * pair));
            clock(m, bits & 2, bits & 1);
        }
    }
}

void front_panel_end_transfer(FrontPanelModel& m) {
    // The bus lines idle low after a transfer: a command whose LE span ends
    // the stream is decoded as LE falls.
    if (m.le) {
        decode(m, m.le_clocks);
        m.le = false;
        m.le_clocks = 0;
    }
}

std::vector<uint8_t> front_panel_picture(const FrontPanelModel& m, bool latched) {
    const auto& src = latched ? m.latched : m.shown;
    std::vector<uint8_t> out(src.size() * 3);
    for (size_t i = 0; i < src.size(); i++) {
        for (int c = 0; c < 3; c++) out[3 * i + c] = static_cast<uint8_t>((src[i][2 - c] * 255u + 32767) / 65535);
    }
    return out;
}

} // namespace sim
