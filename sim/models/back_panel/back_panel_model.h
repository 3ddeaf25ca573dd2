// Model of the back panel: an SSD1320 controller with a 160 x 80 OLED.
//
// Method: the model receives what crosses the bus, one transfer at a time,
// with the level of the DC line (low: commands, high: display data). Commands
// are parsed with their parameter counts, so a parameter may arrive in a later
// transfer than its command byte. Display data goes into the display RAM
// through the column/row address window in horizontal addressing. The model
// keeps on/off, contrast, display mode and the grey table and turns the RAM
// into the picture a person would see.
//
// The model is stricter than the controller: an unknown command byte, data
// outside an address window, a window outside the RAM or a memory mode other
// than horizontal are recorded as faults (back_panel_faults).
//
// Frame signal FR: the controller rises FR once per refresh period, by default
// every 16667 us (60 Hz); back_panel_set_fr_period_us changes the rate and
// back_panel_fr_edges_until tells how many rising edges fall into a stretch
// of time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kBackPanelWidth = 160;
constexpr int kBackPanelHeight = 80;
constexpr int kBackPanelRamColumns = 80; // column bytes, two pixels each
constexpr int kBackPanelRamRows = 160;
constexpr uint32_t kBackPanelDefaultFrPeriodUs = 16667;

struct BackPanelModel {
    // Display RAM, one byte per column address (low nibble: left pixel).
    std::array<uint8_t, kBackPanelRamColumns * kBackPanelRamRows> ram{};
    bool display_on = false;
    uint8_t contrast = 0x7F; // controller reset value
    uint8_t mode = 0xA4;     // last of A4..A7
    uint8_t memory_mode = 0;
    std::array<uint8_t, 15> grey_table{}; // levels of grey 1..15 (0..0x3F)
    uint8_t col_start = 0, col_end = kBackPanelRamColumns - 1;
    uint8_t row_start = 0, row_end = kBackPanelRamRows - 1;
    uint8_t col = 0, row = 0;
    bool window_set = false;
    // Command being collected: its bytes so far and how many it needs.
    std::vector<uint8_t> pending;
    size_t pending_need = 0;
    std::vector<std::string> faults;
    uint64_t commands = 0; // complete commands taken
    uint64_t data_bytes = 0;
    uint32_t frame_writes = 0; // data runs that filled the picture area
    uint32_t fr_period_us = kBackPanelDefaultFrPeriodUs;
};

void back_panel_reset(BackPanelModel& m);
// One bus transfer with the DC level it was sent under.
void back_panel_receive(BackPanelModel& m, bool dc_data, const uint8_t* bytes, size_t length);
// The start of a transfer, up to and including the first byte that
// completes a command or the picture area (the moments the picture may
// change); returns how many bytes it took (at least one of a non-empty run).
// Taking a transfer piece by piece is the same as receiving it at once.
size_t back_panel_take(BackPanelModel& m, bool dc_data, const uint8_t* bytes, size_t length);

// The picture's 4-bit RAM values, 160 x 80, row-major.
std::vector<uint8_t> back_panel_nibbles(const BackPanelModel& m);
// What a person sees, 8-bit grey, 160 x 80: off is black; otherwise the grey
// level of each nibble (through the grey table, display mode applied) scaled
// by contrast / 255.
std::vector<uint8_t> back_panel_picture(const BackPanelModel& m);

void back_panel_set_fr_period_us(BackPanelModel& m, uint32_t period_us);
// Rising FR edges in (from_us, to_us] of virtual time, edges at multiples of
// the period.
uint64_t back_panel_fr_edges_until(const BackPanelModel& m, uint64_t from_us, uint64_t to_us);

} // namespace sim
