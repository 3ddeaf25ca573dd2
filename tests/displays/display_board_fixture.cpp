// Panel services on the virtual device (see display_board_fixture.h).

#include "tests/displays/display_board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_spi_config.h"

typedef struct Power Power;

namespace {

int power_record; // stands in for the power service's object

} // namespace

// The front display service asks whether the battery is ready; here it is.
bool power_is_battery_ready(Power* power) {
    if (static_cast<void*>(power) != &power_record) std::abort();
    return true;
}

namespace display_test {

void board_bring_up() {
    opal_hal_dma_init_early();
    opal_hal_resources_init_early();
    opal_hal_interrupt_init();
    opal_hal_spi_config_init_early();
    opal_hal_clock_init();
}

void publish_power() { opal_record_create("power", &power_record); }

void* start_service(
    const char* thread, const char* appid, int32_t (*entry)(void*), uint32_t stack, const char* record) {
    OpalThread* srv = opal_thread_alloc_service(thread, stack, entry, nullptr);
    opal_thread_set_appid(srv, appid);
    opal_thread_start(srv);
    return opal_record_open(record);
}

} // namespace display_test
