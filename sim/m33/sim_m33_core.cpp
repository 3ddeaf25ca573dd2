// The linked image on an emulated Cortex-M33 (Unicorn runs the instructions).
//
// What is ours and what is Unicorn's:
//  - Unicorn: the instruction set (Thumb-2, the FPU's single-precision
//    instructions), the core registers with MSP/PSP banked by CONTROL.SPSEL,
//    PRIMASK and BASEPRI as registers, MRS/MSR.
//  - Ours: everything an exception does. Unicorn's M-profile code stops on
//    SVC, on a branch to an EXC_RETURN value and on WFI without stacking,
//    unstacking or entering a handler (it has no NVIC): sim/core's exception
//    model decides which exception is taken (NVIC enable, pending, active,
//    priorities, PRIMASK/BASEPRI masking, late arrival and tail-chaining
//    follow from taking the most urgent ready exception at every exception
//    return); this file stacks the basic or extended (FPU) frame, aligns the
//    stack to 8 bytes, switches to the main stack, writes EXC_RETURN to lr,
//    loads the handler from the vector table at VTOR, and on the exception
//    return unstacks the frame from the stack EXC_RETURN names.
//  - Not modelled: lazy FP stacking (the FP part of a frame is written at
//    entry), the Security Extension's Non-secure state and stack limit
//    checks, the MPU, derived faults during stacking, escalation of a
//    disabled fault to HardFault by priority.
//  - Memory: SRAM is host memory; every peripheral address goes to the same
//    register blocks and models as the host-compiled device (sim_regs); the
//    flash array, the information page (OTP, unique id, flash size) and
//    backup SRAM are the models' own memory at their real addresses. Any
//    other address is a bus fault.
//  - Time: one cycle per instruction at the core clock the clock
//    controller's model sets; the models' virtual time is those cycles.
//    A block is counted as it is entered; what falls due while it runs
//    (a model event, an interrupt) is run before the next block.
//    WFI with nothing pending skips to the next model event; a spin that
//    provably changes nothing is skipped to it too ("the spin
//    fast-forward" below), its instructions counted.
#include "sim/m33/sim_m33_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/dbgmcu.h"
#include "opal_hal/regs/exti.h"
#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/gpio.h"
#include "opal_hal/regs/i2c.h"
#include "opal_hal/regs/icache.h"
#include "opal_hal/regs/memory_map.h"
#include "opal_hal/regs/mpu.h"
#include "opal_hal/regs/octospi.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/rng.h"
#include "opal_hal/regs/rtc.h"
#include "opal_hal/regs/sai.h"
#include "opal_hal/regs/sdmmc.h"
#include "opal_hal/regs/spi.h"
#include "opal_hal/regs/syscfg.h"
#include "opal_hal/regs/tamp.h"
#include "opal_hal/regs/tim.h"
#include "opal_hal/regs/ucpd.h"
#include "opal_hal/regs/usart.h"
#include "opal_hal/regs/usb_otg.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"

// The register blocks, weak: a program without some model (a test of the
// core alone) has no object for its block, and the block's addresses fault.
// clang-format off
extern NVIC_Type bramble_reg_block_NVIC __attribute__((weak));
extern SCB_Type bramble_reg_block_SCB __attribute__((weak));
extern SysTick_Type bramble_reg_block_SysTick __attribute__((weak));
extern DWT_Type bramble_reg_block_DWT __attribute__((weak));
extern CoreDebug_Type bramble_reg_block_CoreDebug __attribute__((weak));
extern DBGMCU_TypeDef bramble_reg_block_DBGMCU __attribute__((weak));
extern EXTI_TypeDef bramble_reg_block_EXTI __attribute__((weak));
extern FLASH_TypeDef bramble_reg_block_FLASH __attribute__((weak));
extern DMA_TypeDef bramble_reg_block_GPDMA1 __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOA __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOB __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOC __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOD __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOE __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOF __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOG __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOH __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOI __attribute__((weak));
extern GPIO_TypeDef bramble_reg_block_GPIOJ __attribute__((weak));
extern I2C_TypeDef bramble_reg_block_I2C1 __attribute__((weak));
extern ICACHE_TypeDef bramble_reg_block_ICACHE __attribute__((weak));
extern MPU_TypeDef bramble_reg_block_MPU __attribute__((weak));
extern OCTOSPI_TypeDef bramble_reg_block_OCTOSPI1 __attribute__((weak));
extern OCTOSPIM_TypeDef bramble_reg_block_OCTOSPIM __attribute__((weak));
extern PWR_TypeDef bramble_reg_block_PWR __attribute__((weak));
extern RCC_TypeDef bramble_reg_block_RCC __attribute__((weak));
//   extern FLASH_TypeDef bramble_reg_block_FLASH __attribute__((weak));
extern RNG_TypeDef bramble_reg_block_RNG __attribute__((weak));
extern RTC_TypeDef bramble_reg_block_RTC __attribute__((weak));
extern SAI_TypeDef bramble_reg_block_SAI1 __attribute__((weak));
extern SDMMC_TypeDef bramble_reg_block_SDMMC1 __attribute__((weak));
extern SPI_TypeDef bramble_reg_block_SPI1 __attribute__((weak));
extern SPI_TypeDef bramble_reg_block_SPI2 __attribute__((weak));
extern SYSCFG_TypeDef bramble_reg_block_SYSCFG __attribute__((weak));
extern TAMP_TypeDef bramble_reg_block_TAMP __attribute__((weak));
extern TIM_TypeDef bramble_reg_block_TIM5 __attribute__((weak));
extern TIM_TypeDef bramble_reg_block_TIM8 __attribute__((weak));
extern UCPD_TypeDef bramble_reg_block_UCPD1 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_USART1 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_USART2 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_USART3 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_UART4 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_UART5 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_USART6 __attribute__((weak));
extern USART_TypeDef bramble_reg_block_LPUART1 __attribute__((weak));
extern USB_OTG_GlobalTypeDef bramble_reg_block_USB_OTG_HS __attribute__((weak));
// clang-format on

