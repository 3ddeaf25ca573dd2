// The Cortex-M33 core as the firmware sees it: intrinsics for the
// interrupt masks and barriers, and the core's register blocks (NVIC, SCB,
// SysTick, DWT, debug control) with the NVIC helper functions.
//
// On the device the intrinsics are single instructions and the blocks sit at
// their architectural addresses. On the virtual device the intrinsics call the
// virtual CPU and the blocks are register proxies its models serve, so the
// same code masks the same interrupts and sees the same pending bits.
//
// Layout note: the byte-wide priority arrays (NVIC IPR, SCB SHPR) are words
// here, four priorities per word; use NVIC_SetPriority/NVIC_GetPriority.
#pragma once

#include <stdint.h>

#include "opal_hal/regs/reg.h"

// --- exception numbers ----------------------------------------------------------------
// Device interrupts are 0 and up (the device's IRQ numbers); the core's own
// exceptions are negative, as IPSR - 16.
typedef int32_t IRQn_Type;
enum : int32_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SecureFault_IRQn = -9,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
};

#ifndef __NVIC_PRIO_BITS
#define __NVIC_PRIO_BITS 4u
#endif

// --- register blocks ----------------------------------------------------------------------

struct NVIC_Type {
    OpalReg32 ISER[16]; // 0x000 set enable
    OpalReg32 RESERVED0[16];
    OpalReg32 ICER[16]; // 0x080 clear enable
    OpalReg32 RESERVED1[16];
    OpalReg32 ISPR[16]; // 0x100 set pending
    OpalReg32 RESERVED2[16];
    OpalReg32 ICPR[16]; // 0x180 clear pending
    OpalReg32 RESERVED3[16];
    OpalReg32 IABR[16]; // 0x200 active (read only)
    OpalReg32 RESERVED4[16];
    OpalReg32 ITNS[16]; // 0x280 target non-secure
    OpalReg32 RESERVED5[16];
    OpalReg32 IPR[124]; // 0x300 priorities, one byte each
    OpalReg32 RESERVED6[580];
    OpalReg32 STIR; // 0xE00 software trigger
};

struct SCB_Type {
    OpalReg32 CPUID;      // 0x00
    OpalReg32 ICSR;       // 0x04 interrupt control and state
    OpalReg32 VTOR;       // 0x08 vector table offset
    OpalReg32 AIRCR;      // 0x0C application interrupt and reset control
    OpalReg32 SCR;        // 0x10 system control
    OpalReg32 CCR;        // 0x14 configuration and control
    OpalReg32 SHPR[3];    // 0x18 system handler priorities (bytes 4..15)
    OpalReg32 SHCSR;      // 0x24 system handler control and state
    OpalReg32 CFSR;       // 0x28 configurable fault status
    OpalReg32 HFSR;       // 0x2C hard fault status
    OpalReg32 DFSR;       // 0x30 debug fault status
    OpalReg32 MMFAR;      // 0x34 memory management fault address
    OpalReg32 BFAR;       // 0x38 bus fault address
    OpalReg32 AFSR;       // 0x3C auxiliary fault status
    OpalReg32 ID_PFR[2];  // 0x40
    OpalReg32 ID_DFR;     // 0x48
    OpalReg32 ID_AFR;     // 0x4C
    OpalReg32 ID_MMFR[4]; // 0x50
    OpalReg32 ID_ISAR[6]; // 0x60
    OpalReg32 CLIDR;      // 0x78
    OpalReg32 CTR;        // 0x7C
    OpalReg32 CCSIDR;     // 0x80
    OpalReg32 CSSELR;     // 0x84
    OpalReg32 CPACR;      // 0x88 coprocessor access control
    OpalReg32 NSACR;      // 0x8C
};

struct SysTick_Type {
    OpalReg32 CTRL;  // 0x00
    OpalReg32 LOAD;  // 0x04
    OpalReg32 VAL;   // 0x08
    OpalReg32 CALIB; // 0x0C
};

struct DWT_Type {
    OpalReg32 CTRL;     // 0x00
    OpalReg32 CYCCNT;   // 0x04 cycle counter (core clock)
    OpalReg32 CPICNT;   // 0x08
    OpalReg32 EXCCNT;   // 0x0C
    OpalReg32 SLEEPCNT; // 0x10
    OpalReg32 LSUCNT;   // 0x14
    OpalReg32 FOLDCNT;  // 0x18
    OpalReg32 PCSR;     // 0x1C
};

struct CoreDebug_Type {
    OpalReg32 DHCSR; // 0x00 debug halting control and status
    OpalReg32 DCRSR; // 0x04
    OpalReg32 DCRDR; // 0x08
    OpalReg32 DEMCR; // 0x0C debug exception and monitor control
};
typedef CoreDebug_Type DCB_Type;

