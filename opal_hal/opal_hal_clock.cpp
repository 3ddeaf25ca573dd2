// The clock tree bring-up and kernel-clock checks over RCC, PWR and FLASH.
//
// Order matters: flash wait states and voltage range go up before the system
// clock does, and the AHB prescaler halves the clock across the switch to
// PLL1 so the core never sees a step from 4 to 160 MHz at once.

#include "opal_hal_clock.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal_bus.h"
#include "opal_hal_cortex.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"

constexpr const char* kTag = "OpalHalClock";

uint32_t SystemCoreClock = 4000000u;

namespace {

constexpr uint32_t reset_clock_hz = 4000000u;
constexpr uint32_t system_clock_hz = 160000000u;
constexpr uint32_t flash_latency = 4;
constexpr uint32_t voltage_range_1 = 3;
constexpr uint32_t pll1_m = 1;
constexpr uint32_t pll1_n = 10;
constexpr uint32_t pll1_p = 1;
constexpr uint32_t pll1_r = 1;
constexpr uint32_t msi_trim0 = 16;
constexpr uint32_t msik_range_100khz = 15;
constexpr uint32_t switch_settle_count = 80;

constexpr uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
constexpr uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;

void clock_wait_set(OpalReg32& reg, uint32_t bits) {
    while ((uint32_t(reg) & bits) != bits) {}
}

void clock_systick_start(uint32_t clock_hz, bool interrupt) {
    SysTick->LOAD = clock_hz / 1000u - 1u;
    SysTick->VAL = 0;
    SysTick->CTRL = SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_ENABLE;
    if (interrupt) SysTick->CTRL |= SYSTICK_CTRL_TICKINT;
}

uint32_t field(uint32_t value, uint32_t mask, uint32_t pos) { return (value & mask) >> pos; }

// PLL1 runs from HSE with M = 1, N = 10, P = 1: 160 MHz on P.
bool clock_pll1p_is_160mhz() {
    const uint32_t cfgr = RCC->PLL1CFGR;
    const uint32_t divr = RCC->PLL1DIVR;
    return field(cfgr, RCC_PLL1CFGR_PLL1SRC_Msk, RCC_PLL1CFGR_PLL1SRC_Pos) == RCC_PLL1CFGR_PLL1SRC_HSE &&
           field(cfgr, RCC_PLL1CFGR_PLL1M_Msk, RCC_PLL1CFGR_PLL1M_Pos) + 1 == pll1_m &&
           field(divr, RCC_PLL1DIVR_PLL1N_Msk, RCC_PLL1DIVR_PLL1N_Pos) + 1 == pll1_n &&
           field(divr, RCC_PLL1DIVR_PLL1P_Msk, RCC_PLL1DIVR_PLL1P_Pos) + 1 == pll1_p;
}

} // namespace

void opal_hal_clock_init_early(void) {
    SystemCoreClock = reset_clock_hz;
    clock_systick_start(SystemCoreClock, false);
}

