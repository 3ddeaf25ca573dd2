// Interrupt table: one handler per device interrupt, attached by a small id,
// with priorities relative to the kernel; exception names for crash reports.
//
// Rule: an interrupt at a priority above OpalHalInterruptPriorityHighest
// (that is OpalHalInterruptPriorityKamiSama) preempts the kernel and must
// not call any kernel service.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    OpalHalInterruptIdSdMmc1 = 0,
    OpalHalInterruptIdGPDMA1Channel0,
    OpalHalInterruptIdGPDMA1Channel1,
    OpalHalInterruptIdGPDMA1Channel2,
    OpalHalInterruptIdGPDMA1Channel3,
    OpalHalInterruptIdGPDMA1Channel4,
    OpalHalInterruptIdGPDMA1Channel5,
    OpalHalInterruptIdGPDMA1Channel6,
    OpalHalInterruptIdGPDMA1Channel7,
    OpalHalInterruptIdGPDMA1Channel8,
    OpalHalInterruptIdGPDMA1Channel9,
    OpalHalInterruptIdGPDMA1Channel10,
    OpalHalInterruptIdGPDMA1Channel11,
    OpalHalInterruptIdGPDMA1Channel12,
    OpalHalInterruptIdGPDMA1Channel13,
    OpalHalInterruptIdGPDMA1Channel14,
    OpalHalInterruptIdGPDMA1Channel15,
    OpalHalInterruptIdLPDMA1Channel0,
    OpalHalInterruptIdLPDMA1Channel1,
    OpalHalInterruptIdLPDMA1Channel2,
    OpalHalInterruptIdLPDMA1Channel3,
    OpalHalInterruptIdDMA2D,
    OpalHalInterruptIdGPU2D,      // no such interrupt on this chip
    OpalHalInterruptIdGPU2DError, // no such interrupt on this chip
    OpalHalInterruptIdUsart1,
    OpalHalInterruptIdUsart2,
    OpalHalInterruptIdUsart3,
    OpalHalInterruptIdUsart6,
    OpalHalInterruptIdUart4,
    OpalHalInterruptIdUart5,
    OpalHalInterruptIdRcc,
    OpalHalInterruptIdLPUART1,
    OpalHalInterruptIdLPTIM1,
    OpalHalInterruptIdLPTIM2,
    OpalHalInterruptIdLPTIM3,
    OpalHalInterruptIdLPTIM4,
    OpalHalInterruptIdUCPD1,
    OpalHalInterruptIdUSBHS,
    OpalHalInterruptIdMax, // 38
} OpalHalInterruptId;

// Hardware preemption priority = 10 - value; lower numbers preempt.
typedef enum : int8_t {
    OpalHalInterruptPriorityLowest = -3,  // 13
    OpalHalInterruptPriorityLower = -2,   // 12
    OpalHalInterruptPriorityLow = -1,     // 11
    OpalHalInterruptPriorityNormal = 0,   // 10
    OpalHalInterruptPriorityHigh = 1,     // 9
    OpalHalInterruptPriorityHigher = 2,   // 8
    OpalHalInterruptPriorityHighest = 3,  // 7
    OpalHalInterruptPriorityKamiSama = 6, // 4: above the kernel, no kernel calls
} OpalHalInterruptPriority;

typedef void (*OpalHalInterruptISR)(void* context);

typedef struct {
    OpalHalInterruptISR isr;
    void* context;
} OpalHalInterruptISRPair;

// The attached handlers, one slot per id.
extern OpalHalInterruptISRPair opal_hal_interrupt_isr[OpalHalInterruptIdMax];

#define OPAL_HAL_INTERRUPT_NO_IRQ (-1)

// The device interrupt number (NVIC IRQ) of an id, or OPAL_HAL_INTERRUPT_NO_IRQ
// for the ids this chip has no interrupt for.
int16_t opal_hal_interrupt_irqn(OpalHalInterruptId id);
// The NVIC preemption priority of a priority value.
uint32_t opal_hal_interrupt_nvic_priority(OpalHalInterruptPriority priority);

// TAMP, PendSV and FPU priorities, FPU exception sources masked, memory,
// bus and usage faults enabled as separate exceptions; logs "Init OK".
void opal_hal_interrupt_init(void);

// Attaches `isr` (with `context`) to `id` at `priority` and enables the
// interrupt; a null `isr` detaches and disables it.
// Failed checks: an id above 37, a priority outside -3..3 and not 6,
// attaching to an id that already has a handler.
void opal_hal_interrupt_set_isr_ex(
    OpalHalInterruptId id, OpalHalInterruptPriority priority, OpalHalInterruptISR isr, void* context);
// As above at Normal priority once the kernel runs, KamiSama before.
void opal_hal_interrupt_set_isr(OpalHalInterruptId id, OpalHalInterruptISR isr, void* context);

// Short name of an exception number for crash reports, or null.
const char* opal_hal_interrupt_get_name(uint32_t exception_number);