OPAL_REG_BLOCK(NVIC_Type, NVIC, 0xE000E100u);
OPAL_REG_BLOCK(SCB_Type, SCB, 0xE000ED00u);
OPAL_REG_BLOCK(SysTick_Type, SysTick, 0xE000E010u);
OPAL_REG_BLOCK(DWT_Type, DWT, 0xE0001000u);
OPAL_REG_BLOCK(CoreDebug_Type, CoreDebug, 0xE000EDF0u);
#define NVIC OPAL_REG_PTR(NVIC_Type, NVIC, 0xE000E100u)
#define SCB OPAL_REG_PTR(SCB_Type, SCB, 0xE000ED00u)
#define SysTick OPAL_REG_PTR(SysTick_Type, SysTick, 0xE000E010u)
#define DWT OPAL_REG_PTR(DWT_Type, DWT, 0xE0001000u)
#define CoreDebug OPAL_REG_PTR(CoreDebug_Type, CoreDebug, 0xE000EDF0u)
#define DCB CoreDebug

// --- bits ----------------------------------------------------------------------------------

#define SCB_ICSR_PENDSVSET_Msk (1u << 28)
#define SCB_ICSR_PENDSVCLR_Msk (1u << 27)
#define SCB_ICSR_PENDSTSET_Msk (1u << 26)
#define SCB_ICSR_PENDSTCLR_Msk (1u << 25)
#define SCB_ICSR_VECTACTIVE_Msk 0x1FFu

#define SCB_AIRCR_VECTKEY_Pos 16u
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFu << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP_Msk (7u << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1u << 2)

#define SCB_SCR_SLEEPDEEP_Msk (1u << 2)
#define SCB_CCR_UNALIGN_TRP_Msk (1u << 3)
#define SCB_CCR_DIV_0_TRP_Msk (1u << 4)

#define SCB_SHCSR_MEMFAULTENA_Msk (1u << 16)
#define SCB_SHCSR_BUSFAULTENA_Msk (1u << 17)
#define SCB_SHCSR_USGFAULTENA_Msk (1u << 18)
#define SCB_SHCSR_SECUREFAULTENA_Msk (1u << 19)

// CFSR: memory management (bits 0-7), bus (8-15) and usage (16-31) faults.
#define SCB_CFSR_IACCVIOL_Msk (1u << 0)
#define SCB_CFSR_DACCVIOL_Msk (1u << 1)
#define SCB_CFSR_MUNSTKERR_Msk (1u << 3)
#define SCB_CFSR_MSTKERR_Msk (1u << 4)
#define SCB_CFSR_MLSPERR_Msk (1u << 5)
#define SCB_CFSR_MMARVALID_Msk (1u << 7)
#define SCB_CFSR_IBUSERR_Msk (1u << 8)
#define SCB_CFSR_PRECISERR_Msk (1u << 9)
#define SCB_CFSR_IMPRECISERR_Msk (1u << 10)
#define SCB_CFSR_UNSTKERR_Msk (1u << 11)
#define SCB_CFSR_STKERR_Msk (1u << 12)
#define SCB_CFSR_LSPERR_Msk (1u << 13)
#define SCB_CFSR_BFARVALID_Msk (1u << 15)
#define SCB_CFSR_UNDEFINSTR_Msk (1u << 16)
#define SCB_CFSR_INVSTATE_Msk (1u << 17)
#define SCB_CFSR_INVPC_Msk (1u << 18)
#define SCB_CFSR_NOCP_Msk (1u << 19)
#define SCB_CFSR_STKOF_Msk (1u << 20)
#define SCB_CFSR_UNALIGNED_Msk (1u << 24)
#define SCB_CFSR_DIVBYZERO_Msk (1u << 25)

#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)

#define DWT_CTRL_CYCCNTENA_Msk (1u << 0)

#define CoreDebug_DHCSR_C_DEBUGEN_Msk (1u << 0)
#define CoreDebug_DEMCR_MON_EN_Msk (1u << 16)
#define CoreDebug_DEMCR_TRCENA_Msk (1u << 24)
#define DCB_DHCSR_C_DEBUGEN_Msk CoreDebug_DHCSR_C_DEBUGEN_Msk
#define DCB_DEMCR_MON_EN_Msk CoreDebug_DEMCR_MON_EN_Msk
#define DCB_DEMCR_TRCENA_Msk CoreDebug_DEMCR_TRCENA_Msk

// --- intrinsics ------------------------------------------------------------------------------

#if defined(BRAMBLE_SIM)

// The virtual CPU's side (sim/core).
extern "C" {
uint32_t bramble_cpu_get_primask(void);
void bramble_cpu_set_primask(uint32_t value);
uint32_t bramble_cpu_get_basepri(void);
void bramble_cpu_set_basepri(uint32_t value);
uint32_t bramble_cpu_get_ipsr(void);
void bramble_cpu_wait_for_interrupt(void);
void bramble_cpu_barrier(void);
void bramble_cpu_breakpoint(uint32_t value);
void bramble_cpu_nop(void);
void bramble_cpu_enter_image(uint32_t vector_table);
}

