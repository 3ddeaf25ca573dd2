// Shared vocabulary of the runtime: status codes, time-outs and flag results.
//
// Every runtime operation that can legitimately fail returns an OpalStatus or,
// for flag operations, a uint32_t whose bit 31 marks an error code.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Signed status of runtime operations.
typedef enum {
    OpalStatusOk = 0,
    OpalStatusError = -1,
    OpalStatusErrorTimeout = -2,   // a wait with a non-zero time-out ran out
    OpalStatusErrorResource = -3,  // nothing available and time-out 0 (or object full)
    OpalStatusErrorParameter = -4, // a bad argument for this context
    OpalStatusErrorNoMemory = -5,
    OpalStatusErrorISR = -6, // not allowed in an interrupt handler
    OpalStatusReserved = 0x7FFFFFFF,
} OpalStatus;

// Time-outs are kernel ticks of 1 ms; 0 does not wait.
typedef uint32_t OpalWait;
#define OpalWaitForever 0xFFFFFFFFu

// Options of the flag waits (thread flags and event flags).
#define OpalFlagWaitAny 0x00000000u
#define OpalFlagWaitAll 0x00000001u
#define OpalFlagNoClear 0x00000002u

// Flag results with bit 31 set are errors.
#define OpalFlagError 0x80000000u
#define OpalFlagErrorUnknown 0xFFFFFFFFu
#define OpalFlagErrorTimeout 0xFFFFFFFEu
#define OpalFlagErrorResource 0xFFFFFFFDu
#define OpalFlagErrorParameter 0xFFFFFFFCu
#define OpalFlagErrorISR 0xFFFFFFFAu
