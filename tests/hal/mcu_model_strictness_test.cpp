// The microcontroller models are stricter than the device: misuse that the
// device would silently tolerate is reported; misuse the device flags sets
// its error bit.

#include <gtest/gtest.h>

#include <string>

#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/gpio.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/rng.h"
#include "opal_hal/regs/rtc.h"
#include "opal_hal/regs/tamp.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Writes the peripheral registers directly, without the HAL, to check how the models answer wrong
// use. One group collects the models' fault reports and looks for a phrase in them; the other
// reads the flash status register for the error bit the controller sets. The flash group first
// unlocks the control register by writing the two keys in this order, so that the lock itself is
// not what fails.
void flash_unlock() {
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
}

struct MisuseCase {
    const char* name;
    void (*misuse)();
    const char* report; // the fault report names this
};

class ModelReports : public testing::TestWithParam<MisuseCase> {};

TEST_P(ModelReports, MisuseTheDeviceWouldTolerate) {
    const MisuseCase c = GetParam();
    std::string faults;
    const DeviceRun run = hal_run([&] {
        // Collecting has to be on before the misuse, so that the report is kept as text to search
        // while the run itself is expected to finish without a crash.
        sim_mcu_collect_faults(true);
        c.misuse();
        faults = sim_mcu_take_faults();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Looks for a part of the text, so a report may say more; no report at all fails.
    EXPECT_NE(faults.find(c.report), std::string::npos) << faults;
}

INSTANTIATE_TEST_SUITE_P(Models, ModelReports,
    testing::Values(MisuseCase{"FlashWrongKey", [] { FLASH->NSKEYR = 0x12345678; }, "wrong key"},
        MisuseCase{"FlashControlWhileLocked", [] { FLASH->NSCR |= FLASH_NSCR_PG; }, "NSCR written while locked"},
        MisuseCase{"FlashOptionKeysWhileLocked", [] { FLASH->OPTKEYR = FLASH_OPTKEY1; }, "OPTKEYR written"},
        MisuseCase{"SystemClockFromAStoppedPll", [] { RCC->CFGR1 = RCC_CFGR1_SW_PLL1; }, "not ready"},
        MisuseCase{"PllConfiguredWhileItRuns",
            [] {
                // The PLL is switched on first, so the divider write that follows is the one to be
                // reported.
                RCC->CR |= RCC_CR_PLL1ON;
                RCC->PLL1DIVR = 9;
            },
            "PLL1 configured while it runs"},
        MisuseCase{"RtcTimeOutsideInitialisation",
            [] {
                // Opens every other barrier, namely backup domain access, the bus clock and the
                // write protection keys, so that only the missing initialisation mode is left to
                // report.
                PWR->DBPR = PWR_DBPR_DBP;
                RCC->APB3ENR = RCC_APB3ENR_RTCAPBEN;
                RTC->WPR = RTC_WPR_KEY1;
                RTC->WPR = RTC_WPR_KEY2;
                RTC->TR = 0x120000;
            },
            "outside initialisation mode"},
        MisuseCase{"RtcWithTheWriteProtectionOn",
            [] {
                // Backup domain access and the bus clock are on, but the two keys are left out, so
                // the write protection is the only cause.
                PWR->DBPR = PWR_DBPR_DBP;
                RCC->APB3ENR = RCC_APB3ENR_RTCAPBEN;
                RTC->ICSR = RTC_ICSR_INIT;
            },
            "write protection on"},
        MisuseCase{"RtcWithItsBusClockOff", [] { (void)uint32_t(RTC->TR); }, "bus clock off"},
        MisuseCase{"BackupRegisterWithoutDbp", [] { TAMP->BKPR[3] = 1; }, "write-protected"},
        MisuseCase{"RandomWordWithTheGeneratorOff", [] { (void)uint32_t(RNG->DR); }, "generator off"},
        MisuseCase{"GpioInputRegisterWritten", [] { GPIOB->IDR = 1; }, "IDR of port B written"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// Programming errors the flash controller flags itself.
struct FlagCase {
    const char* name;
    void (*misuse)();
    uint32_t flag;
};

class FlashFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(FlashFlags, ControllerFlagsTheError) {
    const FlagCase c = GetParam();
    uint32_t status = 0;
    const DeviceRun run = hal_run([&] {
        // Unlocks the control register only. The option bytes have a lock of their own, which is
        // why the OptionStartWhileLocked case still fails after this.
        flash_unlock();
        c.misuse();
        status = FLASH->NSSR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Tests the expected bit alone; other status bits may be set beside it.
    EXPECT_TRUE(status & c.flag) << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(Programming, FlashFlags,
    testing::Values(FlagCase{"WriteWithoutPg", [] { opal_reg_write_dword(FLASH_BASE + 0x100, 0); }, FLASH_NSSR_PGSERR},
        FlagCase{"QuadWordNotAligned",
            [] {
                // Programming is enabled, so only the address is wrong: 0x108 is a multiple of 8
                // but not of the 16 bytes of a quad-word.
                FLASH->NSCR |= FLASH_NSCR_PG;
                opal_reg_write_dword(FLASH_BASE + 0x108, 0);
            },
            FLASH_NSSR_PGAERR},
        FlagCase{"BurstNotAligned",
            [] {
                // 0x40 is 64, a proper quad-word address, but a burst covers eight quad-words and
                // must start at a multiple of 128.
                FLASH->NSCR |= FLASH_NSCR_PG | FLASH_NSCR_BWR;
                opal_reg_write_dword(FLASH_BASE + 0x40, 0);
            },
            FLASH_NSSR_PGAERR},
        FlagCase{"WriteBufferOutOfSequence",
            [] {
                // The first write opens the quad-word at 0x100, whose second half is due at 0x108.
                // The jump to 0x200 breaks the sequence, although that address is aligned.
                FLASH->NSCR |= FLASH_NSCR_PG;
                opal_reg_write_dword(FLASH_BASE + 0x100, 0);
                opal_reg_write_dword(FLASH_BASE + 0x200, 0);
            },
            FLASH_NSSR_PGSERR},
        FlagCase{"StartWithoutAnErase", [] { FLASH->NSCR |= FLASH_NSCR_STRT; }, FLASH_NSSR_PGSERR},
        FlagCase{"OptionStartWhileLocked", [] { FLASH->NSCR |= FLASH_NSCR_OPTSTRT; }, FLASH_NSSR_OPTWERR}),
    [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

} // namespace
