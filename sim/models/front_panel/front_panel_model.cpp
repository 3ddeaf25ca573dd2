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
    // Unrolled, each word's place in the chain is a constant.
#pragma GCC unroll 3
    for (int chip = 0; chip < kFrontPanelChips; chip++) {
        auto& px = m.latched[row * kFrontPanelWidth + scan + 24 * chip];
#pragma GCC unroll 3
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
    case 4:
    case 6:
    case 8:
    case 10: {
        if (!m.preactive) fault(m, "configuration write without Preactive", clocks);
        const int reg = (clocks - 4) / 2;
        for (int chip = 0; chip < kFrontPanelChips; chip++)
            for (int w = 0; w < 3; w++) m.chips[chip].cfg[reg][w] = chip_word(m, chip, w);
        m.preactive = false;
        break;
    }
    case 12:
    case 13:
        for (auto& chip : m.chips) chip.operating = (clocks == 12);
        m.preactive = false;
        break;
    case 14: m.preactive = true; break;
    case 2:
    case 5:
    case 7:
    case 9:
    case 11:
    case 15: break; // reads, debug and self-test: no state here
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

// The byte's four clocks one by one, bits 7/6 first.
void clock_byte(FrontPanelModel& m, uint8_t b) {
    for (int pair = 3; pair >= 0; pair--) {
        const uint8_t bits = static_cast<uint8_t>(b >> (2 * pair));
        clock(m, bits & 2, bits & 1);
    }
}

// A bus byte's four SDI bits (bits 6, 4, 2, 0), the first the most
// significant; shifted down by one, its four LE bits.
constexpr std::array<uint8_t, 256> kSdiBits = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; b++) t[b] = uint8_t(((b >> 3) & 8) | ((b >> 2) & 4) | ((b >> 1) & 2) | (b & 1));
    return t;
}();
constexpr uint8_t kLeBits = 0xAA;
constexpr uint64_t kLeBitsOfEight = 0xAAAAAAAAAAAAAAAAull;

uint8_t le_of(uint8_t b) { return kSdiBits[b >> 1]; }

// LE low on the byte's first clocks and high from some clock to its end
// (0001, 0011, 0111 or 1111): it rises once and the chips decode nothing.
bool le_rises_to_end(uint8_t le) { return le != 0 && (le & (le + 1)) == 0; }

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

// A whole chain's worth of bus bytes (144 clocks).
constexpr size_t kChainBytes = 36;

// The chain after 36 bytes with LE low (but for its rise in the last byte)
// holds just their bits: the earlier ones have all shifted out.
void load_chain(FrontPanelModel& m, const uint8_t* bytes) {
    uint64_t s[4];
    for (int k = 0; k < 4; k++) {
        std::memcpy(&s[k], bytes + 8 * k, sizeof s[k]);
        s[k] = sdi_bits_of_eight(s[k]);
    }
    const uint64_t t = uint64_t(kSdiBits[bytes[32]]) << 12 | uint64_t(kSdiBits[bytes[33]]) << 8 |
                       uint64_t(kSdiBits[bytes[34]]) << 4 | kSdiBits[bytes[35]];
    m.chain[2] = s[0] >> 16;
    m.chain[1] = s[0] << 48 | s[1] << 16 | s[2] >> 16;
    m.chain[0] = s[2] << 48 | s[3] << 16 | t;
}

// True when LE is low in the 36 bytes at `bytes` but for the last one, in
// which it may rise to the byte's end.
bool low_for_a_chain(const uint8_t* bytes) {
    uint64_t le = 0;
    for (int k = 0; k < 4; k++) {
        uint64_t word;
        std::memcpy(&word, bytes + 8 * k, sizeof word);
        le |= word;
    }
    if ((le & kLeBitsOfEight) != 0 || ((bytes[32] | bytes[33] | bytes[34]) & kLeBits) != 0) return false;
    const uint8_t last = le_of(bytes[35]);
    return last == 0 || le_rises_to_end(last);
}

// The byte in which LE rises: LE is high for its last clocks, as many as
// the width of its LE bits (0001, 0011, 0111 or 1111).
void le_rises(FrontPanelModel& m, uint8_t b) {
    m.le = true;
    m.le_clocks = uint32_t(std::bit_width(le_of(b)));
}

// With LE low: shifts in the bytes from `i` on while LE stays low, and a
// last byte in which LE rises and stays high, all as whole words of clocks
// (nothing is decoded while LE is low or rising). Returns where it stopped.
size_t shift_low_run(FrontPanelModel& m, const uint8_t* bytes, size_t i, size_t length) {
    // A data word for the whole chain, as every grey-scale latch sends.
    while (length - i >= kChainBytes && low_for_a_chain(bytes + i)) {
        load_chain(m, bytes + i);
        i += kChainBytes;
        if (le_of(bytes[i - 1]) != 0) {
            le_rises(m, bytes[i - 1]);
            return i;
        }
    }
    while (length - i >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word & kLeBitsOfEight) break;
        shift_in(m, sdi_bits_of_eight(word), 32);
        i += 8;
    }
    // At most seven bytes with LE low are left before one with LE high (or
    // the end), and one more in which it rises: at most 32 bits.
    uint64_t bits = 0;
    int n = 0;
    while (i < length && (bytes[i] & kLeBits) == 0) {
        bits = (bits << 4) | kSdiBits[bytes[i++]];
        n += 4;
    }
    if (i < length && le_rises_to_end(le_of(bytes[i]))) {
        bits = (bits << 4) | kSdiBits[bytes[i]];
        n += 4;
        le_rises(m, bytes[i++]);
    }
    if (n > 0) shift_in(m, bits, n);
    return i;
}

// The 8-bit level of each grey word, light proportional to the word and
// rounded to the nearest level (a table: pictures are made often).
constexpr std::array<uint8_t, 65536> kLevelOfGrey = [] {
    std::array<uint8_t, 65536> t{};
    for (uint32_t v = 0; v < t.size(); v++) t[v] = static_cast<uint8_t>((v * 255u + 32767) / 65535);
    return t;
}();

} // namespace

void front_panel_reset(FrontPanelModel& m) { m = FrontPanelModel{}; }

// Bytes go by in whole runs where LE allows: LE low (shifting only), LE
// rising to the byte's end, LE high for a whole byte, and LE falling at a
// byte's first clock (a decode, then shifting). Any other byte, with LE
// changing inside it, goes clock by clock.
void front_panel_receive(FrontPanelModel& m, const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        const uint8_t b = bytes[i];
        const uint8_t le = le_of(b);
        if (m.le) {
            if (le == 0xF) {
                shift_in(m, kSdiBits[b], 4);
                m.le_clocks += 4;
                i++;
                continue;
            }
            if (le != 0) {
                clock_byte(m, b);
                i++;
                continue;
            }
            // LE falls as the byte begins.
            decode(m, m.le_clocks);
            m.le_clocks = 0;
            m.le = false;
        }
        const size_t next = shift_low_run(m, bytes, i, length);
        if (next != i) {
            i = next;
            continue;
        }
        // LE rises and falls again inside the byte.
        clock_byte(m, b);
        i++;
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
    std::vector<uint8_t> out(src.size() * 3, 0);
    uint8_t* rgb = out.data();
    for (const std::array<uint16_t, 3>& px : src) {
        *rgb++ = kLevelOfGrey[px[2]];
        *rgb++ = kLevelOfGrey[px[1]];
        *rgb++ = kLevelOfGrey[px[0]];
    }
    return out;
}

} // namespace sim
