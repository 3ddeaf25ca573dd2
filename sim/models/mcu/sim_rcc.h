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

// The kernel clock a serial port's selection gives now (port 0 USART1,
// 1 USART2, 2 USART3, 3 UART4, 4 UART5, 5 USART6): PCLK2 for USART1 and
// PCLK1 for the others, SYSCLK, HSI16 or LSE, as CCIPR1 (CCIPR2 for USART6)
// selects.
uint64_t sim_rcc_usart_kernel_clock_hz(uint32_t port);

// Backup-domain control, for the persistence of the backup domain.
uint32_t sim_rcc_bdcr();
void sim_rcc_set_bdcr(uint32_t value);
// True while PWR DBP allows backup-domain writes.
bool sim_pwr_backup_writable();

// Test-facing side: an LSE clock-security failure (raises the TAMP
// interrupt); with `lse_alive` false the crystal has stopped.
void sim_rcc_inject_lse_failure(bool lse_alive);
