// Real-time clock over RTC, TAMP and the backup-domain control of RCC/PWR.
//
// The calendar registers are shadowed: a reading is consistent only while
// RSF is set, so the reader takes the four registers in one critical section
// after seeing RSF and clears RSF afterwards.

#include "opal_hal_rtc.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/thread.h"
#include "lib/utz/utz.h"
#include "opal_hal_bus.h"
#include "opal_hal_cortex.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/rtc.h"
#include "opal_hal/regs/tamp.h"

// Keeps calendar time in the backup domain, so it carries on across ordinary resets. The early
// init selects the LSE clock, then the main init programs the prescalers and, if the marker is
// absent, a first date. Readers and the setter share the RTC registers under critical sections,
// and both need thread context with interrupts unmasked. The setter reaches milliseconds by
// shifting the sub-second counter, which the reader has to allow for.
constexpr const char* kTag = "OpalHalRtc";

namespace {

constexpr uint32_t rtc_prediv_a = 127;
// With the 32768 Hz LSE, 32768 / (127 + 1) / (255 + 1) gives the 1 Hz calendar tick.
constexpr uint32_t rtc_prediv_s = 255;
constexpr uint32_t rtc_sync_timeout_us = 1000000;
constexpr uint16_t rtc_first_year = 2026;
// The calendar holds two year digits, so only 2000 to 2099 can be stored.
constexpr uint16_t rtc_year_base = 2000;

// One decimal digit per nibble, for values up to 99: 59 becomes 0x59.
uint32_t bcd_encode(uint32_t value) { return ((value / 10u) << 4) | (value % 10u); }
uint32_t bcd_decode(uint32_t bcd) { return (bcd >> 4) * 10u + (bcd & 0xFu); }

// The two keys must be written in this order to lift the RTC write protection.
void rtc_unlock() {
    RTC->WPR = RTC_WPR_KEY1;
    RTC->WPR = RTC_WPR_KEY2;
}

void rtc_lock() { RTC->WPR = RTC_WPR_LOCK; }

void rtc_enter_init() {
    // The calendar stops in init mode; time, date and prescalers may be written only once INITF
    // confirms it.
    RTC->ICSR |= RTC_ICSR_INIT;
    while (!(RTC->ICSR & RTC_ICSR_INITF)) {}
}

// RSF and the other status bits clear on writing 0; INIT keeps its value.
void rtc_clear_rsf() {
    const uint32_t keep_init = uint32_t(RTC->ICSR) & RTC_ICSR_INIT;
    RTC->ICSR = (~(RTC_ICSR_RSF | RTC_ICSR_INIT) & 0xFFu) | keep_init;
}

void rtc_wait_dbp() {
    PWR->DBPR |= PWR_DBPR_DBP;
    while (!(PWR->DBPR & PWR_DBPR_DBP)) {}
}

// For example tr 0x235959 is 23:59:59, and dr 0x268101 is 1 January 2026 with weekday 4.
DateTime rtc_decode(uint32_t tr, uint32_t dr) {
    DateTime dt{};
    dt.time.second = uint8_t(bcd_decode(tr & 0x7Fu));
    dt.time.minute = uint8_t(bcd_decode((tr >> RTC_TR_MNU_Pos) & 0x7Fu));
    dt.time.hour = uint8_t(bcd_decode((tr >> RTC_TR_HU_Pos) & 0x3Fu));
    dt.date.dayofmonth = uint8_t(bcd_decode(dr & 0x3Fu));
    dt.date.month = uint8_t(bcd_decode((dr >> RTC_DR_MU_Pos) & 0x1Fu));
    dt.date.dayofweek = uint8_t((dr & RTC_DR_WDU_Msk) >> RTC_DR_WDU_Pos);
    dt.date.year = uint16_t(rtc_year_base + bcd_decode((dr >> RTC_DR_YU_Pos) & 0xFFu));
    return dt;
}

} // namespace

