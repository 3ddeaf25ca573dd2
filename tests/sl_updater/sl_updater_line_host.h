// A serial line for SlUpdater on the virtual device that ends at the SiWx917
// model: bytes take their frame time on the wire (the sender busy-waits),
// the chip's output arrives through a device interrupt at its stop-bit time,
// and a byte sent more than 3 % off the port's rate arrives garbled.
#pragma once

#include <cstdint>

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "sim/models/siwx917/siwx917_bootloader_host.h"

struct SlUpdaterLineHostStats {
    unsigned opens = 0; // times the port was borrowed
};

// Installs the line to `chip` for every SlUpdater; call from the firmware
// thread before the updater runs. `sl_updater_line_host_remove` takes it away.
void sl_updater_line_host_install(Siwx917BootloaderHost* chip);
void sl_updater_line_host_remove();
const SlUpdaterLineHostStats& sl_updater_line_host_stats();
