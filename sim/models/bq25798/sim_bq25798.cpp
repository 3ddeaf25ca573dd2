// Model of the BQ25798 charger on the virtual device's I2C bus.
#include "sim_bq25798.h"

#include <array>
#include <cstring>

#include "sim/core/sim_cpu.h"
#include "sim/models/mcu/sim_mcu.h"

namespace {

constexpr size_t kRegCount = 0x49; // 0x00 .. 0x48 (part information)

constexpr uint8_t kRegTermination = 0x09;
constexpr uint8_t kRegRst = 0x40;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kAdcEn = 0x80;
constexpr uint8_t kRegPartInformation = 0x48;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kSdrvDlyNone = 0x01;  // SDRV_DLY: act without the 10 s delay
constexpr uint8_t kSdrvCtrlMask = 0x06; // SDRV_CTRL
constexpr uint8_t kSdrvCtrlSystemReset = 0x06;
constexpr uint64_t kSdrvDelayNs = 10000000000ull;
// From the end of the write to the system power going off (BATFET and
// converter off).
constexpr uint64_t kSdrvActNs = 10000;

// Power-on values of the registers the device touches; the rest read 0.
// A one-cell pack: 4.20 V charge voltage, 1 A charge current, 3 A input
// current, charging and termination enabled, 40 s watchdog.
struct Default {
    uint8_t reg;
    uint8_t value;
};
constexpr Default kDefaults[] = {
    {0x01, 0x01}, {0x02, 0xA4},               // VREG 420 x 10 mV
    {0x03, 0x00}, {0x04, 0x64},               // ICHG 100 x 10 mA
    {0x06, 0x01}, {0x07, 0x2C},               // IINDPM 300 x 10 mA
    {0x09, 0x05},                             // ITERM
    {0x0F, 0xA2},                             // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    {0x10, 0x85},                             // VBUS_BACKUP, WATCHDOG 40 s
    {0x11, 0x00}, {0x12, 0x00}, {0x14, 0x16}, // EN_IINDPM, IBAT_REG, EN_EXTILIM
    {0x17, 0x3D}, {0x18, 0x25}, {0x2E, 0x30}, // ADC off
    {0x48, 0x19},                             // PN 3 (BQ25798), DEV_REV 1
};

// Registers the firmware may not write.
bool is_read_only(uint8_t reg) {
    return (reg >= 0x1B && reg <= 0x27) || (reg >= 0x31 && reg <= 0x47) || reg == kRegPartInformation;
}

struct Model {
    std::array<uint8_t, kRegCount> regs{};
    SimBq25798Scenario scenario;
    uint8_t pointer = 0;
    bool addressed_write = false;
    bool pointer_set = false;
    std::vector<SimBq25798Write> writes;
    uint32_t pulses = 0;
    SimBq25798IrqLine irq_line = nullptr;
    bool power_reset_requested = false; // SDRV_CTRL system reset, acted on at the stop
};

Model& model() {
    static Model m;
    return m;
}

void load_defaults(Model& m) {
    m.regs.fill(0);
    for (const Default& d : kDefaults) m.regs[d.reg] = d.value;
}

void put16(Model& m, uint8_t reg, uint16_t value) {
    m.regs[reg] = (uint8_t)(value >> 8);
    m.regs[reg + 1] = (uint8_t)value;
}

// Status and measurements from the scenario.
void refresh(Model& m) {
    const SimBq25798Scenario& s = m.scenario;
    uint64_t status = 0;
    bool vbus = s.vbus_mv > 0;
    if (vbus) status |= 1u << 0 | 1u << 3;  // VBUS present, power good
    if (vbus) status |= (uint64_t)0xB << 9; // VBUS_STAT: adapter
    status |= (uint64_t)(s.chg_stat & 7u) << 13;
    if (s.battery_present) status |= (uint64_t)1 << 16;
    if (m.regs[kRegAdcControl] & kAdcEn) status |= (uint64_t)1 << 29;
    for (int i = 0; i < 5; i++) m.regs[kRegStatus0 + i] = (uint8_t)(status >> (8 * i));
    if (!(m.regs[kRegAdcControl] & kAdcEn)) return; // results hold their last values
    put16(m, 0x31, (uint16_t)s.vbus_ma);
    put16(m, 0x33, (uint16_t)(int16_t)(s.battery_present ? s.battery_ma : 0));
    put16(m, 0x35, (uint16_t)s.vbus_mv);
    put16(m, 0x3B, (uint16_t)(s.battery_present ? s.battery_mv : 0));
    put16(m, 0x3D, (uint16_t)s.sys_mv);
    put16(m, 0x3F, s.ts_raw);
    put16(m, 0x41, (uint16_t)s.tdie_raw);
}

// Raises flag bits; an unmasked one pulses the line.
void raise(Model& m, uint32_t flags) {
    if (flags == 0) return;
    uint32_t unmasked = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t bits = (uint8_t)(flags >> (8 * i));
        m.regs[kRegFlag0 + i] |= bits;
        unmasked |= (uint32_t)(bits & (uint8_t)~m.regs[kRegMask0 + i]) << (8 * i);
    }
    if (unmasked == 0) return;
    m.pulses++;
    if (m.irq_line) {
        m.irq_line(false);
        m.irq_line(true);
    }
}

