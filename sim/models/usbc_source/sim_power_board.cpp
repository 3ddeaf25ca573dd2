// The virtual device's power board: the charger on I2C1 with its interrupt
// line, the USB-C source on the CC lines behind UCPD1. Wired up at every
// boot from the scenario chosen before it. UCPD1's register block lives
// here, so a program whose firmware uses it gets the whole board.
#include "sim/models/usbc_source/sim_power_board.h"

#include <sstream>

#include "opal_hal/regs/ucpd.h"

#include "sim/models/bq25798/sim_bq25798.h"
#include "sim/models/buses/sim_i2c.h"
#include "sim/models/mcu/sim_gpio.h"
#include "sim/models/usbc_source/sim_ucpd.h"
#include "sim/models/usbc_source/sim_usbc_source.h"

OPAL_REG_BLOCK_DEFINE(UCPD_TypeDef, UCPD1);

// The run API, when the program has one.
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {

constexpr uint32_t kPortC = 2;
constexpr uint32_t kIrqPin = 6;
constexpr uint8_t kChargerAddress7 = 0x6B;

SimUsbcProfile g_profile = SimUsbcProfile::None;

const SimI2cDeviceOps kChargerOps = {
    .start = [](void*, bool read) { return sim_bq25798_i2c_start(read); },
    .write = [](void*, uint8_t byte) { return sim_bq25798_i2c_write(byte); },
    .read = [](void*) { return sim_bq25798_i2c_read(); },
    .stop = [](void*) { sim_bq25798_i2c_stop(); },
};

void board_boot(void*) {
    sim_bq25798_reset();
    sim_i2c_add_device(kChargerAddress7, &kChargerOps, nullptr);
    sim_gpio_drive(kPortC, kIrqPin, true); // the line's pull-up
    sim_bq25798_set_irq_line([](bool level) { sim_gpio_drive(kPortC, kIrqPin, level); });
    sim_usbc_source_reset();
    sim_usbc_source_on_vbus([](uint32_t mv, uint32_t ma) { sim_bq25798_set_vbus(mv, ma); });
    sim_usbc_source_set_profile(g_profile, 1, 0);
    sim_ucpd_attach();
}

[[maybe_unused]] const bool registered = [] {
    if (sim_device_add_boot_hook) sim_device_add_boot_hook(board_boot, nullptr);
    return true;
}();

} // namespace

bool sim_power_board_set_scenario(const std::string& names) {
    SimBq25798Scenario s = sim_bq25798_scenario();
    SimUsbcProfile profile = g_profile;
    std::stringstream in(names);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (name == "no-source")
            profile = SimUsbcProfile::None;
        else if (name == "5v")
            profile = SimUsbcProfile::FiveVoltOnly;
        else if (name == "9v-pps")
            profile = SimUsbcProfile::NineVoltAndPps;
        else if (name == "no-battery")
            s.battery_present = false;
        else if (name == "full-battery") {
            s.battery_mv = 4200;
            s.chg_stat = 7;
        } else if (name == "charger-silent")
            s.answers = false;
        else
            return false;
    }
    g_profile = profile;
    sim_bq25798_set_scenario(s);
    return true;
}
