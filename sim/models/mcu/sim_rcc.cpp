// RCC and PWR model. See sim_rcc.h.

#include "sim/models/mcu/sim_rcc.h"

#include <cstddef>
#include <cstring>

#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/mcu/sim_rtc.h"

namespace {

// MSIS has to be on and ready here, because a zeroed CFGR1 selects it as the system clock.
constexpr uint32_t rcc_cr_reset = RCC_CR_MSISON | RCC_CR_MSISRDY | RCC_CR_MSIKON | RCC_CR_MSIKRDY;
// On/ready pairs of the oscillators and PLLs in CR.
constexpr uint32_t rcc_cr_ready_pairs[][2] = {
    {RCC_CR_MSISON, RCC_CR_MSISRDY},
    {RCC_CR_MSIKON, RCC_CR_MSIKRDY},
    {RCC_CR_HSION, RCC_CR_HSIRDY},
    {RCC_CR_HSI48ON, RCC_CR_HSI48RDY},
    {RCC_CR_HSEON, RCC_CR_HSERDY},
    {RCC_CR_PLL1ON, RCC_CR_PLL1RDY},
    {RCC_CR_PLL2ON, RCC_CR_PLL2RDY},
    {RCC_CR_PLL3ON, RCC_CR_PLL3RDY},
};
// Stripped from whatever the firmware writes to CR. It has to cover each ready bit of the pair
// table, or a write could set a ready bit whose oscillator is off.
constexpr uint32_t rcc_cr_ready_mask = RCC_CR_MSISRDY | RCC_CR_MSIKRDY | RCC_CR_HSIRDY | RCC_CR_HSI48RDY |
                                       RCC_CR_HSERDY | RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY;
// BDCR bits the hardware owns.
constexpr uint32_t rcc_bdcr_status = RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY | RCC_BDCR_LSECSSD;

// Held apart from the register storage, because sim_rcc_system_reset zeroes that whole block while
// BDCR has to survive it.
struct RccModel {
    uint32_t bdcr = 0;
    bool lse_failed = false; // the crystal stopped (injected)
};
RccModel g_rcc;

uint32_t& reg(volatile uint32_t* backing) { return *const_cast<uint32_t*>(backing); }

// There is no start-up time: a CR write that sets PLL1ON stores PLL1RDY with it, so the firmware's
// first poll succeeds.
uint32_t rcc_ready_for(uint32_t cr) {
    uint32_t ready = 0;
    for (const auto& pair : rcc_cr_ready_pairs) {
        if (cr & pair[0]) ready |= pair[1];
    }
    return ready;
}

// SW value to the ready bit its source needs: MSIS, HSI16, HSE, PLL1.
constexpr uint32_t rcc_sw_ready[4] = {RCC_CR_MSISRDY, RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLL1RDY};

constexpr uint64_t kMsisHz = 4000000, kHsiHz = 16000000, kHseHz = 16000000, kLseHz = 32768;

// The system clock (SYSCLK) of the current set-up: MSIS at its 4 MHz reset
// range, HSI16, the 16 MHz crystal or PLL1 R.
uint64_t rcc_sysclk_hz() {
    RCC_TypeDef* rcc = RCC;
    // SWS and not SW decides, because a refused switch leaves SWS at the old source while SW
    // already holds the requested one.
    const uint32_t sws = (*rcc->CFGR1.raw() & RCC_CFGR1_SWS_Msk) >> RCC_CFGR1_SWS_Pos;
    uint64_t sysclk = kMsisHz;
    if (sws == 1) sysclk = kHsiHz;
    if (sws == 2) sysclk = kHseHz;
    if (sws == 3) {
        const uint32_t cfgr = *rcc->PLL1CFGR.raw();
        const uint32_t divr = *rcc->PLL1DIVR.raw();
        const uint32_t src = (cfgr & RCC_PLL1CFGR_PLL1SRC_Msk) >> RCC_PLL1CFGR_PLL1SRC_Pos;
        // With no PLL source selected the input is 0 Hz, and so is the result.
        const uint64_t in = src == 1 ? kMsisHz : src == 2 ? kHsiHz : src == 3 ? kHseHz : 0;
        const uint64_t m = ((cfgr & RCC_PLL1CFGR_PLL1M_Msk) >> RCC_PLL1CFGR_PLL1M_Pos) + 1;
        // M, N and R are stored as the factor minus one, so a field of 0 means 1 and no divisor
        // can be zero.
        const uint64_t n = ((divr & RCC_PLL1DIVR_PLL1N_Msk) >> RCC_PLL1DIVR_PLL1N_Pos) + 1;
        const uint64_t r = ((divr & RCC_PLL1DIVR_PLL1R_Msk) >> RCC_PLL1DIVR_PLL1R_Pos) + 1;
        // Example: the 16 MHz crystal with fields M = 0, N = 19 and R = 1 gives 16 MHz / 1 * 20 /
        // 2 = 160 MHz.
        sysclk = in / m * n / r;
    }
    return sysclk;
}

// The core clock (HCLK): the system clock through the AHB prescaler. The
// cycle counter counts it.
uint64_t rcc_core_clock_hz() {
    const uint64_t sysclk = rcc_sysclk_hz();
    const uint32_t hpre = (*RCC->CFGR2.raw() & RCC_CFGR2_HPRE_Msk) >> RCC_CFGR2_HPRE_Pos;
    static constexpr uint32_t hpre_shift[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // 1000 = /2 ... 1111 = /512
    // Values below 8 do not divide. The table has no /32 step: 1011 shifts by 4 (/16) and 1100 by
    // 6 (/64). Example: 160 MHz with 1001 shifts by 2 and gives 40 MHz.
    return hpre < 8 ? sysclk : sysclk >> hpre_shift[hpre - 8];
}

// Works from the stored registers, so a write handler has to store its new value before calling
// this.
void rcc_update_core_clock() { sim_core_cm33_set_core_clock_hz(rcc_core_clock_hz()); }

uint32_t rcc_read(void*, uint32_t offset, volatile uint32_t* backing) {
    if (offset == offsetof(RCC_TypeDef, BDCR)) return g_rcc.bdcr;
    return *backing;
}

// Three cases in a fixed order: write protection first, so that a protected BDRST does nothing,
// then the reset request, then an ordinary write whose ready bits are derived from the enables.
void rcc_write_bdcr(uint32_t value) {
    if (!sim_pwr_backup_writable()) {
        // The device ignores the write; one that would have changed
        // something is a change lost, and reported.
        if ((value & ~rcc_bdcr_status) != (g_rcc.bdcr & ~rcc_bdcr_status)) {
            sim_mcu_fault("RCC", "BDCR written while the backup domain is write-protected (0x%08x)", value);
        }
        return;
    }
    // The other bits of a write with BDRST are ignored. Both halves of the domain are cleared,
    // here and in the RTC model. BDRST then reads as set until a later write leaves it out.
    if (value & RCC_BDCR_BDRST) {
        sim_rcc_backup_domain_reset();
        sim_rtc_backup_domain_reset();
        g_rcc.bdcr = RCC_BDCR_BDRST;
        return;
    }
    // The ready bits are dropped and worked out afresh below, so switching LSEON off also clears
    // LSERDY. LSECSSD is carried over: no ordinary write clears it, a backup-domain reset does.
    uint32_t next = (value & ~rcc_bdcr_status) | (g_rcc.bdcr & RCC_BDCR_LSECSSD);
    if ((next & RCC_BDCR_LSEON) && !g_rcc.lse_failed) next |= RCC_BDCR_LSERDY;
    // Depends on the LSERDY just derived, so this has to follow the line above; a stopped crystal
    // holds both ready bits low.
    if ((next & RCC_BDCR_LSERDY) && (next & RCC_BDCR_LSESYSEN)) next |= RCC_BDCR_LSESYSRDY;
    g_rcc.bdcr = next;
}

void rcc_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    RCC_TypeDef* rcc = RCC;
    switch (offset) {
    case offsetof(RCC_TypeDef, CR): {
        const uint32_t old = reg(backing);
        if ((old & RCC_CR_PLL1ON) && !(value & RCC_CR_PLL1ON)) {
            const uint32_t sws = (uint32_t(*rcc->CFGR1.raw()) & RCC_CFGR1_SWS_Msk) >> RCC_CFGR1_SWS_Pos;
            if (sws == RCC_CFGR1_SW_PLL1) sim_mcu_fault("RCC", "PLL1 switched off while it clocks the system");
        }
        // When reports are being collected, the write still goes ahead after a fault, and PLL1
        // loses its ready bit.
        reg(backing) = (value & ~rcc_cr_ready_mask) | rcc_ready_for(value);
        break;
    }
    case offsetof(RCC_TypeDef, CFGR1): {
        const uint32_t sw = (value & RCC_CFGR1_SW_Msk) >> RCC_CFGR1_SW_Pos;
        const uint32_t cr = *rcc->CR.raw();
        uint32_t sws = (reg(backing) & RCC_CFGR1_SWS_Msk) >> RCC_CFGR1_SWS_Pos;
        // A source that is not ready leaves SWS as it was, so firmware polling SWS for the new
        // source never sees it, and the core clock stays on the old one.
        if (cr & rcc_sw_ready[sw]) {
            sws = sw;
        } else {
            sim_mcu_fault("RCC", "system clock switched to source %u that is not ready", sw);
        }
        reg(backing) = (value & ~RCC_CFGR1_SWS_Msk) | (sws << RCC_CFGR1_SWS_Pos);
        rcc_update_core_clock();
        break;
    }
    case offsetof(RCC_TypeDef, CFGR2):
        reg(backing) = value;
        rcc_update_core_clock();
        break;
    case offsetof(RCC_TypeDef, PLL1CFGR):
    case offsetof(RCC_TypeDef, PLL1DIVR):
        // Writing the same value again is not reported. The core clock is not recomputed here; new
        // dividers count from the next CFGR1 or CFGR2 write, which fits the order configure,
        // enable, switch.
        if ((*rcc->CR.raw() & RCC_CR_PLL1ON) && value != reg(backing)) {
            sim_mcu_fault("RCC", "PLL1 configured while it runs");
        }
        reg(backing) = value;
        break;
    case offsetof(RCC_TypeDef, BDCR): rcc_write_bdcr(value); break;
    // Writing 1 to a bit clears the matching flag in CIFR; CICR itself stores nothing.
    case offsetof(RCC_TypeDef, CICR): *rcc->CIFR.raw() = *rcc->CIFR.raw() & ~value; break;
    default: reg(backing) = value; break;
    }
}

void pwr_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    if (offset == offsetof(PWR_TypeDef, VOSR)) {
        // The regulator settles at once: VOSRDY (and BOOSTRDY) follow.
        constexpr uint32_t boostrdy = 1u << 14;
        // Both bits belong to the hardware, so whatever the firmware wrote there is discarded
        // before they are derived.
        value &= ~(PWR_VOSR_VOSRDY | boostrdy);
        value |= PWR_VOSR_VOSRDY;
        if (value & PWR_VOSR_BOOSTEN) value |= boostrdy;
    }
    reg(backing) = value;
}

