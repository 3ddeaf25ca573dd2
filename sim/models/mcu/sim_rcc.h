// Model of RCC and PWR: oscillator and PLL ready bits that follow their
// enables, the system clock switch (the core's cycle counter counts the
// resulting core clock: 4 MHz after reset, 160 MHz once PLL1 runs the
// system), the backup-domain control with its write protection, the voltage
// scaling ready bit. Everything else is plain storage (enable, reset and
// clock selection registers).
//
// Stricter than the device: switching the system clock to a source that is
// not ready, changing PLL1's configuration while it runs, and a change of the
// backup-domain control while it is write-protected (which the device
// silently drops) are reported as faults.
#pragma once

#include <cstdint>

void sim_rcc_attach();
// A system reset: everything but the backup-domain control register.
void sim_rcc_system_reset();
// A backup-domain reset (BDRST or a blank backup domain).
void sim_rcc_backup_domain_reset();

// Backup-domain control, for the persistence of the backup domain.
uint32_t sim_rcc_bdcr();
void sim_rcc_set_bdcr(uint32_t value);
// True while PWR DBP allows backup-domain writes.
bool sim_pwr_backup_writable();

// Test-facing side: an LSE clock-security failure (raises the TAMP
// interrupt); with `lse_alive` false the crystal has stopped.
void sim_rcc_inject_lse_failure(bool lse_alive);
