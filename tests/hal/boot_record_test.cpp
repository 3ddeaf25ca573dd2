// The boot record in backup SRAM: boot mode and debug flag, the reset of a
// record that is not ours, and its persistence in the backup domain file.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/opal/core/log.h"
#include "opal_hal/opal_hal_nvm.h"
#include "opal_hal/regs/dbgmcu.h"
#include "opal_hal/regs/memory_map.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Starts a simulated microcontroller with a prepared boot record, runs the early NVM setup and
// reads back what it made of the record. The record comes either from the boot mode and debug
// fields of the config or from a backup file that holds its bytes as hex. Values are copied to
// locals within the run and compared after it, and the save test reads the written file instead.
struct BootCase {
    const char* name;
    int boot_mode;
    bool debug;
    OpalHalNvmBootMode expected_mode;
    OpalLogLevel expected_level;
};

class BootRecord : public testing::TestWithParam<BootCase> {};

TEST_P(BootRecord, BootModeAndDebugFlagComeFromTheRecord) {
    const BootCase c = GetParam();
    SimMcuConfig config;
    config.boot_mode = c.boot_mode;
    config.debug = c.debug;
    OpalHalNvmBootMode mode{};
    OpalLogLevel level{};
    // Starts as the opposite of the expected flag, so the comparison fails unless the call wrote
    // it.
    bool flag = !c.debug;
    uint32_t dbgmcu = 0;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_nvm_init_early();
        mode = opal_hal_nvm_get_boot_mode();
        flag = opal_hal_nvm_is_flag_set(OpalHalNvmFlagDebug);
        level = opal_log_get_level();
        // Read after the early setup, so the log level and these two bits show the effect of the
        // debug flag and not just its stored value.
        dbgmcu = DBGMCU->CR & (DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(mode, c.expected_mode);
    EXPECT_EQ(flag, c.debug);
    EXPECT_EQ(level, c.expected_level);
    EXPECT_EQ(dbgmcu, c.debug ? (DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY) : 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, BootRecord,
    testing::Values(BootCase{"BlankRecordIsNormal", -1, false, OpalHalNvmBootModeNormal, OpalLogLevelInfo},
        BootCase{"UpdateMode", 1, false, OpalHalNvmBootModeUpdate, OpalLogLevelInfo},
        BootCase{"DebugFlagRaisesTheLogLevel", 0, true, OpalHalNvmBootModeNormal, OpalLogLevelDebug},
        BootCase{"UpdateModeWithDebug", 1, true, OpalHalNvmBootModeUpdate, OpalLogLevelDebug}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// Magic right, version 2: not our layout, so the record starts over.
TEST(BootRecord, RecordOfAnotherVersionIsReset) {
    SimMcuConfig config;
    // The bytes are in memory order, low byte first, so "02000000" is the number 2. The words
    // after it are all non-zero, so a field that survived the reset would show up in the compare
    // below.
    config.backup_path = hal_scratch_file("backup.txt",
        "bkpsram = 05000bb0"
        "02000000"
        "01000000"
        "01000000"
        "aabbccdd"
        "11223344\n");
    uint8_t record[24] = {};
    OpalHalNvmBootMode mode{};
    bool debug = true;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_nvm_init_early();
        mode = opal_hal_nvm_get_boot_mode();
        debug = opal_hal_nvm_is_flag_set(OpalHalNvmFlagDebug);
        // Copies the raw 24 bytes, six words, because the getters would not show whether the last
        // two words were cleared.
        std::memcpy(record, reinterpret_cast<const void*>(uintptr_t(BKPSRAM_BASE)), sizeof(record));
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(mode, OpalHalNvmBootModeNormal);
    EXPECT_FALSE(debug);
    // The bytes not listed are zero: after the reset the record is the magic, version 1 and four
    // empty words.
    const uint8_t expected[24] = {0x05, 0x00, 0x0b, 0xb0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record, expected, sizeof(record)), 0);
}

TEST(BootRecord, RecordIsSavedWithTheBackupDomain) {
    SimMcuConfig config;
    config.backup_path = hal_scratch_dir() + "/backup.txt";
    // Removes the file of an earlier run, which could otherwise satisfy the search below and would
    // be loaded as the starting record.
    std::remove(config.backup_path.c_str());
    config.boot_mode = 1;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_nvm_init_early();
        sim_mcu_save();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    std::ifstream in(config.backup_path);
    std::stringstream text;
    text << in.rdbuf();
    // In words this is the magic, version 1, a zero word, and then 01, the low byte of the boot
    // mode. The search stops there, so the rest of the record is left open.
    EXPECT_NE(text.str().find("bkpsram = 05000bb0010000000000000001"), std::string::npos) << text.str();
}

TEST(BootRecord, FlagOutOfRangeIsAFailedCheck) {
    // The count is the first value past the real flags, so it tests the edge of the range.
    const DeviceRun run = hal_run([&] { opal_hal_nvm_is_flag_set(OpalHalNvmFlagCount); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

} // namespace