namespace {

// A register block: its address on the chip and the object the models
// attach to on the virtual device.
struct BlockAddress {
    void* object;
    uint32_t size;
    uint32_t address;
    const char* name;
};

// clang-format off
const BlockAddress kBlocks[] = {
    {&bramble_reg_block_NVIC, sizeof(NVIC_Type), 0xE000E100u, "NVIC"},
    {&bramble_reg_block_SCB, sizeof(SCB_Type), 0xE000ED00u, "SCB"},
    {&bramble_reg_block_SysTick, sizeof(SysTick_Type), 0xE000E010u, "SysTick"},
    {&bramble_reg_block_DWT, sizeof(DWT_Type), 0xE0001000u, "DWT"},
    {&bramble_reg_block_CoreDebug, sizeof(CoreDebug_Type), 0xE000EDF0u, "CoreDebug"},
    {&bramble_reg_block_DBGMCU, sizeof(DBGMCU_TypeDef), DBGMCU_BASE, "DBGMCU"},
    {&bramble_reg_block_EXTI, sizeof(EXTI_TypeDef), EXTI_BASE, "EXTI"},
    {&bramble_reg_block_FLASH, sizeof(FLASH_TypeDef), FLASH_R_BASE, "FLASH"},
    {&bramble_reg_block_GPDMA1, sizeof(DMA_TypeDef), GPDMA1_BASE, "GPDMA1"},
    {&bramble_reg_block_GPIOA, sizeof(GPIO_TypeDef), GPIOA_BASE, "GPIOA"},
    {&bramble_reg_block_GPIOB, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x400u, "GPIOB"},
    {&bramble_reg_block_GPIOC, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x800u, "GPIOC"},
    {&bramble_reg_block_GPIOD, sizeof(GPIO_TypeDef), GPIOA_BASE + 0xC00u, "GPIOD"},
    {&bramble_reg_block_GPIOE, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x1000u, "GPIOE"},
    {&bramble_reg_block_GPIOF, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x1400u, "GPIOF"},
    {&bramble_reg_block_GPIOG, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x1800u, "GPIOG"},
    {&bramble_reg_block_GPIOH, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x1C00u, "GPIOH"},
    {&bramble_reg_block_GPIOI, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x2000u, "GPIOI"},
    {&bramble_reg_block_GPIOJ, sizeof(GPIO_TypeDef), GPIOA_BASE + 0x2400u, "GPIOJ"},
    {&bramble_reg_block_I2C1, sizeof(I2C_TypeDef), I2C1_BASE, "I2C1"},
    {&bramble_reg_block_ICACHE, sizeof(ICACHE_TypeDef), ICACHE_BASE, "ICACHE"},
    {&bramble_reg_block_MPU, sizeof(MPU_TypeDef), MPU_BASE, "MPU"},
    {&bramble_reg_block_OCTOSPI1, sizeof(OCTOSPI_TypeDef), OCTOSPI1_BASE, "OCTOSPI1"},
    {&bramble_reg_block_OCTOSPIM, sizeof(OCTOSPIM_TypeDef), OCTOSPIM_BASE, "OCTOSPIM"},
    {&bramble_reg_block_PWR, sizeof(PWR_TypeDef), PWR_BASE, "PWR"},
    {&bramble_reg_block_RCC, sizeof(RCC_TypeDef), RCC_BASE, "RCC"},
//       {&bramble_reg_block_FLASH, sizeof(FLASH_TypeDef), 0x40022000u, "FLASH"},
    {&bramble_reg_block_RNG, sizeof(RNG_TypeDef), RNG_BASE, "RNG"},
    {&bramble_reg_block_RTC, sizeof(RTC_TypeDef), RTC_BASE, "RTC"},
    {&bramble_reg_block_SAI1, sizeof(SAI_TypeDef), SAI1_BASE, "SAI1"},
    {&bramble_reg_block_SDMMC1, sizeof(SDMMC_TypeDef), SDMMC1_BASE, "SDMMC1"},
    {&bramble_reg_block_SPI1, sizeof(SPI_TypeDef), SPI1_BASE, "SPI1"},
    {&bramble_reg_block_SPI2, sizeof(SPI_TypeDef), SPI2_BASE, "SPI2"},
    {&bramble_reg_block_SYSCFG, sizeof(SYSCFG_TypeDef), SYSCFG_BASE, "SYSCFG"},
    {&bramble_reg_block_TAMP, sizeof(TAMP_TypeDef), TAMP_BASE, "TAMP"},
    {&bramble_reg_block_TIM5, sizeof(TIM_TypeDef), TIM5_BASE, "TIM5"},
    {&bramble_reg_block_TIM8, sizeof(TIM_TypeDef), TIM8_BASE, "TIM8"},
    {&bramble_reg_block_UCPD1, sizeof(UCPD_TypeDef), UCPD1_BASE, "UCPD1"},
    {&bramble_reg_block_USART1, sizeof(USART_TypeDef), USART1_BASE, "USART1"},
    {&bramble_reg_block_USART2, sizeof(USART_TypeDef), USART2_BASE, "USART2"},
    {&bramble_reg_block_USART3, sizeof(USART_TypeDef), USART3_BASE, "USART3"},
    {&bramble_reg_block_UART4, sizeof(USART_TypeDef), UART4_BASE, "UART4"},
    {&bramble_reg_block_UART5, sizeof(USART_TypeDef), UART5_BASE, "UART5"},
    {&bramble_reg_block_USART6, sizeof(USART_TypeDef), USART6_BASE, "USART6"},
    {&bramble_reg_block_LPUART1, sizeof(USART_TypeDef), LPUART1_BASE, "LPUART1"},
    {&bramble_reg_block_USB_OTG_HS, sizeof(USB_OTG_GlobalTypeDef), USB_OTG_HS_BASE, "USB_OTG_HS"},
};
// clang-format on

// Memory the models keep at its real address (host mappings at the same
// numbers), reached through the register layer like any register.
struct FixedMemory {
    uint32_t start;
    uint32_t size;
};
const FixedMemory kFixedMemory[] = {
    {FLASH_BASE, 0x00400000u},           // the flash main array (4 MB at most)
    {FLASH_INFO_AREA_BASE, 0x00001000u}, // OTP, unique id, flash size
    {BKPSRAM_BASE, BKPSRAM_SIZE},        // backup SRAM
};

// The floating-point extension's control registers (FPCCR, FPCAR,
// FPDSCR): storage. Lazy stacking, which FPCCR turns on, is not modelled:
// an extended frame is written whole at entry, which the code that runs
// cannot tell from a lazily completed one.
constexpr uint32_t kFpExtensionBase = 0xE000EF34u;
volatile uint32_t g_fp_extension[3];

constexpr uint32_t kPeripheralBase = 0x40000000u, kPeripheralSize = 0x10000000u;
constexpr uint32_t kPpbBase = 0xE0000000u, kPpbSize = 0x00100000u;
constexpr uint32_t kSystemMemorySize = 0x00010000u;

constexpr int kIntrSvc = 2;           // EXCP_SWI
constexpr int kIntrExceptionExit = 8; // EXCP_EXCEPTION_EXIT
constexpr uint32_t kExcReturnBasicFrame = 1u << 4, kExcReturnThread = 1u << 3, kExcReturnPsp = 1u << 2;
constexpr uint32_t kExcReturnBase = 0xFFFFFFE1u; // Secure, default stacking rules, handler mode, MSP, FP frame
constexpr uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr uint32_t kXpsrStackAligned = 1u << 9;
constexpr uint32_t kCfsrPreciseErr = 1u << 9, kCfsrBfarValid = 1u << 15, kCfsrUndefInstr = 1u << 16;
constexpr uint32_t kCfsrInvState = 1u << 17, kCfsrInvPc = 1u << 18;
constexpr uint32_t kHfsrForced = 1u << 30;

struct Core {
    uc_engine* uc = nullptr;
    SimM33Image image;
    std::vector<const BlockAddress*> sorted; // by address
    std::vector<uint32_t> block_table;       // see block_info
    uint64_t instructions = 0;
    uint64_t ps_left = 0; // picoseconds of the current cycle not yet a whole ns
    uint64_t ns_owed = 0; // time of instructions run but not yet on the clock
    bool stop = false;    // leave the emulator at the next instruction boundary
    // A fault seen inside the emulator, entered at the next boundary.
    int fault = 0;
    uint32_t fault_cfsr = 0, fault_address = 0;
    uint32_t primask = 0, basepri = 0; // as the exception model last saw them
    uint32_t systick_load = 0;
    uint32_t systick_ctrl = 0;
    SimM33Fault last_fault;
    struct Breakpoint {
        uint32_t address;
        SimM33Breakpoint fn;
        void* context;
    };
    std::vector<Breakpoint> breakpoints;
};
Core g_core;

[[noreturn]] void crash(const char* fmt, uint32_t address) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, address);
    sim_cpu_halt(SimOutcomeCrashed, text);
}

uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(g_core.uc, id, &v);
    return v;
}
void set_reg(int id, uint32_t v) { uc_reg_write(g_core.uc, id, &v); }

uint32_t load32(uint32_t address) {
    uint32_t v = 0;
    if (uc_mem_read(g_core.uc, address, &v, 4) != UC_ERR_OK) crash("bus fault stacking at 0x%08x", address);
    return v;
}
void store32(uint32_t address, uint32_t v) {
    if (uc_mem_write(g_core.uc, address, &v, 4) != UC_ERR_OK) crash("bus fault stacking at 0x%08x", address);
}

// --- time --------------------------------------------------------------------------

// One cycle's picoseconds at the core clock (a division only when the
// clock changed: this runs at every block).
uint64_t ps_per_instruction() {
    static uint64_t hz = 0, ps = 0;
    uint64_t now_hz = sim_core_cm33_core_clock_hz();
    if (now_hz != hz) {
        hz = now_hz;
        ps = 1000000000000ull / (hz ? hz : 1);
    }
    return ps;
}

void charge(uint64_t instructions) {
    Core& c = g_core;
    c.instructions += instructions;
    uint64_t ps = c.ps_left + instructions * ps_per_instruction();
    c.ps_left = ps % 1000;
    c.ns_owed += ps / 1000;
    // Inside the emulator the clock only moves while nothing falls due;
    // what does is run before the next block (see on_block).
    if (g_sim_clock.now_ns + c.ns_owed < g_sim_clock.quiet_until_ns) {
        g_sim_clock.now_ns += c.ns_owed;
        c.ns_owed = 0;
    }
}

// A translated block's instructions and whether it holds an instruction
// whose effect depends on state outside the registers and memory (an
// exclusive access, WFE or SEV; a table branch is taken as one too: the
// encodings share their space, and erring that way only forgoes a
// fast-forward).
struct BlockCode {
    uint32_t instructions;
    bool hidden_state;
};

BlockCode decode_block(uint32_t address, uint32_t size) {
    BlockCode code{0, false};
    const uint8_t* sram = g_core.image.sram.data();
    for (uint32_t at = address; at < address + size;) {
        uint16_t half = 0, next = 0;
        if (at >= kSimM33SramBase && at + 2 <= kSimM33SramEnd) std::memcpy(&half, sram + (at - kSimM33SramBase), 2);
        if (at >= kSimM33SramBase && at + 4 <= kSimM33SramEnd) std::memcpy(&next, sram + (at + 2 - kSimM33SramBase), 2);
        bool wide = (half >> 11) >= 0x1D; // 0b11101, 0b11110, 0b11111: a 32-bit instruction
        // LDREX/STREX (0xE84x, 0xE85x), their byte, halfword, doubleword
        // and acquire/release forms (0xE8Cx, 0xE8Dx), CLREX (0xF3BF 0x8F2F).
        if (wide && ((half & 0xFFE0u) == 0xE840u || (half & 0xFFE0u) == 0xE8C0u ||
                        (half == 0xF3BFu && (next & 0xFFF0u) == 0x8F20u)))
            code.hidden_state = true;
        // WFE and SEV (0xBF20, 0xBF40; 0xF3AF 0x8002, 0x8004): the event register.
        if (wide ? (half == 0xF3AFu && (next == 0x8002u || next == 0x8004u)) : (half == 0xBF20u || half == 0xBF40u))
            code.hidden_state = true;
        at += wide ? 4 : 2;
        code.instructions++;
    }
    return code;
}

// Per halfword of SRAM, the block last translated there: its size in bytes
// (bits 0-15), its instructions (bits 16-30) and bit 31 for hidden state;
// 0 until a block starts there. Keyed by size too, since a block at the
// same address can end elsewhere (the code changed, or a single step).
constexpr uint32_t kBlockHidden = 1u << 31;

uint32_t block_info(uint32_t address, uint32_t size) {
    Core& c = g_core;
    uint32_t index = (address - kSimM33SramBase) / 2;
    if (address - kSimM33SramBase >= kSimM33SramEnd - kSimM33SramBase || size == 0 || size > 0xFFFFu) {
        BlockCode code = decode_block(address, size);
        return (code.instructions << 16) | kBlockHidden;
    }
    uint32_t info = c.block_table[index];
    if ((info & 0xFFFFu) != size) {
        BlockCode code = decode_block(address, size);
        info = size | (code.instructions << 16) | (code.hidden_state ? kBlockHidden : 0);
        c.block_table[index] = info;
    }
    return info;
}

