// Timer: a kernel software timer. Its callback runs in the kernel's timer
// task ("TimersSrv", priority 2), so callbacks must be short and never wait
// on something a runtime thread holds for long. Timers are never freed.
#pragma once

#include "base.h"

typedef void (*OpalTimerCallback)(void* context);

typedef enum : uint32_t {
    OpalTimerTypeOnce = 0,
    OpalTimerTypePeriodic = 1,
} OpalTimerType;

typedef struct OpalTimer OpalTimer;

// Created stopped. Crash in interrupt or masked context or without callback.
OpalTimer* opal_timer_alloc(OpalTimerCallback func, OpalTimerType type, void* context);
// Sets the period and (re)starts from now. Crash in interrupt or masked
// context or for ticks OpalWaitForever. OpalStatusErrorResource when the
// kernel refused the command.
OpalStatus opal_timer_start(OpalTimer* timer, uint32_t ticks);
// Crash in interrupt or masked context or when the kernel refuses.
OpalStatus opal_timer_stop(OpalTimer* timer);
bool opal_timer_is_running(OpalTimer* timer);
