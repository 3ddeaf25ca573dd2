// Backup domain model. See sim_rtc.h for the method.

#include "sim/models/mcu/sim_rtc.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "opal_hal/regs/memory_map.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/rtc.h"
#include "opal_hal/regs/tamp.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/mcu/sim_mcu_memory.h"
#include "sim/models/mcu/sim_mcu_text.h"
#include "sim/models/mcu/sim_rcc.h"

namespace {

constexpr uint32_t lse_hz = 32768;
// Divides by 128 and then by 256: 32768 Hz / 128 = 256 sub-second steps per second.
constexpr uint32_t prer_reset = (127u << RTC_PRER_PREDIV_A_Pos) | 255u;
constexpr uint64_t rsf_delay_ns = 61035; // two RTC clock periods
constexpr uint64_t rsf_poll_ns = 10000;
// mmap needs a page-aligned address, so the whole 4 KB page around the backup SRAM is mapped.
constexpr uintptr_t bkpsram_page = BKPSRAM_BASE & ~uintptr_t(0xFFF);
constexpr size_t bkpsram_page_size = 0x1000;

// Nothing ticks in this model. It holds the calendar at one moment, ref_ns, and rtc_current works
// out the present from the virtual time passed since. Code that changes the calendar moves this
// base with rtc_rebase.
struct RtcModel {
    // Calendar as of ref_ns.
    uint64_t seconds = 0; // since 2000-01-01 00:00:00
    // Counts down from PREDIV_S to 0 within a second, as SSR does. A shift can lift it above
    // PREDIV_S.
    int64_t ssr = 255;
    uint64_t ref_ns = 0;
    uint32_t weekday = 6;     // 2000-01-01 was a Saturday
    uint64_t weekday_day = 0; // the day number `weekday` belongs to

    uint32_t prer = prer_reset;
    uint32_t cr = 0;
    uint32_t privcfgr = 0;
    uint32_t seccfgr = 0;
    int wpr_step = 0; // 2 = unlocked
    bool init = false;
    // TR and DR as edited during initialisation mode; the calendar takes them over when the mode
    // is left.
    uint32_t init_tr = 0;
    uint32_t init_dr = 0;
    uint64_t rsf_clear_ns = 0;
    bool rsf_cleared = false;
    // Injected by a test: RSF never comes up while this is set.
    bool rsf_stuck = false;

    uint32_t bkp[TAMP_BKP_COUNT] = {};
};
RtcModel g_rtc;
uint8_t* g_bkpsram = nullptr;

uint32_t prediv_s() { return g_rtc.prer & RTC_PRER_PREDIV_S_Msk; }
uint32_t prediv_a() { return (g_rtc.prer & RTC_PRER_PREDIV_A_Msk) >> RTC_PRER_PREDIV_A_Pos; }

// The calendar now: seconds and sub-second counter.
void rtc_current(uint64_t* seconds, int64_t* ssr) {
    if (g_rtc.init) {
        *seconds = g_rtc.seconds;
        *ssr = g_rtc.ssr;
        return;
    }
    // A virtual clock that restarted (a new run) continues from the base.
    if (sim_clock_now_ns() < g_rtc.ref_ns) g_rtc.ref_ns = sim_clock_now_ns();
    const uint64_t elapsed_ns = sim_clock_now_ns() - g_rtc.ref_ns;
    // The 128-bit product is needed: at 256 steps per second, 64 bits would overflow after about
    // 834 days of virtual time.
    const unsigned __int128 steps = (unsigned __int128)elapsed_ns * (lse_hz / (prediv_a() + 1)) / 1000000000u;
    const int64_t period = int64_t(prediv_s()) + 1;
    int64_t s = g_rtc.ssr - int64_t(steps);
    uint64_t sec = g_rtc.seconds;
    if (s < 0) {
        // Rounds up to the number of whole seconds that bring the counter back to 0 or above.
        // Example: from 255, 1.5 s is 384 steps, so s = -129, wraps = (129 + 255) / 256 = 1, and
        // the result is one second more with a counter of 127.
        const int64_t wraps = (-s + period - 1) / period;
        sec += uint64_t(wraps);
        s += wraps * period;
    }
    *seconds = sec;
    *ssr = s;
}

// The three fields belong together: seconds and counter mean nothing without the moment they were
// taken. A caller that wants the calendar to run on has to fetch it with rtc_current first.
void rtc_rebase(uint64_t seconds, int64_t ssr) {
    g_rtc.seconds = seconds;
    g_rtc.ssr = ssr;
    g_rtc.ref_ns = sim_clock_now_ns();
}

bool is_leap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// The month must be 1 to 12, as it indexes the table.
uint32_t days_in_month(uint32_t year, uint32_t month) {
    static constexpr uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29u : days[month - 1];
}
// Two decimal digits, one per nibble: 47 becomes 0x47. The value must be below 100.
uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }
uint32_t unbcd(uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }

