// Runs the virtual device: boots a fresh firmware context on an entry
// (normally the firmware's main) and reports how the run ended.
//
// Rule: one run per process. Firmware globals cannot be reset, so after a
// run has ended no firmware code runs again in that process (its threads stay
// parked until the process exits); each test case runs in a process of its
// own.
#pragma once

#include <cstdint>
#include <string>

#include "sim/core/sim_cpu.h"

struct SimDeviceOptions {
    void (*entry)() = nullptr;           // the firmware's main (required)
    uint64_t time_limit_ns = UINT64_MAX; // ends the run with SimOutcomeTimeLimit
};

struct SimDeviceResult {
    SimOutcome outcome = SimOutcomeNone;
    std::string message; // what the halting side said
    uint64_t end_ns = 0; // virtual time when the run ended
};

// Boots the device and waits until the run ends: reset (SYSRESETREQ), crash
// (sim_device_halt from the firmware's crash handler), idle for good, the
// time limit, or a hardware model error.
SimDeviceResult sim_device_run(const SimDeviceOptions& options);

// Ends the run from firmware context (the runtime's host crash half calls it
// with SimOutcomeCrashed). Never returns; the calling context stays parked.
[[noreturn]] void sim_device_halt(SimOutcome outcome, const char* message);

// Hooks run in registration order on the test thread just before the
// firmware starts, after the CPU is back at power-on (models reset their
// state and attach their register blocks here).
using SimDeviceBootHook = void (*)(void* context);
void sim_device_add_boot_hook(SimDeviceBootHook hook, void* context);

// True between boot and the end of the run.
bool sim_device_is_running();
