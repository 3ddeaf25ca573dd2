// Kernel port of the Cortex-M33: the pure parts (no register access), so a
// host can check them too.
//
// A task that is switched out keeps its whole context on its own stack, in
// this order from its saved stack pointer upwards:
//
//   PSPLIM, r4-r11, EXC_RETURN     saved by PendSV (10 words)
//   s16-s31                        only when EXC_RETURN says the task used the
//                                  FPU (its frame is the extended one)
//   r0-r3, r12, lr, pc, xPSR       stacked by the processor on exception entry
//                                  (the extended frame adds s0-s15, FPSCR and
//                                  a reserved word, stacked lazily)
//
// A new task starts from such a context laid out by hand: a basic frame whose
// pc is the task function, r0 its parameter and lr a function that traps a
// return; its EXC_RETURN (thread mode, process stack) is filled in when it
// first runs.
//
// Priorities: the STM32U5 implements 4 priority bits, the top four of each
// 8-bit priority field, so level n (0 most urgent .. 15) is the byte n << 4.
// BASEPRI masks every exception whose priority byte is numerically at or
// above it; BASEPRI 0 masks nothing.
#pragma once

#include <stdint.h>

#include "FreeRTOSConfig.h"

// --- EXC_RETURN -------------------------------------------------------------
// The value in lr on exception entry, which an exception return consumes.
constexpr uint32_t kPortExcReturnPrefix = 0xFF000000u;   // bits 31:24
constexpr uint32_t kPortExcReturnRes1 = 0x00FFFF80u;     // bits 23:7, read as one
constexpr uint32_t kPortExcReturnSecureStack = 1u << 6;  // S: frame on the Secure stack
constexpr uint32_t kPortExcReturnDefaultRegs = 1u << 5;  // DCRS: default callee-register stacking
constexpr uint32_t kPortExcReturnBasicFrame = 1u << 4;   // FType: 1 no FP state in the frame
constexpr uint32_t kPortExcReturnThreadMode = 1u << 3;   // Mode: return to thread mode
constexpr uint32_t kPortExcReturnProcessStack = 1u << 2; // SPSEL: frame on PSP
constexpr uint32_t kPortExcReturnSecureExc = 1u << 0;    // ES: the exception was taken to Secure state

// A new task's frame holds no EXC_RETURN yet: the security bits (S, ES) and
// DCRS depend on how the processor is configured (Secure or Non-secure
// state, with or without the Security Extension), so the port takes them
// from the value the processor itself puts in lr when the first task is
// started through SVC, and fills them in before a new task first runs.
constexpr uint32_t kPortExcReturnUnset = 0;

// The EXC_RETURN that starts a new task, from the one SVC was entered with
// (thread mode on the main stack): the same security bits, the process
// stack, no FP state in the frame.
constexpr uint32_t port_task_exc_return(uint32_t svc_exc_return) {
    return svc_exc_return | kPortExcReturnProcessStack | kPortExcReturnThreadMode | kPortExcReturnBasicFrame;
}

constexpr bool port_exc_return_has_fp_state(uint32_t exc_return) {
    return (exc_return & kPortExcReturnBasicFrame) == 0;
}

// --- the first context of a task ------------------------------------------------------
constexpr uint32_t kPortInitialXpsr = 1u << 24;  // T: Thumb state, no other flag set
constexpr uint32_t kPortHardwareFrameWords = 8;  // r0-r3, r12, lr, pc, xPSR
constexpr uint32_t kPortSoftwareFrameWords = 10; // PSPLIM, r4-r11, EXC_RETURN
constexpr uint32_t kPortFpCalleeSavedWords = 16; // s16-s31
constexpr uint32_t kPortInitialContextWords = kPortHardwareFrameWords + kPortSoftwareFrameWords;