// The firmware may write any weekday for a date, so it is counted from the day it was set on and
// not derived from the date. Example: 6 on day 0 gives (5 + 3 + 7) % 7 + 1 = 2 on day 3. Adding 7
// keeps the sum from going negative for days before the reference.
uint32_t rtc_weekday_of(uint64_t day) {
    const int64_t delta = int64_t(day) - int64_t(g_rtc.weekday_day);
    const int64_t w = (int64_t(g_rtc.weekday) - 1 + delta % 7 + 7) % 7;
    return uint32_t(w) + 1;
}

// Takes whole years and then whole months off the day number. Example: day 59 is in 2000, a leap
// year; less 31 for January it leaves 28, which is below 29, so the date is 29 February. Hours
// come out in 24-hour form, and the year field wraps after 99.
void rtc_to_registers(uint64_t seconds, uint32_t* tr, uint32_t* dr) {
    uint64_t day = seconds / 86400;
    const uint32_t in_day = uint32_t(seconds % 86400);
    const uint32_t weekday = rtc_weekday_of(day);
    uint32_t year = 2000;
    while (day >= (is_leap(year) ? 366u : 365u)) day -= is_leap(year) ? 366u : 365u, year++;
    uint32_t month = 1;
    while (day >= days_in_month(year, month)) day -= days_in_month(year, month), month++;
    *tr = (bcd(in_day / 3600) << RTC_TR_HU_Pos) | (bcd(in_day / 60 % 60) << RTC_TR_MNU_Pos) | bcd(in_day % 60);
    *dr = (bcd((year - 2000) % 100) << RTC_DR_YU_Pos) | (weekday << RTC_DR_WDU_Pos) | (bcd(month) << RTC_DR_MU_Pos) |
          bcd(uint32_t(day) + 1);
}

// Seconds since 2000 of TR/DR; the weekday is taken as written.
uint64_t rtc_from_registers(uint32_t tr, uint32_t dr, uint32_t* weekday) {
    const uint32_t year = 2000 + unbcd((dr >> RTC_DR_YU_Pos) & 0xFF);
    const uint32_t month = unbcd((dr >> RTC_DR_MU_Pos) & 0x1F);
    const uint32_t mday = unbcd(dr & 0x3F);
    *weekday = (dr & RTC_DR_WDU_Msk) >> RTC_DR_WDU_Pos;
    // The month tests stand before days_in_month, so its table is never indexed out of range.
    if (month < 1 || month > 12 || mday < 1 || mday > days_in_month(year, month) || *weekday == 0) {
        sim_mcu_fault("RTC", "invalid date written (DR 0x%08x)", dr);
        // When reports are collected the run goes on. A bad month has no usable day count and
        // gives 2000-01-01, while a day past the month's end carries over: 31 April counts as 1
        // May.
        if (month < 1 || month > 12) return 0;
    }
    uint64_t days = 0;
    for (uint32_t y = 2000; y < year; y++) days += is_leap(y) ? 366 : 365;
    for (uint32_t m = 1; m < month; m++) days += days_in_month(year, m);
    days += mday - 1;
    const uint32_t hours = unbcd((tr >> RTC_TR_HU_Pos) & 0x3F);
    const uint32_t minutes = unbcd((tr >> RTC_TR_MNU_Pos) & 0x7F);
    const uint32_t secs = unbcd(tr & 0x7F);
    if (hours > 23 || minutes > 59 || secs > 59) sim_mcu_fault("RTC", "invalid time written (TR 0x%08x)", tr);
    return days * 86400 + hours * 3600 + minutes * 60 + secs;
}

