// The image's service table and its boot on the virtual device.

#include <gtest/gtest.h>

#include <string>

#include "lib/firmware_applications_u5/applications.h"
#include "lib/firmware_applications_u5/services.h"
#include "tests/core/device_fixture.h"

namespace {

// Compares the firmware's linked service table with a fixed list, then boots the whole image on
// the virtual device and searches its log. Rows are compared by index, so the order of services is
// checked as well as their contents, and a change to the table needs the same change here.
TEST(ServiceTable, SixServicesInStartOrder) {
    struct Row {
        OpalThreadCallback app;
        const char* name;
        const char* appid;
        size_t stack_size;
    };
    const Row expected[] = {
        {storage_srv, "StorageSrv", "storage", 8192},
        {power_srv_app, "PowerSrv", "power_srv", 2048},
        {back_display_srv, "BackDisplaySrv", "back_display", 4096},
        {front_display_srv, "FrontDisplaySrv", "front_display", 4096},
        {gui_srv, "Gui", "gui", 8192},
        {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048},
    };
    // Ends the test on a mismatch, because the loop below reads six rows whatever the real length
    // is.
    ASSERT_EQ(BRAMBLE_SERVICES_COUNT, 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(BRAMBLE_SERVICES[i].app, expected[i].app) << i;
        EXPECT_STREQ(BRAMBLE_SERVICES[i].name, expected[i].name) << i;
        EXPECT_STREQ(BRAMBLE_SERVICES[i].appid, expected[i].appid) << i;
        EXPECT_EQ(BRAMBLE_SERVICES[i].stack_size, expected[i].stack_size) << i;
        EXPECT_EQ(BRAMBLE_SERVICES[i].flags, BrambleInternalApplicationFlagDefault) << i;
    }
}

TEST(ServiceTable, ImageBootsToStartupComplete) {
    DeviceRun run = run_image(60000);
    EXPECT_FALSE(run.crashed) << run.log;
    // The update worker goes on after start-up (here without a card, so it
    // ends with its error report).
    EXPECT_NE(run.log.find("[I][Bramble] \x1b[0mStartup complete\r\n"), std::string::npos) << run.log;
    // Searched without its tag or colour codes, so just the wording and the count matter.
    EXPECT_NE(run.log.find("Starting 6 services"), std::string::npos);
}

} // namespace