// --- the spin fast-forward ------------------------------------------------------------
//
// A loop that only spends cycles (the idle thread's, while sleep is
// available) would run instruction by instruction until a model event or an
// interrupt ends it. When the core comes back to a block with every
// register as it was one pass earlier (those below; the stack limit
// registers and the Security Extension's banked ones are not compared:
// the engine does not show them, and neither is modelled), and that pass
// read and wrote no peripheral, left
// every byte of SRAM it stored to as it found it, took no exception, met
// no breakpoint and ran no instruction whose effect depends on state not
// in the registers or the memory (the exclusive monitor, the event
// register), then the core is at a fixed point: every further pass does
// the same in the same number of instructions, until something outside
// the core changes, and nothing does before the next model event (the
// models only act at events). So the clock is advanced by as many whole
// passes as end before the next event, with their instructions counted,
// and execution goes on from there: the rest runs instruction by
// instruction into the event as before. The result is what running every
// pass would give, cycle for cycle.
//
// The pass is guessed from the registers alone (a block seen again with
// the same ones within a few visits); the core stops before that block
// runs and the pass is proved on a second engine (the prover, below).

constexpr uint64_t kWatchSpan = 8192;         // instructions a candidate block is watched before another is taken
constexpr uint64_t kRevisitSpan = 512;        // instructions within which a candidate must come back (the longest pass)
constexpr uint64_t kPauseAfterFailure = 1024; // instructions not watched after a pass that was no fixed point
constexpr int kWatchHistory = 8;              // visits remembered (a block on a pass several times)
constexpr uint64_t kMaxSkip = 1ull << 62;     // instructions skipped at once, at most
constexpr size_t kUndoLimit = 4096;           // bytes stored to in a pass that is proved

// The registers a pass starts from. Quick: those compared at every visit
// to guess the pass; the rest only to prove it.
const int kQuickRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,
    UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
const int kRestRegs[] = {UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR, UC_ARM_REG_D0, UC_ARM_REG_D1, UC_ARM_REG_D2, UC_ARM_REG_D3, UC_ARM_REG_D4,
    UC_ARM_REG_D5, UC_ARM_REG_D6, UC_ARM_REG_D7, UC_ARM_REG_D8, UC_ARM_REG_D9, UC_ARM_REG_D10, UC_ARM_REG_D11,
    UC_ARM_REG_D12, UC_ARM_REG_D13, UC_ARM_REG_D14, UC_ARM_REG_D15};
constexpr int kQuickCount = int(sizeof kQuickRegs / sizeof kQuickRegs[0]);
constexpr int kRestCount = int(sizeof kRestRegs / sizeof kRestRegs[0]);

struct QuickState {
    uint32_t r[kQuickCount];
    bool operator==(const QuickState&) const = default;
};
struct FullState {
    QuickState quick;
    uint64_t rest[kRestCount]; // 64-bit slots: the D registers are
    bool operator==(const FullState&) const = default;
};

QuickState read_quick(uc_engine* uc) {
    QuickState s{};
    void* values[kQuickCount];
    for (int i = 0; i < kQuickCount; i++) values[i] = &s.r[i];
    uc_reg_read_batch(uc, const_cast<int*>(kQuickRegs), values, kQuickCount);
    return s;
}

FullState read_full(uc_engine* uc) {
    FullState s{};
    s.quick = read_quick(uc);
    void* values[kRestCount];
    for (int i = 0; i < kRestCount; i++) values[i] = &s.rest[i];
    uc_reg_read_batch(uc, const_cast<int*>(kRestRegs), values, kRestCount);
    return s;
}

// Sets an engine's registers to `s`: CONTROL first (it picks the stack
// pointer SP names), then both stack pointers, then the rest.
void write_full(uc_engine* uc, const FullState& s) {
    int ids[kQuickCount + kRestCount];
    void* values[kQuickCount + kRestCount];
    int n = 0;
    for (int i = 0; i < kRestCount; i++) {
        ids[n] = kRestRegs[i];
        values[n++] = const_cast<uint64_t*>(&s.rest[i]);
    }
    for (int i = 0; i < kQuickCount; i++) {
        ids[n] = kQuickRegs[i];
        values[n++] = const_cast<uint32_t*>(&s.quick.r[i]);
    }
    uc_reg_write_batch(uc, ids, values, n);
}

// The old value of a byte a pass stored to, in store order.
struct Undo {
    uint32_t address;
    uint32_t order;
    uint8_t old;
};

struct SpinWatch {
    uint32_t block = 0;      // the candidate block (0: none yet)
    uint64_t since = 0;      // instructions when it was taken
    uint64_t last_visit = 0; // instructions at its last visit
    // The last visits (state, instructions).
    QuickState seen[kWatchHistory];
    uint64_t seen_at[kWatchHistory];
    int seen_count = 0;
    uint64_t prove = 0;     // a pass of this length to prove before the block runs (0: none)
    uint64_t resume_at = 0; // after a pass that was no fixed point, not before this many instructions
    bool enabled = true;
    uint64_t skipped = 0; // instructions fast-forwarded
};
SpinWatch g_watch;

void watch_forget() {
    SpinWatch& w = g_watch;
    w.block = 0;
    w.seen_count = 0;
    w.prove = 0;
}

// --- the prover ---------------------------------------------------------------------------
//
// A pass is proved on a second engine over the same SRAM, with no
// peripheral mapped and a hook on every store (on the core itself such a
// hook would cost all the time it saves: while one is installed, Unicorn
// sends every load through its slow path too). It runs the pass once from
// the core's registers; a peripheral access, an exception, a block with
// hidden state or a breakpoint fails the proof. At the pass's end it
// compares every register and every byte stored to, then puts those bytes
// back, so the core goes on from memory as it was.
struct Prover {
    uc_engine* uc = nullptr;
    uint32_t block = 0;
    uint64_t pass = 0, ran = 0;
    FullState start;
    bool failed = false, proved = false;
    std::vector<Undo> undo;
    // The bytes each block ran from, to drop a translation the core's
    // stores made stale (the engines do not see each other's stores).
    std::unordered_map<uint32_t, std::vector<uint8_t>> code;
};
Prover g_prover;

// Whether every byte logged holds its first logged value; `undo` ends up
// sorted by address, its first entry for each address the old value.
bool memory_as_before(std::vector<Undo>& undo) {
    std::sort(undo.begin(), undo.end(), [](const Undo& x, const Undo& y) {
        return x.address != y.address ? x.address < y.address : x.order < y.order;
    });
    const uint8_t* sram = g_core.image.sram.data();
    for (size_t i = 0; i < undo.size(); i++) {
        if (i > 0 && undo[i].address == undo[i - 1].address) continue; // not the first store there
        if (sram[undo[i].address - kSimM33SramBase] != undo[i].old) return false;
    }
    return true;
}

