// The back panel on the virtual device's SPI1 wires: the bytes the master
// sends go to the panel model in runs, each under the DC level (PC4) it was
// sent with, and each changed picture is written as PNG files
// ("back-<seq>-<time>us.png" and the x4 "...-large.png") into a folder.
#pragma once

#include <string>

#include "sim/models/back_panel/back_panel_model.h"
#include "sim/models/back_panel/panel_png.h"

namespace sim {

// Attaches the panel to SPI1 for the coming run; an empty folder writes no
// pictures. The model and writer stay readable after the run.
void back_panel_device_attach(const std::string& picture_dir);
void back_panel_device_detach();
BackPanelModel& back_panel_device_model();
PanelPictureWriter& back_panel_device_pictures();
// False once a picture could not be written (reason in the text). Waits
// for the pictures still being written first: the files are complete once
// it has answered.
bool back_panel_device_ok(std::string* error);

} // namespace sim
