// The service table: the services this image starts, in start order, each in
// its own thread. The table is fixed at build time.
#pragma once

#include <stddef.h>

#include "lib/opal/core/thread.h"

typedef enum {
    BrambleInternalApplicationFlagDefault = 0,
    BrambleInternalApplicationFlagInsomniaSafe = 1,
} BrambleInternalApplicationFlag;

typedef struct {
    OpalThreadCallback app; // entry function of the service thread
    const char* name;       // thread name
    const char* appid;      // application id given to the thread
    size_t stack_size;      // bytes
    BrambleInternalApplicationFlag flags;
} BrambleInternalApplication;

extern const BrambleInternalApplication BRAMBLE_SERVICES[];
extern const size_t BRAMBLE_SERVICES_COUNT;

// Starts every service of BRAMBLE_SERVICES in table order. Each service runs
// above the caller's priority, so it reaches its first wait before the next
// one is started. The thread objects are never freed.
void bramble_init_services(void);