void opal_hal_rtc_init_early(void) {
    const uint32_t rtcsel = (uint32_t(RCC->BDCR) & RCC_BDCR_RTCSEL_Msk) >> RCC_BDCR_RTCSEL_Pos;
    // When LSE is already selected the domain is left alone, which preserves the running time.
    if (rtcsel != RCC_BDCR_RTCSEL_LSE) {
        const bool pwr_was_off = !(RCC->AHB3ENR & RCC_AHB3ENR_PWREN);
        if (pwr_was_off) opal_hal_bus_enable(OpalHalBusPWR);
        rtc_wait_dbp();
        // A clock source once chosen can be changed only after a backup-domain reset, which also
        // clears the marker register and so leads to a new first date.
        RCC->BDCR |= RCC_BDCR_BDRST;
        RCC->BDCR &= ~RCC_BDCR_BDRST;
        // The drive strength has to be set while the oscillator is still off.
        RCC->BDCR &= ~RCC_BDCR_LSEDRV_Msk;
        RCC->BDCR |= RCC_BDCR_LSEON;
        while (!(RCC->BDCR & RCC_BDCR_LSERDY)) {}
        RCC->BDCR = (uint32_t(RCC->BDCR) & ~RCC_BDCR_RTCSEL_Msk) | (RCC_BDCR_RTCSEL_LSE << RCC_BDCR_RTCSEL_Pos);
        if (pwr_was_off) opal_hal_bus_disable(OpalHalBusPWR);
    }
    RCC->BDCR |= RCC_BDCR_RTCEN;
    opal_hal_bus_enable(OpalHalBusRTCAPB);
    RCC->APB3SMENR |= RCC_APB3SMENR_RTCAPBSMEN;
}

void opal_hal_rtc_init(void) {
    rtc_unlock();
    rtc_enter_init();
    RTC->CR &= ~RTC_CR_FMT;
    // The prescalers take two separate writes, the synchronous one first.
    RTC->PRER = rtc_prediv_s << RTC_PRER_PREDIV_S_Pos;
    RTC->PRER = (rtc_prediv_a << RTC_PRER_PREDIV_A_Pos) | (rtc_prediv_s << RTC_PRER_PREDIV_S_Pos);
    RTC->ICSR &= ~RTC_ICSR_INIT;
    rtc_lock();

    TAMP->PRIVCFGR &=
        ~(TAMP_PRIVCFGR_CNT1PRIV | TAMP_PRIVCFGR_BKPRWPRIV | TAMP_PRIVCFGR_BKPWPRIV | TAMP_PRIVCFGR_TAMPPRIV);
    RTC->PRIVCFGR &= ~RTC_PRIVCFGR_ALL_Msk;
    TAMP->SECCFGR &= ~(TAMP_SECCFGR_BKPRWSEC_Msk | TAMP_SECCFGR_BKPWSEC_Msk);

    // The setter unlocks and locks the registers itself, so this comes after the lock above.
    if (TAMP->BKPR[0] != OPAL_HAL_RTC_MARKER) {
        TAMP->BKPR[0] = OPAL_HAL_RTC_MARKER;
        DateTimeMs first{};
        first.dt.date = utz_date_init(rtc_first_year, 1, 1);
        opal_hal_rtc_set_datetime(&first);
    }
    OPAL_LOG_I(kTag, "Init OK");
}

void opal_hal_rtc_deinit_early(void) {}