constexpr SimRegOps rcc_ops = {rcc_read, rcc_write};
constexpr SimRegOps pwr_ops = {nullptr, pwr_write};

} // namespace

OPAL_REG_BLOCK_DEFINE(RCC_TypeDef, RCC);
OPAL_REG_BLOCK_DEFINE(PWR_TypeDef, PWR);

// Leaves the BDCR state alone; a backup-domain reset clears it.
void sim_rcc_attach() {
    sim_regs_attach(RCC, sizeof(RCC_TypeDef), &rcc_ops, nullptr);
    sim_regs_attach(PWR, sizeof(PWR_TypeDef), &pwr_ops, nullptr);
}

void sim_rcc_system_reset() {
    // Plain storage back to zero, then the documented reset values.
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(RCC); r < reinterpret_cast<OpalReg32*>(RCC + 1); r++) {
        *r->raw() = 0;
    }
    // This clears DBP too, so after a system reset the backup domain is write-protected until the
    // firmware sets DBP again.
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(PWR); r < reinterpret_cast<OpalReg32*>(PWR + 1); r++) {
        *r->raw() = 0;
    }
    *RCC->CR.raw() = rcc_cr_reset;
    *RCC->AHB1ENR.raw() = (1u << 8) | (1u << 30) | (1u << 31);     // FLASH, DCACHE1, SRAM1
    *RCC->AHB2ENR1.raw() = (1u << 30) | (1u << 31);                // SRAM2, SRAM3
    *RCC->AHB3ENR.raw() = 1u << 31;                                // SRAM4
    *RCC->AHB2ENR2.raw() = 1u << 31;                               // SRAM5
    *PWR->VOSR.raw() = PWR_VOSR_VOSRDY | (1u << PWR_VOSR_VOS_Pos); // range 4
    // With SWS and HPRE both zero this gives the 4 MHz of MSIS. It has to come after the registers
    // are set.
    rcc_update_core_clock();
}

