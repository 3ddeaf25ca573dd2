// Model of the backup domain: RTC (calendar and sub-second counter), TAMP
// backup registers and the backup SRAM, and the file they persist in.
//
// Method: the calendar is a count of seconds since 2000-01-01 and a signed
// sub-second down-counter, both as of a reference virtual time; a reading
// counts the 1/256 s steps since then (32768 Hz / (PREDIV_A + 1)) and lets
// the sub-seconds wrap into seconds. A shift adds SUBFS to the sub-seconds
// (so they may read above PREDIV_S until they count back) and ADD1S one
// second, as on the device. Across runs of the virtual device the clock
// resumes where it stopped (the virtual device is not running while it is
// off), so a run is reproducible.
//
// Stricter than the device: calendar or prescaler writes outside
// initialisation mode or with the write protection on, and backup-domain
// writes without DBP, are reported as faults.
//
// Backup domain file (text, "key = value", '#' starts a comment):
//   bdcr = 0x00008101          RCC backup-domain control (LSE on, RTC from LSE, RTCEN)
//   rtc.seconds = 820454400    calendar: seconds since 2000-01-01 00:00:00
//   rtc.subseconds = 255       sub-second counter (SSR)
//   rtc.weekday = 4            day of the week shown (1 Monday ... 7 Sunday)
//   rtc.prer = 0x007f00ff      prescalers; rtc.cr = 0x00000000 control
//   tamp.bkp0 = 0x000010f1     backup registers 0 to 31 (missing: 0)
//   bkpsram = b00b0005...      backup SRAM from its first byte, hex (missing: 0)
#pragma once

#include <cstdint>
#include <string>

void sim_rtc_attach();
// A system reset leaves the backup domain alone; only bus-side state goes.
void sim_rtc_system_reset();
// BDRST: RTC and TAMP to their reset values (backup SRAM is kept).
void sim_rtc_backup_domain_reset();

// Loads the backup domain from `path` (a missing file is a blank domain).
// False with a message for a malformed file.
bool sim_backup_load(const std::string& path, std::string* error);
bool sim_backup_save(const std::string& path, std::string* error);
// The backup SRAM as the firmware sees it.
uint8_t* sim_backup_sram();

// Test-facing side.
// The calendar as seconds since 2000-01-01 and the sub-second counter now.
void sim_rtc_now(uint64_t* seconds, int32_t* subseconds);
// Keeps RSF clear for good (the calendar never synchronises).
void sim_rtc_inject_rsf_stuck(bool stuck);
uint32_t sim_tamp_backup_register(uint32_t index);
