// Core timing and control over the DWT cycle counter and the SCB.
//
// On the virtual device the cycle counter follows virtual time, so these
// busy-waits spend virtual time exactly as the device spends real time.

#include "opal_hal_cortex.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/icache.h"
#include "opal_hal/regs/memory_map.h"
#include "opal_hal/regs/pwr.h"

namespace {

constexpr uint32_t DEMCR_TRCENA = 1u << 24;
constexpr uint32_t DEMCR_MON_EN = 1u << 16;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t AIRCR_PRIGROUP_Msk = 7u << 8;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
constexpr uint32_t NVIC_BANKS = 5;

uint32_t cortex_cycles_per_us() { return SystemCoreClock / 1000000u; }

uint32_t cortex_cycles_for(uint32_t microseconds) {
    const uint32_t per_us = cortex_cycles_per_us();
    opal_check(microseconds < 0xFFFFFFFFu / per_us);
    return microseconds * per_us;
}

constexpr uint32_t jump_target_address(OpalHalCortexJumpType type) {
    switch (type) {
    case OpalHalCortexJumpDFU: return SYSTEM_MEMORY_BASE;
    case OpalHalCortexJumpSRAM: return SRAM1_BASE;
    case OpalHalCortexJumpFlash: return FLASH_BASE;
    }
    return 0;
}

} // namespace

void opal_hal_cortex_init_early(void) {
    CoreDebug->DEMCR |= DEMCR_TRCENA | DEMCR_MON_EN;
    DWT->CYCCNT = 0;
    DWT->CTRL |= DWT_CTRL_CYCCNTENA;
    FLASH->ACR |= FLASH_ACR_PRFTEN;
    ICACHE->CR &= ~ICACHE_CR_WAYSEL;
    ICACHE->CR |= ICACHE_CR_EN;
}

void opal_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t cycles = cortex_cycles_for(microseconds);
    const uint32_t start = DWT->CYCCNT;
    while (uint32_t(DWT->CYCCNT - start) < cycles) {}
}

// The runtime's busy-wait. It may run before the start-up has set the
// cycle counter going; a wait on a stopped counter would never end.
void opal_delay_us(uint32_t us) {
    if (!(DWT->CTRL & DWT_CTRL_CYCCNTENA)) {
        CoreDebug->DEMCR |= DEMCR_TRCENA;
        DWT->CTRL |= DWT_CTRL_CYCCNTENA;
    }
    opal_hal_cortex_delay_us(us);
}

OpalHalCortexTimer opal_hal_cortex_timer_get(uint32_t microseconds) {
    OpalHalCortexTimer timer;
    timer.value = cortex_cycles_for(microseconds);
    timer.start = DWT->CYCCNT;
    return timer;
}

bool opal_hal_cortex_timer_is_expired(OpalHalCortexTimer timer) {
    return uint32_t(DWT->CYCCNT - timer.start) >= timer.value;
}

void opal_hal_cortex_system_reset(void) {
    __DSB();
    SCB->AIRCR = AIRCR_VECTKEY | (SCB->AIRCR & AIRCR_PRIGROUP_Msk) | AIRCR_SYSRESETREQ;
    __DSB();
    for (;;) {
        __NOP();
    }
}

void opal_hal_cortex_jump(OpalHalCortexJumpType type) {
    const uint32_t address = jump_target_address(type);
    opal_check(address != 0, "Invalid parameter");

    __disable_irq();
    SysTick->CTRL &= ~(SYSTICK_CTRL_ENABLE | SYSTICK_CTRL_TICKINT);
    for (uint32_t bank = 0; bank < NVIC_BANKS; bank++) {
        NVIC->ICER[bank] = 0xFFFFFFFFu;
        NVIC->ICPR[bank] = 0xFFFFFFFFu;
    }
    PWR->UCPDR &= ~PWR_UCPDR_UCPD_DBDIS;
    ICACHE->CR |= ICACHE_CR_CACHEINV;
    while (ICACHE->SR & ICACHE_SR_BUSYF) {}
    ICACHE->CR &= ~ICACHE_CR_EN;
    SCB->VTOR = address;
    __DSB();
    __ISB();
    bramble_enter_image(address);
    // A branch that comes back found no image there.
    opal_crash("Jump failed");
}
