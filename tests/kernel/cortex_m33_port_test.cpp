// The Cortex-M33 kernel port's pure parts, checked on the host against the
// values the Armv8-M architecture gives: a new task's first context, the
// EXC_RETURN values a task returns with, and the priority arithmetic of
// critical sections. Running the port itself needs the processor.

#include <gtest/gtest.h>

#include <cstdint>

#include "deps/freertos/port/cortex_m33/port_frame.h"

namespace {

// --- EXC_RETURN -------------------------------------------------------------

struct ExcReturnCase {
    const char* what;
    uint32_t svc_entry; // lr on entry to SVC from thread mode on the main stack
    uint32_t task;      // what a new task must return with
};

// 0xFFFFFFF9 / 0xFFFFFFFD: return to thread mode on MSP / on PSP with a basic
// frame, in a processor without a Non-secure world (S, ES and DCRS set).
// 0xFFFFFFB8 / 0xFFFFFFBC: the same from Non-secure state (S and ES clear).
// 0xFFFFFFE9: SVC taken while the boot code had live FP state (FType clear);
// a new task still starts from a basic frame.
const ExcReturnCase kExcReturnCases[] = {
    {"single security state", 0xFFFFFFF9u, 0xFFFFFFFDu},
    {"non-secure state", 0xFFFFFFB8u, 0xFFFFFFBCu},
    {"boot code used the FPU", 0xFFFFFFE9u, 0xFFFFFFFDu},
};

TEST(CortexM33Port, NewTaskReturnsToThreadModeOnTheProcessStackWithTheProcessorsSecurityBits) {
    for (const ExcReturnCase& c : kExcReturnCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(port_task_exc_return(c.svc_entry), c.task);
        EXPECT_FALSE(port_exc_return_has_fp_state(c.task));
    }
}

TEST(CortexM33Port, ExcReturnBitsAreTheArchitecturesFields) {
    // Built from the field positions: prefix 0xFF, bits 23..7 one, then
    // S (6), DCRS (5), FType (4), Mode (3), SPSEL (2), bit 1 zero, ES (0).
    EXPECT_EQ(kPortExcReturnPrefix | kPortExcReturnRes1, 0xFFFFFF80u);
    EXPECT_EQ(kPortExcReturnSecureStack, 0x40u);
    EXPECT_EQ(kPortExcReturnDefaultRegs, 0x20u);
    EXPECT_EQ(kPortExcReturnBasicFrame, 0x10u);
    EXPECT_EQ(kPortExcReturnThreadMode, 0x08u);
    EXPECT_EQ(kPortExcReturnProcessStack, 0x04u);
    EXPECT_EQ(kPortExcReturnSecureExc, 0x01u);
    // A real EXC_RETURN always has the prefix, so the "not yet run" marker
    // of a new frame can never be one.
    EXPECT_NE(kPortExcReturnUnset & kPortExcReturnPrefix, kPortExcReturnPrefix);
}

TEST(CortexM33Port, OnlyAnExtendedFrameCarriesFpState) {
    const struct {
        uint32_t exc_return;
        bool fp;
    } cases[] = {
        {0xFFFFFFFDu, false}, // thread, PSP, basic frame
        {0xFFFFFFEDu, true},  // thread, PSP, extended frame
        {0xFFFFFFBCu, false}, // non-secure, basic
        {0xFFFFFFACu, true},  // non-secure, extended
        {0xFFFFFFE1u, true},  // handler mode, extended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exc_return);
        EXPECT_EQ(port_exc_return_has_fp_state(c.exc_return), c.fp);
    }
}

// --- the first context ------------------------------------------------------------------

constexpr uint32_t kEntry = 0x20001235u; // a Thumb function address
constexpr uint32_t kExitTrap = 0x20004567u;
constexpr uint32_t kParameter = 0x2003ABC0u;
constexpr uint32_t kPaint = 0xDEADBEEFu;

struct alignas(8) Stack {
    uint32_t words[64];
};

TEST(CortexM33Port, FirstContextIsWhatTheSwitchPopsThenABasicExceptionFrame) {
    Stack stack;
    for (uint32_t& w : stack.words) w = kPaint;
    uint32_t* top = &stack.words[56]; // 8-byte aligned, as the kernel passes it
    ASSERT_EQ(reinterpret_cast<uintptr_t>(top) % 8, 0u);

    uint32_t* sp = port_initial_context(top, 0x20010000u, kEntry, kExitTrap, kParameter);

    // 10 words the switch pops with "ldmia {r1, r4-r11, lr}" (lowest register
    // from the lowest address), then the 8 the exception return pops.
    ASSERT_EQ(top - sp, 18);
    EXPECT_EQ(sp[0], 0x20010000u); // PSPLIM
    for (int r = 4; r <= 11; r++) EXPECT_EQ(sp[r - 3], 0u) << "r" << r;
    EXPECT_EQ(sp[9], kPortExcReturnUnset);

    const uint32_t* frame = sp + 10;
    // The exception frame: r0, r1, r2, r3, r12, lr, return address, xPSR.
    EXPECT_EQ(frame[0], kParameter);
    EXPECT_EQ(frame[1], 0u);
    EXPECT_EQ(frame[2], 0u);
    EXPECT_EQ(frame[3], 0u);
    EXPECT_EQ(frame[4], 0u);
    EXPECT_EQ(frame[5], kExitTrap);
    EXPECT_EQ(frame[6], 0x20001234u); // halfword address: bit 0 clear
    EXPECT_EQ(frame[7], 0x01000000u); // xPSR: only T set
    // Frame start 8-byte aligned (xPSR bit 9 clear says no padding word).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame) % 8, 0u);
    EXPECT_EQ(frame[7] & (1u << 9), 0u);

    // Nothing at or above the top, nothing below the context.
    for (uint32_t* w = top; w < stack.words + 64; w++) EXPECT_EQ(*w, kPaint);
    for (uint32_t* w = stack.words; w < sp; w++) EXPECT_EQ(*w, kPaint);
}

TEST(CortexM33Port, StackLimitIsRaisedToAMultipleOfEight) {
    const struct {
        uint32_t stack_start;
        uint32_t psplim;
    } cases[] = {
        {0x20010000u, 0x20010000u},
        {0x20010004u, 0x20010008u},
        {0x20010007u, 0x20010008u},
        {0x20010008u, 0x20010008u},
    };
    for (const auto& c : cases) {
        Stack stack;
        uint32_t* sp = port_initial_context(&stack.words[56], c.stack_start, kEntry, kExitTrap, 0);
        EXPECT_EQ(sp[kPortFramePsplim], c.psplim) << std::hex << c.stack_start;
    }
}

// --- priorities ----------------------------------------------------------------------------

TEST(CortexM33Port, LevelsLiveInTheTopFourBitsOfThePriorityByte) {
    for (uint32_t level = 0; level < 16; level++) EXPECT_EQ(port_priority_byte(level), level * 16u) << level;
    EXPECT_EQ(kPortKernelPriorityByte, 0xF0u); // PendSV and SysTick: least urgent
    EXPECT_EQ(kPortCriticalBasepri, 0x50u);    // level 5
    EXPECT_EQ(kPortSvcPriorityByte, 0u);
}

struct MaskCase {
    const char* what;
    uint32_t level;
    bool masked; // held off inside a critical section, allowed to call the kernel
};

// The HAL's interrupt levels are 10 - value: Lowest (-3) 13 ... Highest (3) 7,
// KamiSama (6) 4.
const MaskCase kMaskCases[] = {
    {"PendSV and SysTick", 15, true},
    {"HAL Lowest", 13, true},
    {"HAL Normal", 10, true},
    {"HAL Highest", 7, true},
    {"the syscall level itself", 5, true},
    {"HAL KamiSama", 4, false},
    {"most urgent", 0, false},
};

TEST(CortexM33Port, CriticalSectionMasksTheKernelsLevelsAndLetsMoreUrgentOnesRun) {
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(port_basepri_masks(kPortCriticalBasepri, port_priority_byte(c.level)), c.masked);
        EXPECT_EQ(port_priority_is_kernel_aware(port_priority_byte(c.level)), c.masked);
    }
    // BASEPRI 0 masks nothing, whatever the priority.
    for (uint32_t level = 0; level < 16; level++) EXPECT_FALSE(port_basepri_masks(0, port_priority_byte(level)));
    // SVC must be taken while the kernel's levels are masked (first task start).
    EXPECT_FALSE(port_basepri_masks(kPortCriticalBasepri, kPortSvcPriorityByte));
}

