// Running the panel services with their board wiring on the virtual device:
// the hardware start-up they rely on (buses, DMA, pins, interrupts, SPI1,
// clocks), a stand-in "power" record whose battery is ready, and the
// services started as the service table starts them.
#pragma once

#include <cstdint>
#include "tests/storage/storage_service_fixture.h"

namespace display_test {

// The hardware start-up of the image's early and Init steps that the panel
// services need beyond what the storage fixture runs (cortex, buses, RTC).
// Call first in the device run.
void board_bring_up();
// Publishes the stand-in "power" record.
void publish_power();
// Starts a service thread (stack 4096 for the panels) with its application id
// and opens its record.
void* start_service(const char* thread, const char* appid, int32_t (*entry)(void*), uint32_t stack, const char* record);

} // namespace display_test
