// Model of the BQ25798 charger on the virtual device's I2C bus.
//
// Method: a register file with the chip's power-on values, reached per byte
// (the first byte after an addressed write sets the register pointer, which
// then auto-increments). Status registers, the ADC results and the interrupt
// flags are computed from a battery and input scenario that tests and the
// virtual device's options set. Reading a flag register clears the flags it
// held; a flag raised while unmasked pulses the interrupt line (active low)
// through the pin callback. The input voltage follows the USB-C source's
// contract when a source is attached.
//
// Stricter than the chip: a write to a read-only register (status, faults,
// flags, ADC results, part information) or to an address past the register
// map is a model fault.
//
// The power switch (SDRV_CTRL in Charger Control 2): the system power reset
// powers the whole device off and on, ending the run with the outcome
// "power cycle", 10 us after the write ends (10 s later unless SDRV_DLY
// asks for no delay). Ship mode and shutdown are stored but do not turn the
// device off (not modelled).
#pragma once

#include <cstdint>
#include <vector>

struct SimBq25798Scenario {
    bool answers = true; // false: the chip never acknowledges its address
    bool battery_present = true;
    uint32_t battery_mv = 3800;
    int32_t battery_ma = 0; // positive while charging
    uint8_t chg_stat = 0;   // charge status, 0..7
    uint32_t vbus_mv = 0;   // 0: no input
    uint32_t vbus_ma = 0;
    uint32_t sys_mv = 3800;
    uint16_t ts_raw = 512; // TS ADC reading (50 %)
    int16_t tdie_raw = 60; // TDIE ADC reading (30 degrees C)
};

// One register write the firmware made, for tests.
struct SimBq25798Write {
    uint8_t reg;
    uint8_t value;
    bool operator==(const SimBq25798Write&) const = default;
};

// Power-on state: registers at their defaults; the scenario stays.
void sim_bq25798_reset();

// Replaces the scenario; changes of input presence (and of any other
// condition with a flag) raise the flag and pulse the line if unmasked.
void sim_bq25798_set_scenario(const SimBq25798Scenario& scenario);
SimBq25798Scenario sim_bq25798_scenario();
// The input voltage and current the source now delivers (0 mV: none).
void sim_bq25798_set_vbus(uint32_t mv, uint32_t ma);

// Test-facing side.
uint8_t sim_bq25798_register(uint8_t reg);
void sim_bq25798_poke(uint8_t reg, uint8_t value); // bypasses the read-only rule
uint16_t sim_bq25798_register16(uint8_t reg);      // high byte at `reg`
std::vector<SimBq25798Write> sim_bq25798_take_writes();
// Number of times the interrupt line was pulsed since the last call.
uint32_t sim_bq25798_take_interrupt_pulses();
// Where the interrupt line goes; the board wiring sets it at attach.
using SimBq25798IrqLine = void (*)(bool level);
void sim_bq25798_set_irq_line(SimBq25798IrqLine line);

// Byte-level bus side (what the I2C bus model calls).
bool sim_bq25798_i2c_start(bool read);
bool sim_bq25798_i2c_write(uint8_t byte);
uint8_t sim_bq25798_i2c_read();
void sim_bq25798_i2c_stop();