DateTimeMs opal_hal_rtc_get_datetime(void) {
    opal_check(!opal_kernel_is_irq_or_masked());
    const OpalHalCortexTimer timeout = opal_hal_cortex_timer_get(rtc_sync_timeout_us);
    uint32_t prediv_s, ssr, tr, dr;
    for (;;) {
        // Waiting happens outside the critical section so that other threads can run; the
        // one-second limit covers all retries.
        if (!(RTC->ICSR & RTC_ICSR_RSF)) {
            opal_thread_yield();
            if (opal_hal_cortex_timer_is_expired(timeout)) opal_crash("RTC sync timeout: RS flag not set in time");
            continue;
        }
        OPAL_CRITICAL_ENTER();
        // Another reader may have cleared RSF since the first test.
        if (!(RTC->ICSR & RTC_ICSR_RSF)) {
            OPAL_CRITICAL_EXIT();
            continue;
        }
        prediv_s = (uint32_t(RTC->PRER) & RTC_PRER_PREDIV_S_Msk) >> RTC_PRER_PREDIV_S_Pos;
        // Reading SSR freezes TR and DR until DR is read, so DR comes last.
        ssr = RTC->SSR;
        tr = RTC->TR;
        dr = RTC->DR;
        rtc_clear_rsf();
        OPAL_CRITICAL_EXIT();
        break;
    }

    DateTimeMs result{};
    result.dt = rtc_decode(tr, dr);
    if (ssr > prediv_s) {
        // A pending shift has run the sub-seconds past the second shown.
        result.dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&result.dt) - 1);
        // With prediv_s 255, ssr 300 becomes 44 after the second taken off above, giving 824 ms.
        ssr %= prediv_s + 1u;
    }
    // SSR counts down: 127 of 255 gives 128 * 1000 / 256 = 500 ms, and the largest result is 996.
    result.millis = uint16_t((prediv_s - ssr) * 1000u / (prediv_s + 1u));
    return result;
}

void opal_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(datetime != nullptr);
    // Beyond 999 the sub-second correction would wrap and shift the clock
    // by minutes.
    opal_check(datetime->millis <= 999);
    // Only millis is range-checked; the other fields, weekday included, are written as the caller
    // gives them.
    const DateTime& dt = datetime->dt;
    OPAL_CRITICAL_ENTER();
    rtc_unlock();
    rtc_enter_init();
    RTC->TR = (uint32_t(RTC->TR) & RTC_TR_PM) | (bcd_encode(dt.time.hour) << RTC_TR_HU_Pos) |
              (bcd_encode(dt.time.minute) << RTC_TR_MNU_Pos) | (bcd_encode(dt.time.second) << RTC_TR_SU_Pos);
    RTC->DR = (uint32_t(RTC->DR) & ~RTC_DR_DATE_Msk) |
              (bcd_encode(uint32_t(dt.date.year - rtc_year_base)) << RTC_DR_YU_Pos) |
              ((uint32_t(dt.date.dayofweek) << RTC_DR_WDU_Pos) & RTC_DR_WDU_Msk) |
              (bcd_encode(dt.date.month) << RTC_DR_MU_Pos) | (bcd_encode(dt.date.dayofmonth) << RTC_DR_DU_Pos);
    RTC->ICSR &= ~RTC_ICSR_INIT;
    // The shift below must wait until the restarted calendar has synchronised.
    while (!(RTC->ICSR & RTC_ICSR_RSF)) {}
    const uint32_t prediv_s = (uint32_t(RTC->PRER) & RTC_PRER_PREDIV_S_Msk) >> RTC_PRER_PREDIV_S_Pos;
    // The shift adds one second and takes back subfs / 256: 500 ms gives 255 - 128 = 127, a net
    // advance of about 504 ms. Until the counter runs down, SSR can exceed prediv_s, the case the
    // reader corrects.
    const uint32_t subfs = prediv_s - (prediv_s + 1u) * datetime->millis / 1000u;
    RTC->SHIFTR = RTC_SHIFTR_ADD1S | (subfs << RTC_SHIFTR_SUBFS_Pos);
    rtc_lock();
    OPAL_CRITICAL_EXIT();
}

uint64_t opal_hal_rtc_get_timestamp(void) {
    // Milliseconds are dropped, not rounded.
    const DateTimeMs now = opal_hal_rtc_get_datetime();
    return uint64_t(datetime_datetime_to_timestamp(&now.dt));
}