// No event raises RSF; it is judged by the time since it was last cleared. If it has not been
// cleared since a reset, it reads as set.
bool rtc_rsf() {
    if (g_rtc.rsf_stuck || g_rtc.init) return false;
    return !g_rtc.rsf_cleared || sim_clock_now_ns() >= g_rtc.rsf_clear_ns + rsf_delay_ns;
}

// Reports and returns nothing: with reports collected, the access itself still goes ahead.
void rtc_require_bus(const char* what) {
    if (!(*RCC->APB3ENR.raw() & RCC_APB3ENR_RTCAPBEN)) sim_mcu_fault("RTC", "%s with the RTC bus clock off", what);
}

// Stops at the first condition that fails, so one bad write gives one refusal report, besides a
// possible bus clock report. On false the caller has to drop the write.
bool rtc_require_writable(const char* what, bool need_init) {
    rtc_require_bus(what);
    if (!sim_pwr_backup_writable()) {
        sim_mcu_fault("RTC", "%s while the backup domain is write-protected", what);
        return false;
    }
    if (g_rtc.wpr_step != 2) {
        sim_mcu_fault("RTC", "%s with the write protection on", what);
        return false;
    }
    if (need_init && !g_rtc.init) {
        sim_mcu_fault("RTC", "%s outside initialisation mode", what);
        return false;
    }
    return true;
}

uint32_t rtc_read(void*, uint32_t offset, volatile uint32_t* backing) {
    rtc_require_bus("RTC read");
    uint64_t seconds;
    int64_t ssr;
    uint32_t tr, dr;
    switch (offset) {
    case offsetof(RTC_TypeDef, TR):
    case offsetof(RTC_TypeDef, DR):
        // During initialisation the firmware reads back the values it is editing, not the
        // calendar.
        if (g_rtc.init) return offset == offsetof(RTC_TypeDef, TR) ? g_rtc.init_tr : g_rtc.init_dr;
        rtc_current(&seconds, &ssr);
        rtc_to_registers(seconds, &tr, &dr);
        return offset == offsetof(RTC_TypeDef, TR) ? tr : dr;
    case offsetof(RTC_TypeDef, SSR): rtc_current(&seconds, &ssr); return uint32_t(ssr);
    case offsetof(RTC_TypeDef, ICSR):
        // Waiting for the shadow registers: a poll costs more than a plain
        // access, so the one-second time-out takes few host cycles.
        if (!rtc_rsf()) sim_cpu_spend_ns(rsf_poll_ns);
        // init_dr also counts because a calendar set to 2000-01-01 00:00:00 has zero seconds, yet
        // has been initialised.
        return (g_rtc.init ? RTC_ICSR_INIT | RTC_ICSR_INITF : 0) | (rtc_rsf() ? RTC_ICSR_RSF : 0) |
               (g_rtc.seconds || g_rtc.init_dr ? RTC_ICSR_INITS : 0);
    case offsetof(RTC_TypeDef, PRER): return g_rtc.prer;
    case offsetof(RTC_TypeDef, CR): return g_rtc.cr;
    case offsetof(RTC_TypeDef, PRIVCFGR): return g_rtc.privcfgr;
    case offsetof(RTC_TypeDef, SECCFGR): return g_rtc.seccfgr;
    case offsetof(RTC_TypeDef, WPR):
    case offsetof(RTC_TypeDef, SHIFTR): return 0;
    default: return *backing;
    }
}