void prover_fail() {
    g_prover.failed = true;
    uc_emu_stop(g_prover.uc);
}

bool is_breakpoint(uint32_t address) {
    for (const Core::Breakpoint& b : g_core.breakpoints)
        if (b.address == address) return true;
    return false;
}

void prover_block(uc_engine* uc, uint64_t address, uint32_t size, void*) {
    Prover& p = g_prover;
    if (p.failed || p.proved) return prover_fail();
    const uint32_t a = uint32_t(address);
    if (a == p.block && p.ran == p.pass) {
        // The pass is over (this block does not run).
        p.proved = read_full(uc) == p.start && memory_as_before(p.undo);
        uc_emu_stop(uc);
        return;
    }
    const uint32_t info = block_info(a, size);
    if (p.ran >= p.pass || (info & kBlockHidden) || is_breakpoint(a) ||
        a - kSimM33SramBase >= kSimM33SramEnd - kSimM33SramBase || size > kSimM33SramEnd - a)
        return prover_fail();
    const uint8_t* bytes = g_core.image.sram.data() + (a - kSimM33SramBase);
    auto [it, fresh] = p.code.try_emplace(a);
    if (!fresh && (it->second.size() != size || std::memcmp(it->second.data(), bytes, size) != 0)) {
        uc_ctl_remove_cache(uc, a, a + size);
        it->second.assign(bytes, bytes + size);
        return prover_fail();
    }
    if (fresh) it->second.assign(bytes, bytes + size);
    p.ran += (info >> 16) & 0x7FFFu;
}

void prover_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void*) {
    Prover& p = g_prover;
    const uint32_t a = uint32_t(address);
    if (a - kSimM33SramBase >= kSimM33SramEnd - kSimM33SramBase || size > 8 || size <= 0 ||
        a + uint32_t(size) > kSimM33SramEnd || p.undo.size() + size_t(size) > kUndoLimit)
        return prover_fail();
    const uint8_t* sram = g_core.image.sram.data() + (a - kSimM33SramBase);
    for (int i = 0; i < size; i++) p.undo.push_back({a + uint32_t(i), uint32_t(p.undo.size()), sram[i]});
}

bool prover_invalid(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {
    g_prover.failed = true;
    return false;
}

void prover_intr(uc_engine*, uint32_t, void*) { prover_fail(); }

// Whether the pass of `pass` instructions from the core's state (at the
// block at `pc`, not yet run) comes back to that state leaving memory as
// it was, touching no peripheral.
bool prove(uint32_t pc, uint64_t pass) {
    Prover& p = g_prover;
    if (!p.uc) {
        if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &p.uc) != UC_ERR_OK) return false;
        uc_ctl_set_cpu_model(p.uc, UC_CPU_ARM_CORTEX_M33);
        uc_mem_map_ptr(p.uc, kSimM33SramBase, kSimM33SramEnd - kSimM33SramBase, UC_PROT_ALL, g_core.image.sram.data());
        uc_hook hook;
        uc_hook_add(p.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(prover_block), nullptr, 1, 0);
        uc_hook_add(p.uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(prover_store), nullptr, 1, 0);
        uc_hook_add(p.uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(prover_invalid), nullptr, 1, 0);
        uc_hook_add(p.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(prover_intr), nullptr, 1, 0);
    }
    p.start = read_full(g_core.uc);
    if (p.start.quick.r[kQuickCount - 1] & 0x1FFu) return false; // handler mode: not what a fresh engine runs in
    write_full(p.uc, p.start);
    if (!(read_full(p.uc) == p.start)) return false;
    p.block = pc;
    p.pass = pass;
    p.ran = 0;
    p.failed = p.proved = false;
    p.undo.clear();
    uc_emu_start(p.uc, pc | 1u, 0, 0, 0);
    // Back to memory as the core left it: the first old value of each byte.
    memory_as_before(p.undo);
    uint8_t* sram = g_core.image.sram.data();
    for (size_t i = 0; i < p.undo.size(); i++)
        if (i == 0 || p.undo[i].address != p.undo[i - 1].address)
            sram[p.undo[i].address - kSimM33SramBase] = p.undo[i].old;
    return p.proved && !p.failed;
}

// Whole passes of `pass` instructions that end before the next model event.
uint64_t passes_before_event(uint64_t pass) {
    Core& c = g_core;
    const uint64_t ps = ps_per_instruction();
    uint64_t now = g_sim_clock.now_ns + c.ns_owed;
    // Nothing scheduled at all (no tick, no event, no time limit): the loop
    // spins for ever and is left to, as the clock would only run away.
    if (g_sim_clock.quiet_until_ns == UINT64_MAX || g_sim_clock.quiet_until_ns <= now + 1) return 0;
    // The clock may reach quiet_until - 1 ns: (ps_left + k * pass * ps) / 1000 <= room.
    uint64_t room = g_sim_clock.quiet_until_ns - now - 1;
    unsigned __int128 ps_room = (unsigned __int128)(room)*1000 + 999 - c.ps_left;
    unsigned __int128 k = ps_room / ((unsigned __int128)pass * ps);
    return uint64_t(std::min<unsigned __int128>(k, kMaxSkip / pass));
}

// At a block's entry, before it is counted: true when the core is to stop
// there so that the pass that starts there is proved (see the prover).
bool watch_visit(uint32_t address, uint32_t info) {
    Core& c = g_core;
    SpinWatch& w = g_watch;
    if ((info & kBlockHidden) || c.instructions < w.resume_at) return false;
    // A candidate not seen again soon (a block run once, such as the one
    // an exception returned into) or watched too long gives way to the
    // block running now.
    if (w.block == 0 || c.instructions - w.last_visit > kRevisitSpan || c.instructions - w.since > kWatchSpan) {
        w.block = address;
        w.since = c.instructions;
        w.last_visit = c.instructions;
        w.seen_count = 0;
    }
    if (address != w.block) return false;
    w.last_visit = c.instructions;
    QuickState now = read_quick(c.uc);
    for (int i = 0; i < w.seen_count; i++) {
        if (w.seen[i] == now) {
            // A pass of this length may be a fixed point: prove it.
            w.prove = c.instructions - w.seen_at[i];
            return true;
        }
    }
    int slot = w.seen_count < kWatchHistory ? w.seen_count++ : int(c.instructions % kWatchHistory);
    w.seen[slot] = now;
    w.seen_at[slot] = c.instructions;
    return false;
}

