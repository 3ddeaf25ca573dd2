// Running HAL code on a fresh virtual device with the microcontroller's
// models attached.
//
// hal_run sets the models up from `config` (files in a scratch folder of the
// test's own), then runs `body` in a firmware thread as the runtime's device
// fixture does, with the cycle counter running as after the image's first
// start-up step (the core still on its 4 MHz reset clock). The log, the crash
// message and the end time come back.
#pragma once

#include <functional>
#include <string>

#include "sim/models/mcu/sim_mcu.h"
#include "tests/core/device_fixture.h"

// A scratch folder for this test's files: build/host/test-out/hal/<suite>.<test>/
std::string hal_scratch_dir();
// Writes `text` into the scratch folder as `name` and returns the path.
std::string hal_scratch_file(const std::string& name, const std::string& text);

DeviceRun hal_run(const SimMcuConfig& config, std::function<void()> body, DeviceRunOptions options = {});
inline DeviceRun hal_run(std::function<void()> body) { return hal_run(SimMcuConfig{}, std::move(body)); }

// Runs the early and full hardware start-up steps this module family owns
// (cortex, clocks, buses, resources, RTC, NVM, version), as the image does.
void hal_bring_up_early();
