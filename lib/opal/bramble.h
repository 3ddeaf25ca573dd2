// The system's own start-up in the Init thread: version block, boot mode,
// the service table, "Startup complete".
#pragma once

#include "lib/version/version.h"

void bramble_init(void);
// Prints the version block of `version`, or "No build info for <target>".
void bramble_print_version(const char* target, const Version* version);
