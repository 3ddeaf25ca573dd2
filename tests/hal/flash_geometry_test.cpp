// Internal flash: geometry from the flash-size register, page numbers at the
// end of the flash, the bank split, OTP block addresses and the option byte.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "opal_hal/opal_hal_flash.h"
#include "opal_hal/regs/flash.h"
#include "sim/models/mcu/sim_flash.h"
#include "tests/hal/hal_fixture.h"

namespace {

constexpr uint32_t kPage = 8192;

// The size is pasted into the file as text, so hexadecimal values such as "0xFFFF" work as well as
// decimal ones.
SimMcuConfig with_flash_size(const std::string& kb) {
    SimMcuConfig config;
    config.identity_path = hal_scratch_file("identity.txt", "flash_size_kb = " + kb + "\n");
    return config;
}

// One row per size register value and address.
struct PageCase {
    const char* size_kb;
    size_t address;
    // -1 means that the address lies outside the usable flash, below it as well as above.
    int16_t page;
};

class FlashPageNumber : public testing::TestWithParam<PageCase> {};

TEST_P(FlashPageNumber, MapsAddressesOfTheUsableFlash) {
    const PageCase c = GetParam();
    int16_t page = 0;
    const DeviceRun run =
        hal_run(with_flash_size(c.size_kb), [&] { page = opal_hal_flash_get_page_number(c.address); });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(page, c.page);
}

// The page is the offset from 0x08000000 divided by 8192: 0x081FFFFF gives 0x1FFFFF / 8192 = 255.
// For 2040 KB the usable part is 2032 KB, 254 pages, so 0x081FBFFF is in page 253 and the next
// byte is already outside. Sizes 0 and 0xFFFF are treated as 4096 KB, which ends at 0x08400000.
INSTANTIATE_TEST_SUITE_P(Addresses, FlashPageNumber,
    testing::Values(PageCase{"2048", 0x08200000, -1}, PageCase{"2048", 0x081FFFFF, 255},
        PageCase{"2048", 0x08000000, 0}, PageCase{"2048", 0x07FFFFFF, -1}, PageCase{"2048", 0x08001FFF, 0},
        PageCase{"2048", 0x08002000, 1}, PageCase{"4096", 0x083FFFFF, 511}, PageCase{"4096", 0x08400000, -1},
        PageCase{"0xFFFF", 0x083FFFFF, 511}, PageCase{"0", 0x08400000, -1}, PageCase{"2040", 0x081FBFFF, 253},
        PageCase{"2040", 0x081FC000, -1}), // 2040 KB: 127 * 16 KB usable
    [](const testing::TestParamInfo<PageCase>& info) {
        char name[64];
        // Test names must be unique within the suite, and sizes repeat, so the address goes into
        // the name too.
        std::snprintf(name, sizeof(name), "Size%s_At%08zx", info.param.size_kb, info.param.address);
        return std::string(name);
    });

struct EndCase {
    const char* size_kb;
    uintptr_t end;
};

class FlashFreeEnd : public testing::TestWithParam<EndCase> {};

TEST_P(FlashFreeEnd, FollowsTheSizeRegister) {
    const EndCase c = GetParam();
    const void* end = nullptr;
    size_t base = 0, page_size = 0;
    const DeviceRun run = hal_run(with_flash_size(c.size_kb), [&] {
        end = opal_hal_flash_get_free_end_address();
        base = opal_hal_flash_get_base();
        page_size = opal_hal_flash_get_page_size();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // The end is a device address, one past the last byte, so it is compared as a number and never
    // read through.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(end), c.end);
    EXPECT_EQ(base, 0x08000000u);
    EXPECT_EQ(page_size, 8192u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlashFreeEnd,
    testing::Values(EndCase{"2048", 0x08200000}, EndCase{"4096", 0x08400000}, EndCase{"0", 0x08400000},
        EndCase{"0xFFFF", 0x08400000}, EndCase{"1024", 0x08100000}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string("Size") + info.param.size_kb; });

// On a 2048 KB part the banks hold 128 pages each: page 130 is local page 2
// of bank 2.
TEST(FlashGeometry, PageInTheSecondBankErasesItsOwnPage) {
    std::vector<uint8_t> data(64, 0x5A);
    const DeviceRun run = hal_run(with_flash_size("2048"), [&] {
        EXPECT_EQ(opal_hal_flash_program_page(2, data.data(), 64).error, OpalHalFlashOk);
        EXPECT_EQ(opal_hal_flash_program_page(130, data.data(), 64).error, OpalHalFlashOk);
        EXPECT_EQ(opal_hal_flash_erase(130).error, OpalHalFlashOk);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Page 130 has the same local number as page 2, so an erase that picked the wrong bank would
    // wipe these bytes.
    EXPECT_EQ(std::memcmp(sim_flash_data() + 2 * kPage, data.data(), 64), 0);
    EXPECT_EQ(sim_flash_data()[130 * kPage], 0xFF);
    // Programming erases its page first, so two programs and one explicit erase make three.
    EXPECT_EQ(sim_flash_counters().page_erases, 3u);
}

TEST(FlashGeometry, PageAtTheLimitIsAFailedAssertion) {
    std::vector<uint8_t> data(16, 1);
    // 1024 KB: 64 pages per bank, 128 pages.
    DeviceRun run = hal_run(with_flash_size("1024"), [&] { (void)opal_hal_flash_program_page(128, data.data(), 16); });
    EXPECT_TRUE(run.crashed);
    // Valid pages are 0 to 127 here, so 128 is the first one refused.
    EXPECT_EQ(run.crash_message, "opal_assert failed");
}

TEST(FlashGeometry, UnwrittenSizeRegisterLeavesPagesUnchecked) {
    std::vector<uint8_t> data(16, 1);
    const DeviceRun run = hal_run(with_flash_size("0xFFFF"),
        [&] { EXPECT_EQ(opal_hal_flash_program_page(255, data.data(), 16).error, OpalHalFlashOk); });
    ASSERT_FALSE(run.crashed) << run.log;
    // An erased page would read 0xFF, so a 1 shows that the data reached the page.
    EXPECT_EQ(sim_flash_data()[255 * kPage], 1);
}

TEST(FlashOtp, BlockAddressesAre128BytesApart) {
    uint32_t addresses[4] = {};
    const DeviceRun run = hal_run([&] {
        // Block b lies at 0x0BFA0000 + (b - 1) * 0x80, so block 4 is at 0x0BFA0180.
        for (int b = 1; b <= 4; b++) addresses[b - 1] = opal_hal_flash_otp_get_block_address(OpalHalFlashOtpBlock(b));
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(addresses[0], 0x0BFA0000u);
    EXPECT_EQ(addresses[1], 0x0BFA0080u);
    EXPECT_EQ(addresses[2], 0x0BFA0100u);
    EXPECT_EQ(addresses[3], 0x0BFA0180u);
}

class FlashOtpUnknownBlock : public testing::TestWithParam<int> {};

TEST_P(FlashOtpUnknownBlock, IsAFailedCheck) {
    const int block = GetParam();
    const DeviceRun run = hal_run([&] { opal_hal_flash_otp_get_block_address(OpalHalFlashOtpBlock(block)); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

// The nearest values on either side of the valid blocks 1 to 4.
INSTANTIATE_TEST_SUITE_P(Blocks, FlashOtpUnknownBlock, testing::Values(0, 5));

TEST(FlashOptionBytes, ClearsThePa15PullUpAndReloads) {
    SimMcuConfig config;
    // Starts the device with the pull-up bit set, so that the initialisation has something to
    // correct.
    config.identity_path = hal_scratch_file("identity.txt", "option.pa15_pupen = 1\n");
    uint32_t optr = 0;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_flash_init();
        optr = FLASH->OPTR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // The value stored by the model and the register as the device read it are checked separately,
    // since the write has to reach both.
    EXPECT_EQ(sim_flash_programmed_optr() & FLASH_OPTR_PA15_PUPEN, 0u);
    EXPECT_EQ(optr & FLASH_OPTR_PA15_PUPEN, 0u);
    EXPECT_TRUE(sim_flash_option_reload_requested());
    EXPECT_EQ(sim_flash_counters().option_programs, 1u);
}

// With the bit already clear, nothing may be programmed. Otherwise each start would write the
// option bytes and request another reload.
TEST(FlashOptionBytes, LeavesCorrectOptionBytesAlone) {
    const DeviceRun run = hal_run([&] { opal_hal_flash_init(); });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(sim_flash_counters().option_programs, 0u);
    EXPECT_FALSE(sim_flash_option_reload_requested());
}

} // namespace
