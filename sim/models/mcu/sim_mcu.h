// The microcontroller's own hardware on the virtual device: flash, OTP and
// unique id, GPIO and EXTI, RCC and PWR, RTC with TAMP and backup SRAM, RNG.
//
// Lifecycle: sim_mcu_init before the firmware runs (it maps the device's
// fixed memory areas at their device addresses and attaches the register
// models); without that call, the device's boot does it with the defaults.
// Every boot starts from the reset state (sim_mcu_system_reset: everything
// outside the backup domain and the flash). sim_mcu_save writes the
// persistent files (also done when the process exits).
//
// What persists between runs of the virtual device, and where:
//  - the flash main array: `flash_path`, a raw image of the whole flash,
//    created erased (0xFF) when missing;
//  - the backup domain (backup SRAM with the boot record, the TAMP backup
//    registers with the RTC marker, the RTC calendar and the LSE/RTC clock
//    selection): `backup_path`, created empty when missing;
//  - the identity (OTP blocks, unique id, flash size) is read from
//    `identity_path`, or a default identity is used (see sim_mcu_identity.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimMcuConfig {
    std::string flash_path;    // empty: an erased in-memory flash
    std::string identity_path; // empty: the default identity
    std::string backup_path;   // empty: an in-memory backup domain, blank at start
    int boot_mode = -1;        // >= 0: write this boot mode into the boot record at start
    bool debug = false;        // set the boot record's debug flag at start
    int hw_target = -1;        // >= 0: the default identity's hardware target (else the build's)
    uint64_t rng_seed = 0x5EED;
};

// The build's hardware target number.
int sim_mcu_build_hw_target();

// Maps the memory areas and attaches every model. Calling it again in the
// same process re-reads the files and resets every model.
void sim_mcu_init(const SimMcuConfig& config);
// A system reset: registers outside the backup domain to their reset values.
void sim_mcu_system_reset();
// Writes the backup domain file (the flash image is written through as it
// changes).
void sim_mcu_save();

// Misuse of a model by the firmware: printed, then the run ends with the
// model-error outcome. A test may collect the reports instead.
void sim_mcu_fault(const char* model, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sim_mcu_collect_faults(bool collect);
// Misuse the hardware itself flags (an error bit): printed only.
void sim_mcu_note(const char* model, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The reports collected since the last call, one line each; clears them.
std::string sim_mcu_take_faults();
// What the firmware makes a model do that the real part would not do on a
// real board, while the model goes on (a card clocked above its speed
// mode): printed once per distinct text on the virtual device's standard
// error (not the firmware's log) and kept for the run's report.
void sim_mcu_warning(const char* model, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The run's warnings so far, in order, each once ("SDMMC1: ...").
const std::vector<std::string>& sim_mcu_warnings();