TEST(CortexM33Port, EveryImplementedPriorityBitMustBeAGroupBit) {
    // PRIGROUP n: group priority in bits 7..n+1. Four implemented bits (7..4)
    // are all group bits for n up to 3.
    for (uint32_t prigroup = 0; prigroup < 8; prigroup++)
        EXPECT_EQ(port_priority_group_is_valid(prigroup), prigroup <= 3) << prigroup;
}

TEST(CortexM33Port, PriorityFieldAddresses) {
    // SHPR1 at 0xE000ED18 holds exceptions 4..7, SHPR2 8..11, SHPR3 12..15;
    // NVIC_IPR0 at 0xE000E400 holds interrupts 0..3.
    EXPECT_EQ(port_system_priority_address(4), 0xE000ED18u);  // MemManage
    EXPECT_EQ(port_system_priority_address(11), 0xE000ED1Fu); // SVCall
    EXPECT_EQ(port_system_priority_address(14), 0xE000ED22u); // PendSV
    EXPECT_EQ(port_system_priority_address(15), 0xE000ED23u); // SysTick
    EXPECT_EQ(port_irq_priority_address(0), 0xE000E400u);
    EXPECT_EQ(port_irq_priority_address(126), 0xE000E47Eu); // USART6
}

TEST(CortexM33Port, SysTickReloadGivesOneMillisecondAt160MHz) {
    EXPECT_EQ(port_systick_reload(configCPU_CLOCK_HZ, configTICK_RATE_HZ), 159999u);
    EXPECT_EQ(port_systick_reload(4000000u, 1000u), 3999u);
}

} // namespace
