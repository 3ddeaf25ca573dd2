// The microcontroller's models: set-up, reset, persistence, fault reports.

#include "sim/models/mcu/sim_mcu.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opal_hal/regs/dbgmcu.h"
#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/icache.h"
#include "opal_hal/regs/mpu.h"
#include "opal_hal/regs/syscfg.h"
#include "opal_hal/regs/usb_otg.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/mcu/sim_flash.h"
#include "sim/models/mcu/sim_gpio.h"
#include "sim/models/mcu/sim_identity.h"
#include "sim/models/mcu/sim_rcc.h"
#include "sim/models/mcu/sim_rng.h"
#include "sim/models/mcu/sim_rtc.h"

// Blocks without behaviour of their own: plain storage.
OPAL_REG_BLOCK_DEFINE(SYSCFG_TypeDef, SYSCFG);
OPAL_REG_BLOCK_DEFINE(DBGMCU_TypeDef, DBGMCU);
OPAL_REG_BLOCK_DEFINE(ICACHE_TypeDef, ICACHE);
OPAL_REG_BLOCK_DEFINE(USB_OTG_GlobalTypeDef, USB_OTG_HS);
OPAL_REG_BLOCK_DEFINE(MPU_TypeDef, MPU);

namespace {

constexpr uint32_t boot_record_magic = 0xB00B0005u;
constexpr uint32_t boot_record_version = 1;
// Option register at reset: RDP level 0 (0xAA), the factory option bits,
// PA15's pull-up as the identity says.
constexpr uint32_t optr_factory = 0x1FEFF8AAu & ~FLASH_OPTR_PA15_PUPEN;

// Lives for the whole process and survives system resets, which is how a boot can tell a
// configured device from one that still needs the defaults.
struct McuState {
    SimMcuConfig config;
    bool initialised = false;
    bool collect_faults = false;
    std::string faults;
    // Keeps repeated initialisation from adding a further exit handler.
    bool save_registered = false;
};
McuState g_mcu;

// Walks the block as an array of registers, so T must consist of nothing but OpalReg32-sized
// registers without gaps.
template <typename T>
void clear_block(T* block) {
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(block); r < reinterpret_cast<OpalReg32*>(block + 1); r++) {
        *r->raw() = 0;
    }
}

// Works byte by byte, so neither alignment nor host byte order matters: the record magic is stored
// as 05 00 0B B0.
void put_le32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = uint8_t(value >> (8 * i));
}
uint32_t get_le32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// What the user set on the command line goes into the boot record.
void apply_boot_settings(const SimMcuConfig& config) {
    // With neither setting given, the record stays exactly as the backup domain holds it.
    if (config.boot_mode < 0 && !config.debug) return;
    uint8_t* record = sim_backup_sram();
    // A record with the wrong magic or version is rebuilt from zeros; a valid one keeps its other
    // fields and only takes the changes below.
    if (get_le32(record) != boot_record_magic || get_le32(record + 4) != boot_record_version) {
        std::memset(record, 0, 24);
        put_le32(record, boot_record_magic);
        put_le32(record + 4, boot_record_version);
    }
    if (config.boot_mode >= 0) record[12] = uint8_t(config.boot_mode);
    // Only ever sets the flag: without `debug`, a flag already in the record stays set.
    if (config.debug) put_le32(record + 8, get_le32(record + 8) | 1u);
}

void save_at_exit() { sim_mcu_save(); }

// Every boot of the virtual device starts with the microcontroller at its
// reset state: with the configuration given before, or the defaults.
void mcu_boot_hook(void*) {
    // A reset is enough here; a second init would read the files again and drop the GPIO
    // listeners.
    if (g_mcu.initialised) {
        sim_mcu_system_reset();
    } else {
        sim_mcu_init(SimMcuConfig{});
    }
}

} // namespace

// The run API, when the program has one (a weak reference: programs that
// only use the models' registers do not link the virtual device).
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {

// The constructor registers the hook during static initialisation. The weak function's address is
// null when no linked object defines it, hence the test before the call.
struct McuBootHookRegistration {
    McuBootHookRegistration() {
        if (sim_device_add_boot_hook) sim_device_add_boot_hook(mcu_boot_hook, nullptr);
    }
};
McuBootHookRegistration g_boot_hook_registration;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "sim mcu: %s\n", message.c_str());
    std::exit(2);
}

} // namespace