// Word offsets in the first context from the returned top of stack.
enum : uint32_t {
    kPortFramePsplim = 0,
    kPortFrameR4 = 1, // r4..r11 at 1..8
    kPortFrameExcReturn = 9,
    kPortFrameR0 = 10,
    kPortFrameR1 = 11,
    kPortFrameR2 = 12,
    kPortFrameR3 = 13,
    kPortFrameR12 = 14,
    kPortFrameLr = 15,
    kPortFramePc = 16,
    kPortFrameXpsr = 17,
};

// Lays out the first context of a task below `top` (the kernel's 8-byte
// aligned top of stack, whose word itself stays unused so the hardware frame
// starts 8-byte aligned, as an exception return requires when xPSR bit 9 is
// clear) and returns the new top of stack. `stack_limit` is the lowest
// address the task may use (PSPLIM keeps its low three bits zero, so it is
// raised to a multiple of 8). Addresses are 32-bit values: on the device
// they are the pointers themselves.
inline uint32_t* port_initial_context(
    uint32_t* top, uint32_t stack_limit, uint32_t entry, uint32_t exit_trap, uint32_t parameter) {
    uint32_t* frame = top - kPortInitialContextWords;
    for (uint32_t i = 0; i < kPortInitialContextWords; i++) frame[i] = 0;
    frame[kPortFramePsplim] = (stack_limit + 7u) & ~7u;
    frame[kPortFrameExcReturn] = kPortExcReturnUnset;
    frame[kPortFrameR0] = parameter;
    frame[kPortFrameLr] = exit_trap;
    frame[kPortFramePc] = entry & ~1u; // the stacked return address is a halfword address
    frame[kPortFrameXpsr] = kPortInitialXpsr;
    return frame;
}

// --- priorities -------------------------------------------------------------------------
constexpr uint32_t kPortPriorityBits = configPRIO_BITS;

// The priority byte of level `level` (0 most urgent .. 2^bits - 1).
constexpr uint32_t port_priority_byte(uint32_t level) { return (level << (8u - kPortPriorityBits)) & 0xFFu; }

// What BASEPRI holds inside a critical section.
constexpr uint32_t kPortCriticalBasepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
// PendSV and SysTick: the least urgent level, so a context switch never
// preempts an interrupt handler.
constexpr uint32_t kPortKernelPriorityByte = configKERNEL_INTERRUPT_PRIORITY;
// SVC starts the first task while BASEPRI still masks the kernel's levels.
constexpr uint32_t kPortSvcPriorityByte = 0;

// True when an exception of priority byte `priority` is held off while
// BASEPRI is `basepri`.
constexpr bool port_basepri_masks(uint32_t basepri, uint32_t priority) { return basepri != 0 && priority >= basepri; }

// True when a handler at priority byte `priority` may call the kernel's
// interrupt-safe services (a critical section masks it).
constexpr bool port_priority_is_kernel_aware(uint32_t priority) {
    return port_basepri_masks(kPortCriticalBasepri, priority);
}

// AIRCR.PRIGROUP splits each priority byte into group priority (bits 7 to
// PRIGROUP + 1) and subpriority. Masking and preemption use the group only,
// so every implemented bit must be a group bit.
constexpr bool port_priority_group_is_valid(uint32_t prigroup) { return prigroup <= 7u - kPortPriorityBits; }

// Byte addresses of the priority fields: system handler n (4..15) in SHPR1-3,
// device interrupt n in NVIC_IPR.
constexpr uint32_t kPortShprBase = 0xE000ED18u;
constexpr uint32_t kPortNvicIprBase = 0xE000E400u;
constexpr uint32_t port_system_priority_address(uint32_t exception) { return kPortShprBase + exception - 4u; }
constexpr uint32_t port_irq_priority_address(uint32_t irq) { return kPortNvicIprBase + irq; }

// SysTick reload for one tick: the counter counts reload..0, reload + 1
// processor clocks a period.
constexpr uint32_t port_systick_reload(uint32_t cpu_hz, uint32_t tick_hz) { return cpu_hz / tick_hz - 1u; }
