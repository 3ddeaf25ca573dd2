// LED driver chain model of the front panel (see front_panel_model.h).

#include "front_panel_model.h"

#include <cstdio>

namespace sim {
namespace {

constexpr int kChipBits = 48;

void fault(FrontPanelModel& m, const char* what, unsigned value) {
    char text[96];
    std::snprintf(text, sizeof text, "front panel: %s (%u)", what, value);
    m.faults.emplace_back(text);
}

// Word w (0: sent first) of chip j, from the chain.
uint16_t chip_word(const FrontPanelModel& m, int chip, int w) {
    // chain[0] is the bit that arrived last; chip 0 holds chain[0..47], its
    // earliest bit at index 47.
    uint16_t v = 0;
    const int first = chip * kChipBits + kChipBits - 1 - w * 16;
    const size_t size = m.chain.size();
    // Logical bits first, first - 1, ... first - 15 (first >= 15): one
    // division, then steps back around the ring.
    size_t at = (m.chain_head + size_t(first)) % size;
    for (int b = 0; b < 16; b++) {
        v = static_cast<uint16_t>((v << 1) | m.chain[at]);
        at = at == 0 ? size - 1 : at - 1;
    }
    return v;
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
    // Four clocks a bus byte: a step back without a division.
    m.chain_head = m.chain_head == 0 ? static_cast<uint32_t>(m.chain.size() - 1) : m.chain_head - 1;
    m.chain[m.chain_head] = sdi;
    if (le) m.le_clocks++;
    m.le = le;
}

} // namespace

void front_panel_reset(FrontPanelModel& m) { m = FrontPanelModel{}; }

void front_panel_receive(FrontPanelModel& m, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        for (int pair = 3; pair >= 0; pair--) {
            const uint8_t bits = static_cast<uint8_t>(bytes[i] >> (2 * pair));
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