// Proves the pass the watch guessed, from the core stopped at its block,
// and skips the whole passes that end before the next event.
void watch_prove() {
    Core& c = g_core;
    SpinWatch& w = g_watch;
    const uint64_t pass = w.prove;
    w.prove = 0;
    if (!prove(reg(UC_ARM_REG_PC), pass)) {
        w.resume_at = c.instructions + kPauseAfterFailure;
        return;
    }
    uint64_t k = passes_before_event(pass);
    if (k == 0) return;
    w.skipped += k * pass;
    charge(k * pass);
}

// A breakpoint is a function's entry, which a call reaches by a branch: a
// translated block starts there. (Unicorn's per-instruction code hooks
// upset its M-profile exception handling, so they are not used.) A block
// the emulator stops before is not looked at until it runs (on_block), so
// each arrival is seen once. True when a breakpoint lies at `address`.
bool check_breakpoints(uint32_t address) {
    Core& c = g_core;
    bool found = false;
    for (const Core::Breakpoint& b : c.breakpoints) {
        if (b.address != address) continue;
        found = true;
        const uint32_t args[4] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)};
        b.fn(args, b.context);
    }
    return found;
}

// Leaves the emulator before the block being entered runs (Unicorn stops
// there: the block is counted when it runs, after the stop).
void stop_before_block() {
    Core& c = g_core;
    c.stop = true;
    uc_emu_stop(c.uc);
}

void on_block(uc_engine*, uint64_t address, uint32_t size, void*) {
    Core& c = g_core;
    // What fell due while the blocks before ran (a model event, or an
    // exception that may now be taken) is run before this one.
    if (g_sim_clock.now_ns + c.ns_owed >= g_sim_clock.quiet_until_ns) return stop_before_block();
    // PRIMASK and BASEPRI are the core's registers: a change that may let
    // a pending exception in is seen at the next block (CPSIE and MSR end
    // their block at the barrier that follows them in the kernel's code).
    if (sim_cpu_has_ready_exception() && (reg(UC_ARM_REG_PRIMASK) != c.primask || reg(UC_ARM_REG_BASEPRI) != c.basepri))
        return stop_before_block();
    uint32_t info = block_info(uint32_t(address), size);
    if (g_watch.enabled && watch_visit(uint32_t(address), info)) return stop_before_block();
    charge((info >> 16) & 0x7FFFu);
    if (!c.breakpoints.empty()) check_breakpoints(uint32_t(address));
}

// --- memory -----------------------------------------------------------------------------

// The host word behind chip address `address` (word-aligned), or null.
volatile uint32_t* host_word(uint32_t address) {
    const auto& s = g_core.sorted;
    auto it =
        std::upper_bound(s.begin(), s.end(), address, [](uint32_t a, const BlockAddress* b) { return a < b->address; });
    if (it != s.begin() && address - (*std::prev(it))->address < (*std::prev(it))->size) {
        const BlockAddress* b = *std::prev(it);
        return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(b->object) + (address - b->address));
    }
    if (address - kFpExtensionBase < sizeof g_fp_extension) return &g_fp_extension[(address - kFpExtensionBase) / 4];
    for (const auto& m : kFixedMemory)
        if (address - m.start < m.size) return reinterpret_cast<volatile uint32_t*>(uintptr_t(address));
    return nullptr;
}

void bus_fault(uint32_t address) {
    Core& c = g_core;
    if (c.fault) return;
    c.fault = 5;
    c.fault_cfsr = kCfsrPreciseErr | kCfsrBfarValid;
    c.fault_address = address;
    c.stop = true;
    uc_emu_stop(c.uc);
}

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* base) {
    uint32_t address = uint32_t(uintptr_t(base) + offset);
    if (address - SYSTEM_MEMORY_BASE < kSystemMemorySize) sim_cpu_halt(SimOutcomeDfu, "entered the system bootloader");
    volatile uint32_t* word = host_word(address & ~3u);
    if (!word) {
        bus_fault(address);
        return 0;
    }
    uint32_t v = bramble_reg_read(word);
    unsigned shift = (address & 3u) * 8;
    return size >= 4 ? v : (v >> shift) & ((1u << (size * 8)) - 1);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base) {
    uint32_t address = uint32_t(uintptr_t(base) + offset);
    volatile uint32_t* word = host_word(address & ~3u);
    if (!word) {
        bus_fault(address);
        return;
    }
    uint32_t v = uint32_t(value);
    if (size < 4) {
        // A narrower store changes its bytes of the register; the model
        // sees one write (a byte into a data register is one frame). The
        // other bytes are the register's stored word, or for the core's
        // own registers (priority bytes, which live in the exception model)
        // what a read gives: those reads change nothing.
        unsigned shift = (address & 3u) * 8;
        uint32_t mask = ((1u << (size * 8)) - 1) << shift;
        uint32_t rest = address >= kPpbBase ? bramble_reg_read(word) : *word;
        v = (rest & ~mask) | ((v << shift) & mask);
    }
    bramble_reg_write(word, v);
}

bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void*) {
    Core& c = g_core;
    if (type == UC_MEM_FETCH_UNMAPPED && !c.fault) {
        c.fault = 6;
        c.fault_cfsr = kCfsrInvPc;
        c.fault_address = uint32_t(address);
        c.stop = true;
        return false;
    }
    bus_fault(uint32_t(address));
    return false;
}

// --- SysTick: the reload value counted down at the core clock ---------------------------------

constexpr uint32_t kSysTickCtrl = 0x0, kSysTickLoad = 0x4, kSysTickVal = 0x8;

void systick_update() {
    Core& c = g_core;
    bool on = (c.systick_ctrl & 1u) && (c.systick_ctrl & 2u) && c.systick_load != 0;
    if (!on) {
        sim_systick_stop();
        return;
    }
    uint64_t hz = sim_core_cm33_core_clock_hz();
    sim_systick_start((uint64_t(c.systick_load) + 1) * 1000000000ull / (hz ? hz : 1));
}

uint32_t systick_read(void*, uint32_t offset, volatile uint32_t* backing) {
    Core& c = g_core;
    if (offset == kSysTickCtrl) return c.systick_ctrl;
    if (offset == kSysTickLoad) return c.systick_load;
    if (offset == kSysTickVal) {
        if (!sim_systick_is_running()) return 0;
        uint64_t left_ns = sim_systick_next_ns() - sim_clock_now_ns();
        return uint32_t(left_ns * sim_core_cm33_core_clock_hz() / 1000000000ull);
    }
    return *backing;
}

void systick_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    Core& c = g_core;
    if (offset == kSysTickCtrl) {
        c.systick_ctrl = value & 7u;
        systick_update();
    } else if (offset == kSysTickLoad) {
        c.systick_load = value & 0x00FFFFFFu;
    } else if (offset == kSysTickVal) {
        if (sim_systick_is_running()) systick_update(); // a write restarts the count
    } else {
        *backing = value;
    }
}

