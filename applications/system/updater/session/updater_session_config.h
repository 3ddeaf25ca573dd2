// The session file: which components of the package this run installs.
//
// Written by whoever prepares the update; the updater completes it with
// defaults when it loads it and deletes it after a successful run, so a
// failed run leaves it for the next attempt. Every switch defaults to on.
#pragma once

#include <stdbool.h>

#define UPDATER_SESSION_CONFIG_PATH "/ext/.update_session.json"

typedef struct {
    bool do_update_u5_firmware;     // MCU firmware from the DFU file
    bool do_update_917_firmware;    // SiWx917 firmware
    bool do_update_917_radio_stack; // SiWx917 radio stack
    bool do_update_resources;       // resource archive
} UpdaterSessionConfig;

// Reads the four switches; a missing, empty, unparsable or mistyped key takes
// true and is written back into the file. The switches are set in every case.
// False when the file cannot be opened, read or written back (every switch is
// then true).
bool updater_session_config_load(UpdaterSessionConfig* config);

// Removes the session file. True when it is gone (also when it never existed).
bool updater_session_config_delete(void);