int sim_mcu_build_hw_target() { return BRAMBLE_HW_TARGET; }

// The order matters. The identity comes first because it supplies the flash size and the PA15
// option bit. The boot settings edit the record in backup SRAM, so they follow the load of the
// backup domain. The reset comes last, once every model is attached.
void sim_mcu_init(const SimMcuConfig& config) {
    g_mcu.config = config;
    g_mcu.initialised = true;
    SimIdentity identity = sim_identity_default(config.hw_target >= 0 ? config.hw_target : BRAMBLE_HW_TARGET);
    if (!config.identity_path.empty()) {
        std::string error;
        // The file replaces the default identity as a whole, so `hw_target` has no effect when a
        // path is given.
        if (!sim_identity_load(config.identity_path, &identity, &error)) fatal(error);
    }
    sim_identity_attach(identity);
    // The factory value has the PA15 bit masked out, so the identity alone decides it.
    const uint32_t optr = optr_factory | (identity.pa15_pupen ? FLASH_OPTR_PA15_PUPEN : 0);
    sim_flash_attach(identity.flash_size_kb, config.flash_path, optr);
    sim_rcc_attach();
    sim_rtc_attach();
    sim_gpio_attach();
    sim_rng_attach(config.rng_seed);
    std::string error;
    if (!sim_backup_load(config.backup_path, &error)) fatal(error);
    apply_boot_settings(config);
    sim_mcu_system_reset();
    // The handler looks up the path when it runs, so after several inits the last configuration
    // decides where the data goes.
    if (!config.backup_path.empty() && !g_mcu.save_registered) {
        g_mcu.save_registered = true;
        std::atexit(save_at_exit);
    }
}

// Models with behaviour reset themselves; the storage-only blocks are cleared here. SYSCFG must be
// cleared before FPUIMR gets its reset value, or that value would be lost.
void sim_mcu_system_reset() {
    sim_flash_system_reset();
    sim_rcc_system_reset();
    sim_rtc_system_reset();
    sim_gpio_system_reset();
    sim_rng_system_reset();
    clear_block(SYSCFG);
    clear_block(DBGMCU);
    clear_block(ICACHE);
    clear_block(USB_OTG_HS);
    clear_block(MPU);
    // The FPU interrupt sources are enabled at reset.
    *SYSCFG->FPUIMR.raw() = SYSCFG_FPUIMR_FPU_IE_Msk;
}

void sim_mcu_save() {
    if (g_mcu.config.backup_path.empty()) return;
    std::string error;
    // Printed and not fatal, because this also runs from an exit handler, where calling exit again
    // is undefined.
    if (!sim_backup_save(g_mcu.config.backup_path, &error)) std::fprintf(stderr, "sim mcu: %s\n", error.c_str());
}

namespace {

// The run's warnings (one run per process; kept across the boot's reset of
// the models).
std::vector<std::string>& model_warnings() {
    static std::vector<std::string> warnings;
    return warnings;
}

// Text beyond 511 characters is cut off. `args` is used up here, so the caller may only end it
// afterwards.
std::string format_report(const char* model, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    return std::string("sim ") + model + ": " + text;
}

} // namespace

void sim_mcu_fault(const char* model, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = format_report(model, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line.c_str());
    // While reports are collected the call returns, so a model must be able to carry on after
    // reporting a fault.
    if (!g_mcu.collect_faults) sim_cpu_halt(SimOutcomeModelError, line.c_str());
    g_mcu.faults += line + "\n";
}

void sim_mcu_note(const char* model, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = format_report(model, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void sim_mcu_warning(const char* model, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const std::string warning = std::string(model) + ": " + text;
    std::vector<std::string>& seen = model_warnings();
    if (std::find(seen.begin(), seen.end(), warning) != seen.end()) return;
    seen.push_back(warning);
    std::fprintf(stderr, "sim: model warning: %s\n", warning.c_str());
}

const std::vector<std::string>& sim_mcu_warnings() { return model_warnings(); }

void sim_mcu_collect_faults(bool collect) { g_mcu.collect_faults = collect; }

// The swap hands over the text and empties the store in one step, so a second call in a row
// returns an empty string.
std::string sim_mcu_take_faults() {
    std::string faults;
    faults.swap(g_mcu.faults);
    return faults;
}
