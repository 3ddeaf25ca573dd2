// The USB high-speed PHY, prepared at start-up; no USB stack runs.
#pragma once

// PHY reference clock, pins, bus clocks, USB supply and a forced-valid VBUS.
void opal_hal_usb_init(void);
