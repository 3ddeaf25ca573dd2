// The power service on a fresh virtual device.
#include "tests/power/power_service_fixture.h"

#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_i2c_config.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/bq25798/sim_bq25798.h"

// Prepares the simulated hardware, then runs the real service on its own thread. The DMA, I2C and
// interrupt layers come up before the thread starts, and opening the record last gives the caller
// the service's own object. The other helpers set the charger scenario, search a run's log or read
// the virtual clock.
Power* power_test_start_service() {
    hal_bring_up_early();
    opal_hal_dma_init_early();
    opal_hal_i2c_init_early();
    opal_hal_interrupt_init();
    OpalThread* thread = opal_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
    opal_thread_start(thread);
    return static_cast<Power*>(opal_record_open("power"));
}

void power_test_charge_fast() {
    SimBq25798Scenario s = sim_bq25798_scenario();
    s.battery_mv = 3800;
    s.battery_ma = 1000;
    s.chg_stat = 3;
    sim_bq25798_set_scenario(s);
}

std::vector<std::string> power_test_pd_reports(const std::string& log) {
    const std::string key = "USB PD Mode: ";
    std::vector<std::string> out;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        size_t from = at + key.size();
        // Each report ends at the carriage return. If the log stops without one, the huge count
        // makes substr take the rest.
        out.push_back(log.substr(from, log.find('\r', from) - from));
    }
    return out;
}

size_t power_test_count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

uint32_t power_test_now_ms() { return (uint32_t)(sim_clock_now_ns() / 1000000); }