uint32_t changes(const SimBq25798Scenario& a, const SimBq25798Scenario& b) {
    uint32_t flags = 0;
    if ((a.vbus_mv > 0) != (b.vbus_mv > 0)) flags |= 0x1 | 0x8 | 0x1000; // VBUS, power good, VBUS status
    if (a.battery_present != b.battery_present) flags |= 0x200;
    if (a.chg_stat != b.chg_stat) flags |= 0x8000;
    return flags;
}

} // namespace

void sim_bq25798_reset() {
    Model& m = model();
    Model fresh;
    fresh.irq_line = m.irq_line;
    fresh.scenario = m.scenario; // the battery and input outlive a reset of the chip
    m = fresh;
    load_defaults(m);
    refresh(m);
}

void sim_bq25798_set_scenario(const SimBq25798Scenario& scenario) {
    Model& m = model();
    uint32_t flags = changes(m.scenario, scenario);
    m.scenario = scenario;
    refresh(m);
    raise(m, flags);
}

SimBq25798Scenario sim_bq25798_scenario() { return model().scenario; }

void sim_bq25798_set_vbus(uint32_t mv, uint32_t ma) {
    SimBq25798Scenario s = model().scenario;
    s.vbus_mv = mv;
    s.vbus_ma = ma;
    sim_bq25798_set_scenario(s);
}

uint8_t sim_bq25798_register(uint8_t reg) { return reg < kRegCount ? model().regs[reg] : 0; }

uint16_t sim_bq25798_register16(uint8_t reg) {
    return (uint16_t)(sim_bq25798_register(reg) << 8 | sim_bq25798_register((uint8_t)(reg + 1)));
}

void sim_bq25798_poke(uint8_t reg, uint8_t value) {
    if (reg < kRegCount) model().regs[reg] = value;
}

std::vector<SimBq25798Write> sim_bq25798_take_writes() {
    std::vector<SimBq25798Write> out;
    out.swap(model().writes);
    return out;
}

uint32_t sim_bq25798_take_interrupt_pulses() {
    uint32_t n = model().pulses;
    model().pulses = 0;
    return n;
}

void sim_bq25798_set_irq_line(SimBq25798IrqLine line) { model().irq_line = line; }

bool sim_bq25798_i2c_start(bool read) {
    Model& m = model();
    if (!m.scenario.answers) return false;
    m.addressed_write = !read;
    m.pointer_set = false;
    if (read) refresh(m);
    return true;
}

bool sim_bq25798_i2c_write(uint8_t byte) {
    Model& m = model();
    if (!m.pointer_set) {
        m.pointer = byte;
        m.pointer_set = true;
        return true;
    }
    uint8_t reg = m.pointer++;
    if (reg >= kRegCount) {
        sim_mcu_fault("bq25798", "write of 0x%02X to register 0x%02X past the register map", byte, reg);
        return false;
    }
    if (is_read_only(reg)) {
        sim_mcu_fault("bq25798", "write of 0x%02X to read-only register 0x%02X", byte, reg);
        return true;
    }
    m.writes.push_back({reg, byte});
    if (reg == kRegTermination && (byte & kRegRst)) {
        // Every register back to its default; REG_RST clears itself.
        SimBq25798Scenario s = m.scenario;
        std::array<uint8_t, 4> flags{};
        std::memcpy(flags.data(), &m.regs[kRegFlag0], 4);
        load_defaults(m);
        std::memcpy(&m.regs[kRegFlag0], flags.data(), 4);
        m.scenario = s;
        refresh(m);
        return true;
    }
    m.regs[reg] = byte;
    if (reg == kRegChargerControl2 && (byte & kSdrvCtrlMask) == kSdrvCtrlSystemReset) m.power_reset_requested = true;
    if (reg == 0x10) m.regs[reg] &= (uint8_t)~0x08; // WD_RST clears itself
    if (reg == kRegAdcControl) refresh(m);
    return true;
}

uint8_t sim_bq25798_i2c_read() {
    Model& m = model();
    uint8_t reg = m.pointer++;
    if (reg >= kRegCount) return 0;
    uint8_t value = m.regs[reg];
    if (reg >= kRegFlag0 && reg < kRegFlag0 + 4) m.regs[reg] = 0; // flags clear on read
    return value;
}

// The system power reset: the charger turns the system rail off and on
// again, which powers the whole device down and up.
void system_power_reset(void*) { sim_cpu_halt(SimOutcomePowerCycle, "the charger reset the system power"); }

void sim_bq25798_i2c_stop() {
    Model& m = model();
    if (!m.power_reset_requested) return;
    m.power_reset_requested = false;
    const bool delayed = !(m.regs[kRegChargerControl2] & kSdrvDlyNone);
    sim_event_schedule_in(delayed ? kSdrvDelayNs + kSdrvActNs : kSdrvActNs, system_power_reset, nullptr);
}
