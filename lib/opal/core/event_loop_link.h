// The link through which synchronisation objects tell event loops that they
// changed. Every object carries an OpalEventLoopLink; the event loop sets
// item_in / item_out while it watches the object and the object notifies the
// link at the end of every successful operation.
#pragma once

#include <stdint.h>

typedef struct OpalEventLoopItem OpalEventLoopItem;

typedef uint32_t OpalEventLoopEvent;
enum : uint32_t {
    OpalEventLoopEventIn = 1,  // something can be taken
    OpalEventLoopEventOut = 2, // something can be put
    OpalEventLoopEventMask = 3,
    OpalEventLoopEventFlagEdge = 4,
    OpalEventLoopEventFlagOnce = 8,
    OpalEventLoopEventFlagMask = 0xFFFFFFFCu,
    OpalEventLoopEventReserved = 0xFFFFFFFFu,
};

typedef struct {
    OpalEventLoopItem* item_in;  // watcher of In, or null
    OpalEventLoopItem* item_out; // watcher of Out, or null
} OpalEventLoopLink;

typedef OpalEventLoopLink* (*OpalEventLoopContractGetLink)(void* object);
typedef bool (*OpalEventLoopContractGetLevel)(void* object, OpalEventLoopEvent event);

// How an event loop reaches a watchable object.
typedef struct {
    OpalEventLoopContractGetLink get_link;
    OpalEventLoopContractGetLevel get_level; // the condition holds now
} OpalEventLoopContract;

// Notifies the watcher of `event` (In or Out), under a critical section.
// A null link is a crash (assert); any other event is a crash (no message).
void opal_event_loop_link_notify(OpalEventLoopLink* instance, OpalEventLoopEvent event);