void rtc_write_icsr(uint32_t value) {
    // Writing 0 clears RSF. This comes before the checks below because it needs no unlocking.
    if (!(value & RTC_ICSR_RSF)) {
        g_rtc.rsf_cleared = true;
        g_rtc.rsf_clear_ns = sim_clock_now_ns();
    }
    const bool init = (value & RTC_ICSR_INIT) != 0;
    // Leaves before the protection checks, so a write that just clears RSF raises no fault on a
    // locked RTC.
    if (init == g_rtc.init) return;
    if (!rtc_require_writable("INIT changed", false)) return;
    if (init) {
        uint64_t seconds;
        int64_t ssr;
        rtc_current(&seconds, &ssr);
        // Loads the present time into both edit registers, so firmware that then writes TR alone
        // keeps the date, and the other way round.
        rtc_to_registers(seconds, &g_rtc.init_tr, &g_rtc.init_dr);
        g_rtc.init = true;
    } else {
        // Leaving initialisation: the calendar restarts from TR/DR at the
        // top of a second.
        uint32_t weekday = 0;
        const uint64_t seconds = rtc_from_registers(g_rtc.init_tr, g_rtc.init_dr, &weekday);
        // A weekday of 0 was reported above; 1 stands in for it so that weekdays stay within 1 to
        // 7.
        g_rtc.weekday = weekday ? weekday : 1;
        g_rtc.weekday_day = seconds / 86400;
        g_rtc.init = false;
        // Uses PRER as it stands now, so a prescaler written during initialisation applies from
        // here. A counter at PREDIV_S means the whole second is still to run.
        rtc_rebase(seconds, prediv_s());
        // The shadow registers have to catch up with the new time, so RSF is low again for two RTC
        // clock periods.
        g_rtc.rsf_cleared = true;
        g_rtc.rsf_clear_ns = sim_clock_now_ns();
    }
}

void rtc_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case offsetof(RTC_TypeDef, WPR):
        rtc_require_bus("WPR write");
        // KEY1 followed by KEY2 unlocks. Any other value locks again, and so does a lone KEY1 on
        // an unlocked RTC, which goes back to step 1.
        if (value == RTC_WPR_KEY1) {
            g_rtc.wpr_step = 1;
        } else if (value == RTC_WPR_KEY2 && g_rtc.wpr_step == 1) {
            g_rtc.wpr_step = 2;
        } else {
            g_rtc.wpr_step = 0;
        }
        break;
    case offsetof(RTC_TypeDef, ICSR): rtc_write_icsr(value); break;
    case offsetof(RTC_TypeDef, TR):
        if (rtc_require_writable("TR write", true)) g_rtc.init_tr = value & (RTC_TR_TIME_Msk | RTC_TR_PM);
        break;
    case offsetof(RTC_TypeDef, DR):
        if (rtc_require_writable("DR write", true)) g_rtc.init_dr = value & RTC_DR_DATE_Msk;
        break;
    case offsetof(RTC_TypeDef, PRER):
        // Needs initialisation mode because rtc_current applies the prescaler to all the time
        // since ref_ns; a change in mid-run would rescale time already passed.
        if (rtc_require_writable("PRER write", true))
            g_rtc.prer = value & (RTC_PRER_PREDIV_A_Msk | RTC_PRER_PREDIV_S_Msk);
        break;
    case offsetof(RTC_TypeDef, CR):
        if (rtc_require_writable("CR write", false)) g_rtc.cr = value;
        break;
    case offsetof(RTC_TypeDef, SHIFTR): {
        if (!rtc_require_writable("SHIFTR write", false)) break;
        if (g_rtc.init) {
            sim_mcu_fault("RTC", "shift requested in initialisation mode");
            break;
        }
        uint64_t seconds;
        int64_t ssr;
        rtc_current(&seconds, &ssr);
        if (value & RTC_SHIFTR_ADD1S) seconds += 1;
        // The counter runs down, so adding to it delays the clock. Example: ADD1S with SUBFS 64
        // and PREDIV_S 255 moves it on by 1 - 64/256 = 0.75 s. The sum may exceed PREDIV_S;
        // rtc_current copes, as it wraps below zero only.
        ssr += value & RTC_SHIFTR_SUBFS_Msk;
        rtc_rebase(seconds, ssr);
        break;
    }
    case offsetof(RTC_TypeDef, PRIVCFGR):
        // Dropped without a report while write-protected, unlike the registers that go through
        // rtc_require_writable.
        if (sim_pwr_backup_writable()) g_rtc.privcfgr = value;
        break;
    case offsetof(RTC_TypeDef, SECCFGR):
        if (sim_pwr_backup_writable()) g_rtc.seccfgr = value;
        break;
    default: *backing = value; break;
    }
}

