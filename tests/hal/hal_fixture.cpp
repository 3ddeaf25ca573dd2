// Running HAL code on a fresh virtual device.

#include "tests/hal/hal_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/opal_hal_nvm.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_rtc.h"
#include "opal_hal/opal_hal_version.h"
#include "tests/test_out.h"

// Gives a test a folder named after its suite and name, and a device set up from its
// configuration. The models are initialised before the firmware thread starts, so the body finds
// them ready. The folder functions work only while a test is running, as GoogleTest has no current
// test info otherwise.
std::string hal_scratch_dir() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir =
        bramble_test_out() / "hal" / (std::string(info->test_suite_name()) + "." + info->name());
    // Names of parameterised tests contain slashes, so several nested levels may have to be made;
    // folders that already exist are no error.
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string hal_scratch_file(const std::string& name, const std::string& text) {
    const std::string path = hal_scratch_dir() + "/" + name;
    // Replaces what an earlier run left. The temporary stream closes at the end of this statement,
    // so the file is complete when its path is returned.
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

DeviceRun hal_run(const SimMcuConfig& config, std::function<void()> body, DeviceRunOptions options) {
    sim_mcu_init(config);
    return run_firmware(
        [body = std::move(body)] {
            // The image's first start-up step: the cycle counter runs.
            opal_hal_cortex_init_early();
            body();
        },
        std::move(options));
}

void hal_bring_up_early() {
    opal_hal_cortex_init_early();
    opal_hal_bus_init_early();
    opal_hal_resources_init_early();
    opal_hal_rtc_init_early();
    opal_hal_nvm_init_early();
    opal_hal_version_init();
}