void opal_hal_clock_init(void) {
    // 1. The tick stops while the clock changes.
    SysTick->CTRL &= ~SYSTICK_CTRL_TICKINT;

    // 2. SYSCFG clock; VDDIO2 powers the upper pins of port G.
    opal_hal_bus_enable(OpalHalBusSYSCFG);
    PWR->SVMCR |= PWR_SVMCR_IO2SV;

    // 3. Flash wait states.
    FLASH->ACR = (uint32_t(FLASH->ACR) & ~FLASH_ACR_LATENCY_Msk) | (flash_latency << FLASH_ACR_LATENCY_Pos);
    while (field(FLASH->ACR, FLASH_ACR_LATENCY_Msk, FLASH_ACR_LATENCY_Pos) != flash_latency) {}

    // 4. Voltage range 1.
    PWR->VOSR = (uint32_t(PWR->VOSR) & ~PWR_VOSR_VOS_Msk) | (voltage_range_1 << PWR_VOSR_VOS_Pos);
    clock_wait_set(PWR->VOSR, PWR_VOSR_VOSRDY);

    // 5. 16 MHz crystal.
    RCC->CR |= RCC_CR_HSEON;
    clock_wait_set(RCC->CR, RCC_CR_HSERDY);

    // 6. 32.768 kHz crystal, lowest drive.
    RCC->BDCR &= ~RCC_BDCR_LSEDRV_Msk;
    RCC->BDCR |= RCC_BDCR_LSESYSEN;
    RCC->BDCR |= RCC_BDCR_LSEON;
    clock_wait_set(RCC->BDCR, RCC_BDCR_LSERDY);

    // 7. PLL1 from HSE: 16 MHz / 1 * 10 / 1 = 160 MHz on P and R; Q stays off.
    RCC->PLL1CFGR =
        (uint32_t(RCC->PLL1CFGR) & ~(RCC_PLL1CFGR_PLL1SRC_Msk | RCC_PLL1CFGR_PLL1RGE_Msk | RCC_PLL1CFGR_PLL1M_Msk |
                                       RCC_PLL1CFGR_PLL1MBOOST_Msk | RCC_PLL1CFGR_PLL1FRACEN)) |
        (RCC_PLL1CFGR_PLL1SRC_HSE << RCC_PLL1CFGR_PLL1SRC_Pos) |
        (RCC_PLL1CFGR_PLL1RGE_8_16MHZ << RCC_PLL1CFGR_PLL1RGE_Pos) | ((pll1_m - 1) << RCC_PLL1CFGR_PLL1M_Pos);
    RCC->PLL1DIVR =
        (uint32_t(RCC->PLL1DIVR) & ~(RCC_PLL1DIVR_PLL1N_Msk | RCC_PLL1DIVR_PLL1P_Msk | RCC_PLL1DIVR_PLL1R_Msk)) |
        ((pll1_n - 1) << RCC_PLL1DIVR_PLL1N_Pos) | ((pll1_p - 1) << RCC_PLL1DIVR_PLL1P_Pos) |
        ((pll1_r - 1) << RCC_PLL1DIVR_PLL1R_Pos);
    RCC->PLL1CFGR |= RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1REN;
    RCC->CR |= RCC_CR_PLL1ON;
    clock_wait_set(RCC->CR, RCC_CR_PLL1RDY);

    // 8. Switch over with AHB at /2, let it settle, then every bus at /1.
    RCC->CFGR2 = (uint32_t(RCC->CFGR2) & ~RCC_CFGR2_HPRE_Msk) | RCC_CFGR2_HPRE_DIV2;
    RCC->CFGR1 = (uint32_t(RCC->CFGR1) & ~RCC_CFGR1_SW_Msk) | (RCC_CFGR1_SW_PLL1 << RCC_CFGR1_SW_Pos);
    while (field(RCC->CFGR1, RCC_CFGR1_SWS_Msk, RCC_CFGR1_SWS_Pos) != RCC_CFGR1_SW_PLL1) {}
    volatile uint32_t settle = switch_settle_count;
    while (settle > 0) {
        settle = settle - 1;
    }
    RCC->CFGR2 = uint32_t(RCC->CFGR2) & ~(RCC_CFGR2_HPRE_Msk | RCC_CFGR2_PPRE1_Msk | RCC_CFGR2_PPRE2_Msk);
    RCC->CFGR3 = uint32_t(RCC->CFGR3) & ~RCC_CFGR3_PPRE3_Msk;

    // 9. 1 kHz kernel tick on the new clock.
    SystemCoreClock = system_clock_hz;
    clock_systick_start(SystemCoreClock, true);

    // 10. 16 MHz internal oscillator.
    RCC->CR |= RCC_CR_HSION;
    clock_wait_set(RCC->CR, RCC_CR_HSIRDY);

    // 11. MSIK at 100 kHz, ranges taken from ICSCR1.
    RCC->ICSCR1 |= RCC_ICSCR1_MSIRGSEL;
    RCC->ICSCR2 = (uint32_t(RCC->ICSCR2) & ~RCC_ICSCR2_MSITRIM0_Msk) | (msi_trim0 << RCC_ICSCR2_MSITRIM0_Pos);
    RCC->ICSCR1 = (uint32_t(RCC->ICSCR1) & ~RCC_ICSCR1_MSIKRANGE_Msk) | (msik_range_100khz << RCC_ICSCR1_MSIKRANGE_Pos);
    RCC->CR |= RCC_CR_MSIKON;
    clock_wait_set(RCC->CR, RCC_CR_MSIKRDY);

    OPAL_LOG_I(kTag, "Init OK");
}

void opal_hal_clock_deinit_early(void) {}

uint32_t opal_hal_clock_get_freq(OpalHalClockHW hw) {
    switch (hw) {
    case OpalHalClockHwSdMmc12: opal_check(RCC->CCIPR2 & RCC_CCIPR2_SDMMCSEL); break;
    case OpalHalClockHwSAI1:
        opal_check(field(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL_Msk, RCC_CCIPR2_SAI1SEL_Pos) == RCC_CCIPR2_SAI1SEL_PLL1P);
        break;
    default: opal_crash("Unknown hardware");
    }
    opal_check(clock_pll1p_is_160mhz());
    return system_clock_hz;
}
