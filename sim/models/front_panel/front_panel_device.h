// The front panel on the virtual device's wires: OCTOSPI1 (DCLK, SDI, LE)
// feeds the LED driver model, SPI2's row feed gives the 74HC595 row-select
// bytes, TIM8 the grey-scale clock. Each change of what a person would see
// is written as PNG files ("front-<seq>-<time>us.png" at 72 x 16 and
// "...-large.png" with round LED dots on black) into a folder.
//
// What is seen: the chips' shown frame, on the scan lines the row selection
// powers. The byte latched at position k of the row-select table powers the
// lines its group and address bits name (bits 0, 1 and 6 each select a group
// of eight lines, bits 2 to 4 the line within it, bit 4 the least
// significant; group bit 0 with address 0 is line 23, with address a line
// a - 1; group bit 1 lines 7 to 14; group bit 6 lines 15 to 22), and those
// lines show the chips' data of scan line k (column k + 24 j of chip j).
// The blank pattern 0x20 selects no line. Everything is dark while the row
// feed stops, while TIM8 does not make a GCLK burst on every scan line, and
// in the section of a chip not in operation (EnOp).
//
// The picture is worked out when a transfer on the lines ends, when the row
// feed reports a change (see sim_spi.h for when it looks) and when
// front_panel_device_refresh is called (a program's end, a test).
#pragma once

#include <string>
#include <vector>

#include "sim/models/back_panel/panel_png.h"
#include "sim/models/front_panel/front_panel_model.h"

namespace sim {

// Attaches the panel for the coming run; an empty folder writes no pictures.
// The model and writer stay readable after the run.
void front_panel_device_attach(const std::string& picture_dir);
void front_panel_device_detach();
FrontPanelModel& front_panel_device_model();
PanelPictureWriter& front_panel_device_pictures();
// False once a picture could not be written (reason in the text). Waits
// for the pictures still being written first: the files are complete once
// it has answered.
bool front_panel_device_ok(std::string* error);
// Looks at the panel now and writes a picture if it changed.
void front_panel_device_refresh();
// What a person sees now (72 x 16 RGB, R G B order).
std::vector<uint8_t> front_panel_device_picture();
// The scan lines (bit n: line n) that the row selection powers now, 0 when
// the scan or the grey-scale clock is stopped.
uint32_t front_panel_device_lit_lines();
// The lines a row-select byte powers (bit n: line n).
uint32_t front_panel_row_select_lines(uint8_t row_select);

} // namespace sim
