// The power service on a fresh virtual device, started from a test body as
// the service table starts it, with the power board's charger and USB-C
// source models behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "applications/services/power/power_service/power.h"
#include "tests/hal/hal_fixture.h"

// Brings the hardware layer up as the image does (DMA, I2C, interrupts),
// starts "PowerSrv" and waits for its record. Runs in a firmware thread.
Power* power_test_start_service();

// Charger status to start with: fast charging at 1 A from a battery at
// 3.8 V, so the service starts the PD sink at its first poll.
void power_test_charge_fast();

// The "USB PD Mode" reports in the log, in order, as "5.000V 3.000A".
std::vector<std::string> power_test_pd_reports(const std::string& log);
// How often `text` appears in the log.
size_t power_test_count(const std::string& log, const std::string& text);
// Virtual milliseconds now.
uint32_t power_test_now_ms();
