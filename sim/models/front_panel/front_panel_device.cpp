// Front panel on OCTOSPI1, SPI2 and TIM8 (see front_panel_device.h).

#include "sim/models/front_panel/front_panel_device.h"

#include <algorithm>
#include <array>

#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_octospi.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/buses/sim_tim.h"

namespace sim {
namespace {

// Joins the LED driver model to the simulated buses and works out the picture a viewer would see.
// Bus bytes go into g_panel through the OCTOSPI callbacks; the end of a transfer, a row feed
// change or a refresh call then runs offer(), which builds the picture from the shown frame and
// the current row selection and hands it to the picture writer. The state is file-wide, so there
// is one panel at a time, and attaching clears it before the callbacks are hooked up.
constexpr int kScanLines = 24;

FrontPanelModel g_panel;
PanelPictureWriter g_pictures;
bool g_write_pictures = false;
bool g_ok = true;
std::string g_error;

// The first failure clears g_ok, which stops further offers until the next attach, so g_error
// keeps the first reason. The writer gets the virtual time in microseconds.
void offer() {
    if (!g_write_pictures || !g_ok) return;
    g_ok = panel_picture_offer(g_pictures, front_panel_device_picture(), sim_clock_now_ns() / 1000, &g_error);
}

void on_bytes(void*, const uint8_t* bytes, size_t length, uint64_t) { front_panel_receive(g_panel, bytes, length); }

void on_idle(void*, uint64_t) {
    // The transfer must be closed first: a latch whose LE span runs to the end of the stream is
    // decoded only here, and it may complete the frame that offer() draws.
    front_panel_end_transfer(g_panel);
    offer();
}

void on_rows(void*) { offer(); }

const SimOctospiDevice kDevice{on_bytes, on_idle, nullptr};

// For each scan line k, the lines its latched row-select byte powers.
std::array<uint32_t, kScanLines> row_selection() {
    std::array<uint32_t, kScanLines> out{};
    const SimSpiRowFeed& feed = sim_spi2_row_feed();
    // The zeroed table makes the picture black as well: it fails selects_own_line, and the general
    // path then copies nothing.
    if (!feed.active || !sim_tim_gclk_follows_scan()) return out;
    for (size_t k = 0; k < feed.latched.size(); k++)
        out[k % kScanLines] |= front_panel_row_select_lines(feed.latched[k]);
    return out;
}

// The usual scan: each scan line's byte powers that line and no other.
bool selects_own_line(const std::array<uint32_t, kScanLines>& selection) {
    for (int k = 0; k < kScanLines; k++) {
        if (selection[size_t(k)] != 1u << k) return false;
    }
    return true;
}

} // namespace

void front_panel_device_refresh() { offer(); }

uint32_t front_panel_row_select_lines(uint8_t b) {
    const uint32_t address = ((b >> 4) & 1u) | (((b >> 3) & 1u) << 1) | (((b >> 2) & 1u) << 2);
    uint32_t lines = 0;
    if (b & 0x01) lines |= 1u << (address == 0 ? 23 : address - 1);
    if (b & 0x02) lines |= 1u << (7 + address);
    if (b & 0x40) lines |= 1u << (15 + address);
    return lines;
}

uint32_t front_panel_device_lit_lines() {
    uint32_t lines = 0;
    for (uint32_t l : row_selection()) lines |= l;
    return lines;
}

std::vector<uint8_t> front_panel_device_picture() {
    std::vector<uint8_t> frame = front_panel_picture(g_panel);
    const std::array<uint32_t, kScanLines> selection = row_selection();
    if (selects_own_line(selection)) {
        // Every line shows its own column of each chip in operation.
        for (int chip = 0; chip < kFrontPanelChips; chip++) {
            if (g_panel.chips[chip].operating) continue;
            for (int y = 0; y < kFrontPanelHeight; y++) {
                // Three bytes a pixel: row 1 of chip 2 starts at (72 + 48) * 3 = 360.
                const size_t from = (size_t(y) * kFrontPanelWidth + 24 * chip) * 3;
                std::fill_n(frame.begin() + ptrdiff_t(from), 24 * 3, uint8_t(0));
            }
        }
        return frame;
    }
    std::vector<uint8_t> out(frame.size(), 0);
    for (int k = 0; k < kScanLines; k++) {
        for (int line = 0; line < kScanLines; line++) {
            if (!(selection[k] & (1u << line))) continue;
            for (int chip = 0; chip < kFrontPanelChips; chip++) {
                if (!g_panel.chips[chip].operating) continue;
                for (int y = 0; y < kFrontPanelHeight; y++) {
                    const size_t from = (size_t(y) * kFrontPanelWidth + k + 24 * chip) * 3;
                    const size_t to = (size_t(y) * kFrontPanelWidth + line + 24 * chip) * 3;
                    // When several scan lines power the same line, the brightest value of each
                    // colour wins, so the order of the loops does not matter.
                    for (int c = 0; c < 3; c++) out[to + c] = std::max(out[to + c], frame[from + c]);
                }
            }
        }
    }
    return out;
}

void front_panel_device_attach(const std::string& picture_dir) {
    front_panel_reset(g_panel);
    g_pictures = panel_picture_writer(picture_dir, "front", kFrontPanelWidth, kFrontPanelHeight, 3);
    g_write_pictures = !picture_dir.empty();
    g_ok = true;
    g_error.clear();
    sim_octospi_set_device(&kDevice);
    sim_spi2_set_row_observer(on_rows, nullptr);
}

void front_panel_device_detach() {
    sim_octospi_set_device(nullptr);
    sim_spi2_set_row_observer(nullptr, nullptr);
}

FrontPanelModel& front_panel_device_model() { return g_panel; }
PanelPictureWriter& front_panel_device_pictures() { return g_pictures; }

bool front_panel_device_ok(std::string* error) {
    // A failure found here is kept in g_ok, so later calls report it too.
    if (g_ok && !panel_picture_wait(g_pictures, &g_error)) g_ok = false;
    if (error) *error = g_error;
    return g_ok;
}

} // namespace sim
