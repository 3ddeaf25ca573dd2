// Booting the image's own entry (main) from a test.

#include "sim/port/firmware_entry.h"
#include "tests/core/device_fixture.h"

namespace {

void image_entry() {
    device_capture_log();
    bramble_firmware_main();
}

} // namespace

DeviceRun run_image(uint64_t time_limit_ms) { return device_boot(image_entry, time_limit_ms); }