// Also ends an injected crystal failure, so the LSE can become ready again.
void sim_rcc_backup_domain_reset() {
    g_rcc.bdcr = 0;
    g_rcc.lse_failed = false;
}

uint32_t sim_rcc_bdcr() { return g_rcc.bdcr; }
// Takes the value as it is, with no protection check and no derived ready bits, so a saved LSE
// state returns already running.
void sim_rcc_set_bdcr(uint32_t value) { g_rcc.bdcr = value; }

bool sim_pwr_backup_writable() { return (*PWR->DBPR.raw() & PWR_DBPR_DBP) != 0; }

// With a stopped crystal, lse_failed keeps later BDCR writes from raising LSERDY again until a
// backup-domain reset. The interrupt is raised in both cases.
void sim_rcc_inject_lse_failure(bool lse_alive) {
    g_rcc.bdcr |= RCC_BDCR_LSECSSD;
    if (!lse_alive) {
        g_rcc.lse_failed = true;
        g_rcc.bdcr &= ~(RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY);
    }
    sim_irq_set_pending(TAMP_IRQn);
}

uint64_t sim_rcc_usart_kernel_clock_hz(uint32_t port) {
    // USARTxSEL: two bits per port, USART1 to UART5 in CCIPR1 from bit 0,
    // USART6 in CCIPR2 at bit 16.
    RCC_TypeDef* rcc = RCC;
    // Example: port 2 (USART3) uses bits 4 and 5 of CCIPR1.
    const uint32_t sel = port < 5 ? (*rcc->CCIPR1.raw() >> (2 * port)) & 3u : (*rcc->CCIPR2.raw() >> 16) & 3u;
    if (sel == 1) return rcc_sysclk_hz();
    if (sel == 2) return kHsiHz;
    if (sel == 3) return kLseHz;
    // PCLK2 for USART1, PCLK1 for the others: HCLK through the APB
    // prescaler (0xx none, 100 /2, 101 /4, 110 /8, 111 /16).
    const uint32_t cfgr2 = *rcc->CFGR2.raw();
    const uint32_t ppre = port == 0 ? (cfgr2 & RCC_CFGR2_PPRE2_Msk) >> RCC_CFGR2_PPRE2_Pos
                                    : (cfgr2 & RCC_CFGR2_PPRE1_Msk) >> RCC_CFGR2_PPRE1_Pos;
    // Example: 101 is 5, a shift by 2, so a 160 MHz core clock gives 40 MHz.
    return ppre < 4 ? rcc_core_clock_hz() : rcc_core_clock_hz() >> (ppre - 3);
}