const SimRegOps kSysTickOps = {systick_read, systick_write};

// --- exceptions --------------------------------------------------------------------------------

void enter(int exception) {
    uint32_t control = reg(UC_ARM_REG_CONTROL);
    uint32_t ipsr = reg(UC_ARM_REG_IPSR);
    bool thread = ipsr == 0;
    bool psp = thread && (control & kControlSpsel);
    bool fp = (control & kControlFpca) != 0;
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t words = fp ? 26 : 8;
    uint32_t frame = (sp - words * 4) & ~7u;
    uint32_t xpsr = reg(UC_ARM_REG_XPSR) | (1u << 24);
    if ((sp - words * 4) & 4u)
        xpsr |= kXpsrStackAligned;
    else
        xpsr &= ~kXpsrStackAligned;
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; i++) store32(frame + 4u * i, reg(regs[i]));
    store32(frame + 24, reg(UC_ARM_REG_PC) | 0u);
    store32(frame + 28, xpsr);
    if (fp) {
        for (int i = 0; i < 16; i++) store32(frame + 32 + 4u * i, reg(UC_ARM_REG_S0 + i));
        store32(frame + 96, reg(UC_ARM_REG_FPSCR));
        store32(frame + 100, 0);
    }
    set_reg(UC_ARM_REG_SP, frame);
    // Handler mode runs on the main stack: leave the process stack first
    // (the core swaps the banked stack pointers on the CONTROL write).
    if (psp || fp) set_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
    uint32_t exc_return =
        kExcReturnBase | (fp ? 0 : kExcReturnBasicFrame) | (thread ? kExcReturnThread : 0) | (psp ? kExcReturnPsp : 0);
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF9FFFC00u & ~kXpsrStackAligned) | uint32_t(exception) | (1u << 24));
    uint32_t vtor = *bramble_reg_block_SCB.VTOR.raw();
    uint32_t handler = load32(vtor + 4u * uint32_t(exception));
    if (!(handler & 1u)) crash("vector table entry 0x%08x is not Thumb code", handler);
    set_reg(UC_ARM_REG_PC, handler & ~1u);
}

void exception_return(uint32_t exc_return) {
    uint32_t ipsr = reg(UC_ARM_REG_IPSR);
    if (ipsr == 0 || (exc_return >> 24) != 0xFFu) crash("exception return 0x%08x outside a handler", exc_return);
    if (!sim_cpu_exception_return(int(ipsr)))
        crash("exception return from an exception that is not active (0x%08x)", ipsr);
    bool thread = exc_return & kExcReturnThread;
    bool psp = exc_return & kExcReturnPsp;
    bool fp = !(exc_return & kExcReturnBasicFrame);
    if (!thread && psp) crash("exception return 0x%08x to handler mode on the process stack", exc_return);
    // Thread mode again, then the stack EXC_RETURN names.
    uint32_t control = reg(UC_ARM_REG_CONTROL);
    uint32_t new_ipsr = 0;
    uint32_t frame;
    if (psp) {
        set_reg(UC_ARM_REG_XPSR, reg(UC_ARM_REG_XPSR) & ~0x1FFu);
        set_reg(UC_ARM_REG_CONTROL, control | kControlSpsel);
    }
    frame = reg(UC_ARM_REG_SP);
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; i++) set_reg(regs[i], load32(frame + 4u * i));
    uint32_t pc = load32(frame + 24);
    uint32_t xpsr = load32(frame + 28);
    uint32_t words = fp ? 26 : 8;
    if (fp) {
        for (int i = 0; i < 16; i++) set_reg(UC_ARM_REG_S0 + i, load32(frame + 32 + 4u * i));
        set_reg(UC_ARM_REG_FPSCR, load32(frame + 96));
    }
    uint32_t sp = frame + words * 4 + ((xpsr & kXpsrStackAligned) ? 4 : 0);
    set_reg(UC_ARM_REG_SP, sp);
    new_ipsr = thread ? 0 : (xpsr & 0x1FFu);
    set_reg(UC_ARM_REG_XPSR, (xpsr & ~0x1FFu & ~kXpsrStackAligned) | new_ipsr | (1u << 24));
    uint32_t c2 = reg(UC_ARM_REG_CONTROL);
    set_reg(UC_ARM_REG_CONTROL, fp ? (c2 | kControlFpca) : (c2 & ~kControlFpca));
    if (pc & 1u) crash("exception return to an address with the Thumb bit set (0x%08x)", pc);
    set_reg(UC_ARM_REG_PC, pc);
}

void on_intr(uc_engine* uc, uint32_t number, void*) {
    Core& c = g_core;
    if (number == kIntrSvc) {
        sim_cpu_exception_set_pending(11);
    } else if (number == kIntrExceptionExit) {
        // The PC holds the EXC_RETURN value (its low bit cleared).
        c.fault = -1;
        c.fault_address = reg(UC_ARM_REG_PC) | 1u;
    } else {
        c.fault = 6;
        c.fault_cfsr = kCfsrUndefInstr;
        c.fault_address = reg(UC_ARM_REG_PC);
    }
    c.stop = true;
    uc_emu_stop(uc);
}

// A fault the emulator saw becomes the fault exception, with its status in
// the SCB as the handler reads it.
void enter_fault() {
    Core& c = g_core;
    int exception = c.fault;
    c.fault = 0;
    volatile uint32_t* cfsr = bramble_reg_block_SCB.CFSR.raw();
    *cfsr = *cfsr | c.fault_cfsr;
    if (c.fault_cfsr & kCfsrBfarValid) *bramble_reg_block_SCB.BFAR.raw() = c.fault_address;
    uint32_t shcsr = *bramble_reg_block_SCB.SHCSR.raw();
    bool enabled = exception == 5 ? (shcsr & SCB_SHCSR_BUSFAULTENA_Msk) : (shcsr & SCB_SHCSR_USGFAULTENA_Msk);
    uint32_t ipsr = reg(UC_ARM_REG_IPSR);
    // A fault that cannot preempt the code that caused it escalates.
    sim_cpu_set_primask(reg(UC_ARM_REG_PRIMASK));
    sim_cpu_set_basepri(reg(UC_ARM_REG_BASEPRI));
    bool preempts = sim_cpu_exception_get_priority(exception) < sim_cpu_execution_priority();
    if (!enabled || !preempts || ipsr == 3) {
        if (ipsr == 3) crash("fault in the HardFault handler at 0x%08x", c.fault_address);
        *bramble_reg_block_SCB.HFSR.raw() = *bramble_reg_block_SCB.HFSR.raw() | kHfsrForced;
        exception = 3;
    }
    sim_cpu_exception_set_pending(exception);
    c.last_fault = {exception, *cfsr, *bramble_reg_block_SCB.HFSR.raw(), *bramble_reg_block_SCB.BFAR.raw(),
        c.fault_address, reg(UC_ARM_REG_PC)};
}

