// Host half of the crash's platform operations.

#include "sim/port/crash_platform_host.h"

#include <cstring>

#include "lib/opal/core/crash_platform.h"
#include "sim/device/sim_device.h"

// Answers the crash code without hardware: registers read as zeros, a debugger is never reported,
// and a halt hands only its message to the simulated device.
void opal_crash_platform_capture_registers(uint32_t registers[13]) { memset(registers, 0, 13 * sizeof(uint32_t)); }

bool opal_crash_platform_is_debugger_attached(void) { return false; }

void opal_crash_platform_halt(const uint32_t registers[13], bool debugger, const char* message) {
    (void)registers;
    (void)debugger;
    sim_device_halt(SimOutcomeCrashed, message);
}