uint32_t tamp_read(void*, uint32_t offset, volatile uint32_t* backing) {
    // The backup registers live in g_rtc, so a backup-domain reset clears them and the backup file
    // can store them. Offsets past the last one fall back to plain storage.
    if (offset >= offsetof(TAMP_TypeDef, BKPR)) {
        const uint32_t index = (offset - offsetof(TAMP_TypeDef, BKPR)) / 4;
        if (index < TAMP_BKP_COUNT) return g_rtc.bkp[index];
    }
    return *backing;
}

void tamp_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    if (!sim_pwr_backup_writable()) {
        // Writing the value already there loses nothing, so it is dropped without a report.
        if (tamp_read(model, offset, backing) != value) {
            sim_mcu_fault("TAMP", "register 0x%03x written while the backup domain is write-protected", offset);
        }
        return;
    }
    if (offset >= offsetof(TAMP_TypeDef, BKPR)) {
        const uint32_t index = (offset - offsetof(TAMP_TypeDef, BKPR)) / 4;
        if (index < TAMP_BKP_COUNT) {
            g_rtc.bkp[index] = value;
            return;
        }
    }
    *backing = value;
}

constexpr SimRegOps rtc_ops = {rtc_read, rtc_write};
constexpr SimRegOps tamp_ops = {tamp_read, tamp_write};

} // namespace

OPAL_REG_BLOCK_DEFINE(RTC_TypeDef, RTC);
OPAL_REG_BLOCK_DEFINE(TAMP_TypeDef, TAMP);

// Has to run before sim_backup_load, which fills the memory mapped here. The area starts as zeros
// and the calendar at its defaults, with no file behind the mapping.
void sim_rtc_attach() {
    uint8_t* page = sim_mcu_memory_map(bkpsram_page, bkpsram_page_size, 0x00, "");
    g_bkpsram = page + (BKPSRAM_BASE - bkpsram_page);
    g_rtc = RtcModel{};
    sim_regs_attach(RTC, sizeof(RTC_TypeDef), &rtc_ops, nullptr);
    sim_regs_attach(TAMP, sizeof(TAMP_TypeDef), &tamp_ops, nullptr);
}

void sim_rtc_system_reset() {
    // The firmware has to send the WPR keys again after each system reset.
    g_rtc.wpr_step = 0;
    g_rtc.rsf_cleared = false;
    // The calendar keeps counting across the reset; only its time base
    // moves to the new run's clock.
    uint64_t seconds;
    int64_t ssr;
    rtc_current(&seconds, &ssr);
    rtc_rebase(seconds, ssr);
}

// Backup SRAM is not touched here; sim_backup_load clears it itself. The time base has to be the
// present moment, or the blank calendar would already have run since the clock's zero. The stuck
// flag belongs to a test and not to the device, so it is carried over.
void sim_rtc_backup_domain_reset() {
    const bool stuck = g_rtc.rsf_stuck;
    g_rtc = RtcModel{};
    g_rtc.ref_ns = sim_clock_now_ns();
    g_rtc.rsf_stuck = stuck;
}

uint8_t* sim_backup_sram() { return g_bkpsram; }

