// SSD1320 back panel model (see back_panel_model.h).

#include "back_panel_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Parameter bytes after each command byte; -1: not a command of this
// controller.
int parameter_count(uint8_t cmd) {
    switch (cmd) {
    case 0x20:
    case 0x25:
    case 0x81:
    case 0xA2:
    case 0xA8:
    case 0xAD:
    case 0xBC:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB:
    case 0xFD: return 1;
    case 0x21:
    case 0x22: return 2;
    case 0xD8: return 3;
    case 0xBE: return 15;
    case 0xA0:
    case 0xA1:
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7:
    case 0xAE:
    case 0xAF:
    case 0xBF:
    case 0xC0:
    case 0xC8: return 0;
    default: return -1;
    }
}

void fault(BackPanelModel& m, const char* what, unsigned value) {
    char text[96];
    std::snprintf(text, sizeof text, "back panel: %s (0x%02X)", what, value);
    m.faults.emplace_back(text);
}

void linear_grey(BackPanelModel& m) {
    for (int i = 0; i < 15; i++) m.grey_table[i] = static_cast<uint8_t>((i + 1) * 0x3F / 15);
}

void apply(BackPanelModel& m, const std::vector<uint8_t>& c) {
    m.commands++;
    switch (c[0]) {
    case 0x20:
        m.memory_mode = c[1];
        if (c[1] != 0) fault(m, "memory mode other than horizontal", c[1]);
        break;
    case 0x21:
        if (c[1] > c[2] || c[2] >= kBackPanelRamColumns) fault(m, "column window outside the RAM", c[2]);
        m.col_start = c[1];
        m.col_end = c[2];
        m.col = c[1];
        m.window_set = true;
        break;
    case 0x22:
        if (c[1] > c[2] || c[2] >= kBackPanelRamRows) fault(m, "row window outside the RAM", c[2]);
        m.row_start = c[1];
        m.row_end = c[2];
        m.row = c[1];
        m.window_set = true;
        break;
    case 0x81: m.contrast = c[1]; break;
    // A4 shows the RAM and A6 is the plain (not inverted) picture; A5 lights
    // every pixel and A7 inverts.
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7: m.mode = c[0]; break;
    case 0xAE: m.display_on = false; break;
    case 0xAF: m.display_on = true; break;
    case 0xBE:
        for (int i = 0; i < 15; i++) m.grey_table[i] = c[1 + i];
        break;
    case 0xBF: linear_grey(m); break;
    default: break; // timing and wiring settings: kept in the command list only
    }
}

// Display data runs along the window's rows: a row's bytes go into the RAM
// at once. Stops after the byte that completes the picture area.
size_t store_data(BackPanelModel& m, const uint8_t* bytes, size_t length) {
    if (!m.window_set) {
        fault(m, "display data before an address window", bytes[0]);
        m.window_set = true; // report once per run of data
    }
    size_t taken = 0;
    while (taken < length) {
        // A window whose end lies before its start wraps after every byte.
        const size_t row_left = m.col <= m.col_end ? size_t(m.col_end - m.col) + 1 : 1;
        const size_t n = std::min(row_left, length - taken);
        if (m.row < kBackPanelRamRows && m.col < kBackPanelRamColumns) {
            const size_t fits = std::min(n, size_t(kBackPanelRamColumns - m.col));
            std::memcpy(&m.ram[m.row * kBackPanelRamColumns + m.col], bytes + taken, fits);
        }
        m.data_bytes += n;
        taken += n;
        if (n < row_left) {
            m.col = static_cast<uint8_t>(m.col + n);
            break;
        }
        m.col = m.col_start;
        const bool frame_end = m.row == kBackPanelHeight - 1 && m.row_start == 0 && m.col_start == 0;
        m.row = (m.row < m.row_end) ? static_cast<uint8_t>(m.row + 1) : m.row_start;
        if (frame_end) {
            m.frame_writes++;
            break;
        }
    }
    return taken;
}

} // namespace

void back_panel_reset(BackPanelModel& m) {
    const uint32_t period = m.fr_period_us;
    m = BackPanelModel{};
    m.fr_period_us = period;
    linear_grey(m);
}

void back_panel_receive(BackPanelModel& m, bool dc_data, const uint8_t* bytes, size_t length) {
    for (size_t taken = 0; taken < length;) taken += back_panel_take(m, dc_data, bytes + taken, length - taken);
}

size_t back_panel_take(BackPanelModel& m, bool dc_data, const uint8_t* bytes, size_t length) {
    if (length == 0) return 0;
    if (dc_data) {
        if (!m.pending.empty()) {
            fault(m, "display data while a command waits for parameters", m.pending[0]);
            m.pending.clear();
        }
        return store_data(m, bytes, length);
    }
    for (size_t i = 0; i < length; i++) {
        if (m.pending.empty()) {
            const int need = parameter_count(bytes[i]);
            if (need < 0) {
                fault(m, "unknown command", bytes[i]);
                continue;
            }
            m.pending_need = static_cast<size_t>(need);
        }
        m.pending.push_back(bytes[i]);
        if (m.pending.size() == m.pending_need + 1) {
            apply(m, m.pending);
            m.pending.clear();
            return i + 1;
        }
    }
    return length;
}

std::vector<uint8_t> back_panel_nibbles(const BackPanelModel& m) {
    std::vector<uint8_t> out(kBackPanelWidth * kBackPanelHeight);
    // Two pixels a RAM byte, the low nibble first.
    for (int y = 0; y < kBackPanelHeight; y++) {
        const uint8_t* row = &m.ram[y * kBackPanelRamColumns];
        uint8_t* px = &out[y * kBackPanelWidth];
        for (int x = 0; x < kBackPanelWidth; x += 2) {
            const uint8_t b = row[x / 2];
            px[x] = b & 0x0F;
            px[x + 1] = b >> 4;
        }
    }
    return out;
}

std::vector<uint8_t> back_panel_picture(const BackPanelModel& m) {
    // The shown level depends only on the nibble: one table per picture
    // (the picture is worked out after every frame the panel takes).
    uint8_t shown[16];
    for (uint8_t p = 0; p < 16; p++) {
        uint8_t n = p;
        if (m.mode == 0xA5) n = 15;
        if (m.mode == 0xA7) n = static_cast<uint8_t>(15 - n);
        const uint32_t level = n ? m.grey_table[n - 1] : 0; // 0..0x3F
        shown[p] = m.display_on ? static_cast<uint8_t>(level * 255 / 0x3F * m.contrast / 255) : 0;
    }
    // Two pixels a RAM byte, the low nibble first (as back_panel_nibbles):
    // both looked up at once.
    uint8_t pair[256][2];
    for (int b = 0; b < 256; b++) {
        pair[b][0] = shown[b & 0x0F];
        pair[b][1] = shown[b >> 4];
    }
    std::vector<uint8_t> out(kBackPanelWidth * kBackPanelHeight);
    for (size_t i = 0; i < out.size() / 2; i++) std::memcpy(&out[2 * i], pair[m.ram[i]], 2);
    return out;
}

void back_panel_set_fr_period_us(BackPanelModel& m, uint32_t period_us) { m.fr_period_us = period_us ? period_us : 1; }

uint64_t back_panel_fr_edges_until(const BackPanelModel& m, uint64_t from_us, uint64_t to_us) {
    if (to_us <= from_us) return 0;
    return to_us / m.fr_period_us - from_us / m.fr_period_us;
}

} // namespace sim
