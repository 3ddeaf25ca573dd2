// Records: services publish a pointer to their instance under a well-known
// name ("storage", "power", "gui", ...), and any thread opens the name to get
// it, waiting until it has been published. That wait is what orders the
// services' start-up, whatever order they were started in.
//
// Names are kept by pointer, not copied: pass texts that live as long as the
// system. A record is never removed.
//
// Misuse that crashes ("opal_check failed"):
//  - any call before opal_record_init, or a null name
//  - a second create of the same name
//  - closing a name that was never opened or created
#pragma once

// Creates the registry; called once by the runtime's start-up.
void opal_record_init(void);

// Publishes `data` under `name` and releases every thread waiting to open it.
void opal_record_create(const char* name, void* data);

// Returns the instance published under `name`, waiting without limit until it
// is created. Blocks only the calling thread.
void* opal_record_open(const char* name);

// Gives back one open. The instance stays published and valid.
void opal_record_close(const char* name);
