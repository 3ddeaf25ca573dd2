// The virtual device's power board: the BQ25798 on I2C1 with its interrupt
// line on PC6 (pulled up, pulsed low by the charger), and the USB-C source on
// the CC lines. Set up at every boot; the scenario chosen before the boot
// stays.
#pragma once

#include <string>

// Named scenarios of the virtual device's options: "no-source", "5v",
// "9v-pps", "no-battery", "full-battery", "charger-silent". Several may be
// combined with commas. False for an unknown name (nothing changed).
bool sim_power_board_set_scenario(const std::string& names);