bool sim_backup_load(const std::string& path, std::string* error) {
    // Everything is blanked first, so whatever the file does not mention holds its reset value. On
    // a malformed line, the settings before it stay applied.
    std::memset(g_bkpsram, 0, BKPSRAM_SIZE);
    sim_rtc_backup_domain_reset();
    sim_rcc_backup_domain_reset();
    std::ifstream in(path);
    if (!in) return true; // a blank backup domain
    const bool ok = sim_mcu_read_settings(
        in, path, "backup domain",
        [](const std::string& key, const std::string& value) {
            size_t count = 0;
            // Handled before the number parser, since its value is a string of bytes. A short one
            // leaves the rest of the SRAM zero, which is how sim_backup_save leaves out trailing
            // zeros.
            if (key == "bkpsram") return sim_mcu_parse_hex(value, g_bkpsram, BKPSRAM_SIZE, &count);
            uint64_t v = 0;
            if (!sim_mcu_parse_number(value, key == "rtc.seconds" ? UINT64_MAX : UINT32_MAX, &v)) return false;
            if (key == "bdcr") {
                sim_rcc_set_bdcr(uint32_t(v));
            } else if (key == "rtc.seconds") {
                g_rtc.seconds = v;
            } else if (key == "rtc.subseconds") {
                g_rtc.ssr = int64_t(v);
            } else if (key == "rtc.weekday") {
                g_rtc.weekday = uint32_t(v);
            } else if (key == "rtc.prer") {
                g_rtc.prer = uint32_t(v);
            } else if (key == "rtc.cr") {
                g_rtc.cr = uint32_t(v);
            } else if (key.compare(0, 8, "tamp.bkp") == 0) {
                uint64_t index = 0;
                // The digits after the eight characters of "tamp.bkp" are the index; the limit
                // keeps it inside the array.
                if (!sim_mcu_parse_number(key.substr(8), TAMP_BKP_COUNT - 1, &index)) return false;
                g_rtc.bkp[index] = uint32_t(v);
            } else {
                return false;
            }
            return true;
        },
        error);
    if (!ok) return false;
    // The weekday line, when present, belongs to the day of rtc.seconds.
    g_rtc.weekday_day = g_rtc.seconds / 86400;
    return true;
}

// Writes the calendar as of now and no time stamp, so after a load it continues from this value
// and the time between two runs is not counted.
bool sim_backup_save(const std::string& path, std::string* error) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        *error = "cannot write backup domain file " + path;
        return false;
    }
    uint64_t seconds;
    int64_t ssr;
    rtc_current(&seconds, &ssr);
    char text[64];
    out << "# Bramble virtual device: backup domain\n";
    std::snprintf(text, sizeof(text), "0x%08x", sim_rcc_bdcr());
    out << "bdcr = " << text << "\n";
    out << "rtc.seconds = " << seconds << "\n";
    out << "rtc.subseconds = " << ssr << "\n";
    // Worked out for the day being saved, since the stored weekday may belong to an earlier day.
    // On loading it is tied to the day of rtc.seconds again.
    out << "rtc.weekday = " << rtc_weekday_of(seconds / 86400) << "\n";
    std::snprintf(text, sizeof(text), "0x%08x", g_rtc.prer);
    out << "rtc.prer = " << text << "\n";
    std::snprintf(text, sizeof(text), "0x%08x", g_rtc.cr);
    out << "rtc.cr = " << text << "\n";
    for (uint32_t i = 0; i < TAMP_BKP_COUNT; i++) {
        // Zero registers can be left out because loading starts from zeros.
        if (!g_rtc.bkp[i]) continue;
        std::snprintf(text, sizeof(text), "0x%08x", g_rtc.bkp[i]);
        out << "tamp.bkp" << i << " = " << text << "\n";
    }
    // Finds the length without trailing zeros; a blank SRAM gets no line at all.
    size_t used = BKPSRAM_SIZE;
    while (used > 0 && g_bkpsram[used - 1] == 0) used--;
    if (used) {
        out << "bkpsram = ";
        for (size_t i = 0; i < used; i++) {
            std::snprintf(text, sizeof(text), "%02x", g_bkpsram[i]);
            out << text;
        }
        out << "\n";
    }
    return bool(out);
}

void sim_rtc_now(uint64_t* seconds, int32_t* subseconds) {
    int64_t ssr;
    rtc_current(seconds, &ssr);
    *subseconds = int32_t(ssr);
}

// Lasts through system and backup-domain resets; sim_rtc_attach clears it.
void sim_rtc_inject_rsf_stuck(bool stuck) { g_rtc.rsf_stuck = stuck; }

// Reads the model directly, with no bus access; an index out of range gives 0.
uint32_t sim_tamp_backup_register(uint32_t index) { return index < TAMP_BKP_COUNT ? g_rtc.bkp[index] : 0; }
