// SlUpdater over the device's own line: USART2 borrowed from serial control,
// the chip's reset and boot-select lines, the SiWx917 model on those wires.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_serial_control.h"
#include "sim/models/siwx917/siwx917_usart_host.h"
#include "tests/kermit/kermit_test_support.h"
#include "tests/update/update_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes three images to the card and has one SlUpdater send them in turn over USART2 to one chip
// model, at throttle 0, 1 and 2, which the case names give as 921600, 460800 and 230400. Results
// are gathered inside the device run and compared after it. Updater and chip are shared, so each
// later case also starts from what the one before left behind.
struct Case {
    const char* name;
    Bytes image;
    bool stack;
    uint8_t throttle;
};

TEST(SlUpdaterOnUsart2, EachAttemptRateStoresTheCardImageByteForByte) {
    const Case cases[] = {
        {"random radio stack at 921600", kermit_test_random_image(20000, 51), true, 0},
        {"zero-filled application at 460800", Bytes(12000, 0), false, 1},
        {"random application at 230400", kermit_test_random_image(10000, 52), false, 2},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        update_test::write_file(update_test::card_ext() / ("image" + std::to_string(i) + ".rps"),
            std::string(cases[i].image.begin(), cases[i].image.end()));
    }
    Siwx917BootloaderHost chip;
    Siwx917UsartHost wires(chip);
    std::vector<bool> installed;
    std::vector<Bytes> stored;
    const DeviceRun run = update_test::run_with_storage({}, [&](Storage*) {
        // The Init thread's steps the port needs: DMA, the clock tree, serial control.
        opal_hal_dma_init_early();
        opal_hal_clock_init();
        opal_hal_serial_control_init();
        SlUpdater* updater = sl_updater_alloc();
        for (size_t i = 0; i < std::size(cases); i++) {
            const std::string path = "/ext/image" + std::to_string(i) + ".rps";
            const Case& c = cases[i];
            installed.push_back(sl_updater_run(updater, path.c_str(), c.stack, c.stack ? 30 : 15, c.throttle));
            const Bytes* image = chip.stored_image(c.stack ? 'B' : '4', c.stack ? '0' : '1');
            // Copied at once, because both application cases are read back from the same place in
            // the chip and the third replaces the second. A missing image becomes an empty one,
            // which keeps the indexes in step and matches no case.
            stored.push_back(image ? *image : Bytes{});
        }
        sl_updater_free(updater);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The loop below indexes installed and stored by case, so it must not start unless every case
    // has run.
    ASSERT_EQ(installed.size(), std::size(cases)) << run.log;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(installed[i]);
        EXPECT_TRUE(stored[i] == cases[i].image);
    }
    EXPECT_EQ(chip.error(), "");
}

} // namespace