// What the DMA masters reach: SRAM, at its bus address.
uintptr_t bus_memory(uint32_t address) {
    if (address - kSimM33SramBase >= kSimM33SramEnd - kSimM33SramBase) return 0;
    return reinterpret_cast<uintptr_t>(g_core.image.sram.data() + (address - kSimM33SramBase));
}

} // namespace

void sim_m33_run(const SimM33Image& image) {
    Core& c = g_core;
    c.image = image;
    c.block_table.assign((kSimM33SramEnd - kSimM33SramBase) / 2, 0);
    // BRAMBLE_M33_FAST_FORWARD=0 runs every idle pass (to compare, or to measure).
    if (const char* setting = std::getenv("BRAMBLE_M33_FAST_FORWARD")) g_watch.enabled = std::strcmp(setting, "0") != 0;
    for (const auto& b : kBlocks)
        if (b.object) c.sorted.push_back(&b);
    std::sort(c.sorted.begin(), c.sorted.end(), [](auto* a, auto* b) { return a->address < b->address; });
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &c.uc) != UC_ERR_OK)
        sim_cpu_halt(SimOutcomeModelError, "sim: cannot open the Unicorn engine");
    uc_ctl_set_cpu_model(c.uc, UC_CPU_ARM_CORTEX_M33);
    uc_mem_map_ptr(c.uc, kSimM33SramBase, kSimM33SramEnd - kSimM33SramBase, UC_PROT_ALL, c.image.sram.data());
    auto map = [&](uint32_t base, uint32_t size) {
        if (uc_mmio_map(c.uc, base, size, mmio_read, reinterpret_cast<void*>(uintptr_t(base)), mmio_write,
                reinterpret_cast<void*>(uintptr_t(base))) != UC_ERR_OK)
            sim_cpu_halt(SimOutcomeModelError, "sim: cannot map the emulated core's peripherals");
    };
    map(FLASH_BASE, 0x00400000u);
    map(SYSTEM_MEMORY_BASE, 0x00020000u);
    map(kPeripheralBase, kPeripheralSize);
    map(kPpbBase, kPpbSize);
    uc_hook hook;
    uc_hook_add(c.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), nullptr, 1, 0);
    uc_hook_add(c.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_intr), nullptr, 1, 0);
    uc_hook_add(c.uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_unmapped), nullptr, 1, 0);
    sim_regs_attach(&bramble_reg_block_SysTick, sizeof(SysTick_Type), &kSysTickOps, nullptr);
    sim_regs_set_access_cost_ns(0); // the instructions' cycles are the time
    sim_cpu_set_exception_entry(enter);
    sim_regs_set_bus_memory(bus_memory);
    // What the earlier boot stage leaves: the image's stack, its reset handler.
    set_reg(UC_ARM_REG_SP, image.initial_sp);
    set_reg(UC_ARM_REG_PC, image.reset_handler & ~1u);
    // It points the vector table at the image before it jumps, as the
    // firmware's own jump to an image does.
    *bramble_reg_block_SCB.VTOR.raw() = kSimM33SramBase;
    for (;;) {
        c.stop = false;
        // A pass is watched within one stretch of execution: what ends one
        // (an event, an exception, a fault) may change what the loop sees.
        watch_forget();
        uint32_t pc = reg(UC_ARM_REG_PC);
        if (c.image.crash_halt && (pc | 1u) == (c.image.crash_halt | 1u))
            sim_cpu_halt(SimOutcomeCrashed, "crash report");
        uc_err err = uc_emu_start(c.uc, pc | 1u, 0, 0, 0);
        if (err != UC_ERR_OK && !c.fault) {
            // The emulator refuses an instruction it cannot run: undefined
            // in Thumb state, or any instruction once the T bit is clear.
            c.fault = 6;
            c.fault_cfsr = (reg(UC_ARM_REG_XPSR) & (1u << 24)) ? kCfsrUndefInstr : kCfsrInvState;
            c.fault_address = reg(UC_ARM_REG_PC);
        }
        if (c.ns_owed) {
            uint64_t owed = c.ns_owed;
            c.ns_owed = 0;
            sim_cpu_spend_ns(owed);
        }
        if (g_watch.prove && c.stop && !c.fault) watch_prove();
        if (c.fault == -1) {
            c.fault = 0;
            exception_return(c.fault_address);
        } else if (c.fault) {
            enter_fault();
        } else if (!c.stop) {
            // The emulator came back by itself: a WFI.
            sim_cpu_set_primask(reg(UC_ARM_REG_PRIMASK));
            sim_cpu_set_basepri(reg(UC_ARM_REG_BASEPRI));
            sim_cpu_wait_for_interrupt();
        }
        c.primask = reg(UC_ARM_REG_PRIMASK);
        c.basepri = reg(UC_ARM_REG_BASEPRI);
        sim_cpu_set_primask(c.primask);
        sim_cpu_set_basepri(c.basepri);
        sim_cpu_take_exceptions();
    }
}

uint64_t sim_m33_instructions() { return g_core.instructions; }

bool sim_m33_read(uint32_t address, void* out, uint32_t size) {
    const auto& sram = g_core.image.sram;
    if (address < kSimM33SramBase || address - kSimM33SramBase > sram.size() ||
        size > sram.size() - (address - kSimM33SramBase))
        return false;
    std::memcpy(out, sram.data() + (address - kSimM33SramBase), size);
    return true;
}

void sim_m33_add_breakpoint(uint32_t address, SimM33Breakpoint fn, void* context) {
    g_core.breakpoints.push_back({address & ~1u, fn, context});
}

SimM33Fault sim_m33_last_fault() { return g_core.last_fault; }

uint64_t sim_m33_skipped_instructions() { return g_watch.skipped; }

void sim_m33_set_fast_forward(bool enabled) { g_watch.enabled = enabled; }

uint32_t sim_m33_read32(uint32_t address) {
    uint32_t v = 0;
    if (address - kSimM33SramBase <= g_core.image.sram.size() - 4)
        std::memcpy(&v, g_core.image.sram.data() + (address - kSimM33SramBase), 4);
    return v;
}