inline void __disable_irq(void) { bramble_cpu_set_primask(1); }
inline void __enable_irq(void) { bramble_cpu_set_primask(0); }
inline uint32_t __get_PRIMASK(void) { return bramble_cpu_get_primask(); }
inline void __set_PRIMASK(uint32_t value) { bramble_cpu_set_primask(value); }
inline uint32_t __get_BASEPRI(void) { return bramble_cpu_get_basepri(); }
inline void __set_BASEPRI(uint32_t value) { bramble_cpu_set_basepri(value); }
inline uint32_t __get_IPSR(void) { return bramble_cpu_get_ipsr(); }
inline void __WFI(void) { bramble_cpu_wait_for_interrupt(); }
inline void __DSB(void) { bramble_cpu_barrier(); }
inline void __ISB(void) { bramble_cpu_barrier(); }
inline void __DMB(void) { bramble_cpu_barrier(); }
inline void __NOP(void) { bramble_cpu_nop(); }
#define __BKPT(value) bramble_cpu_breakpoint(value)
inline void bramble_enter_image(uint32_t vector_table) { bramble_cpu_enter_image(vector_table); }

#else

inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
inline uint32_t __get_PRIMASK(void) {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}
inline void __set_PRIMASK(uint32_t value) { __asm volatile("msr primask, %0" ::"r"(value) : "memory"); }
inline uint32_t __get_BASEPRI(void) {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline void __set_BASEPRI(uint32_t value) { __asm volatile("msr basepri, %0" ::"r"(value) : "memory"); }
inline uint32_t __get_IPSR(void) {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
inline void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }
inline void __NOP(void) { __asm volatile("nop"); }
// Hands the processor to the image whose vector table is at `vector_table`:
// the main stack pointer from its first word, BASEPRI and CONTROL cleared
// (privileged, main stack), then a branch to its reset entry (the second
// word). On the virtual device it returns where there is no image to enter.
inline void bramble_enter_image(uint32_t vector_table) {
    const uint32_t stack = *reinterpret_cast<volatile const uint32_t*>(vector_table);
    const uint32_t entry = *reinterpret_cast<volatile const uint32_t*>(vector_table + 4u);
    __asm volatile(
        "msr msp, %0\n"
        "movs r2, #0\n"
        "msr basepri, r2\n"
        "msr control, r2\n"
        "isb\n"
        "bx %1\n"
        :
        : "r"(stack), "r"(entry)
        : "r2", "memory");
}
#define __BKPT(value) __asm volatile("bkpt " #value)

#endif

// --- NVIC and system reset -------------------------------------------------------------------------

inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) NVIC->ISER[(uint32_t)IRQn >> 5] = 1u << ((uint32_t)IRQn & 31u);
}

inline void NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        NVIC->ICER[(uint32_t)IRQn >> 5] = 1u << ((uint32_t)IRQn & 31u);
        __DSB();
        __ISB();
    }
}

inline uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) return 0;
    return (NVIC->ISER[(uint32_t)IRQn >> 5] >> ((uint32_t)IRQn & 31u)) & 1u;
}

inline void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) NVIC->ISPR[(uint32_t)IRQn >> 5] = 1u << ((uint32_t)IRQn & 31u);
}

inline void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) NVIC->ICPR[(uint32_t)IRQn >> 5] = 1u << ((uint32_t)IRQn & 31u);
}

inline uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) return 0;
    return (NVIC->ISPR[(uint32_t)IRQn >> 5] >> ((uint32_t)IRQn & 31u)) & 1u;
}

inline uint32_t NVIC_GetActive(IRQn_Type IRQn) {
    if (IRQn < 0) return 0;
    return (NVIC->IABR[(uint32_t)IRQn >> 5] >> ((uint32_t)IRQn & 31u)) & 1u;
}

// `priority` is the preemption level 0 (most urgent) .. 15.
inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    uint32_t byte = (priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu;
    if (IRQn >= 0) {
        uint32_t shift = ((uint32_t)IRQn & 3u) * 8u;
        OpalReg32& reg = NVIC->IPR[(uint32_t)IRQn >> 2];
        reg = (reg & ~(0xFFu << shift)) | (byte << shift);
    } else {
        uint32_t index = ((uint32_t)IRQn & 0xFu) - 4u; // system handler bytes start at exception 4
        uint32_t shift = (index & 3u) * 8u;
        OpalReg32& reg = SCB->SHPR[index >> 2];
        reg = (reg & ~(0xFFu << shift)) | (byte << shift);
    }
}

inline uint32_t NVIC_GetPriority(IRQn_Type IRQn) {
    uint32_t byte;
    if (IRQn >= 0) {
        byte = (NVIC->IPR[(uint32_t)IRQn >> 2] >> (((uint32_t)IRQn & 3u) * 8u)) & 0xFFu;
    } else {
        uint32_t index = ((uint32_t)IRQn & 0xFu) - 4u;
        byte = (SCB->SHPR[index >> 2] >> ((index & 3u) * 8u)) & 0xFFu;
    }
    return byte >> (8u - __NVIC_PRIO_BITS);
}

[[noreturn]] inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = (0x5FAu << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) | SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) __NOP();
}
