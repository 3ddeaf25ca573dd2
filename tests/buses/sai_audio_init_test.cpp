// Audio path preparation: the master clock divider, the logged frame rate,
// SAI1 block A left configured but stopped, and the amplifier's control line
// never high.

#include <gtest/gtest.h>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_sai.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/sai.h"
#include "sim/models/buses/sim_dma_sai.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/buses/bus_fixture.h"

namespace {

// Checks the SAI1 set-up in three ways. The divider function is called directly, without a device.
// The initialisation tests run opal_hal_sai_init on a virtual device, copy registers inside the
// body and compare them after the run, while a GPIO listener watches the amplifier line. The error
// tests initialise first, then raise a DMA flag on the channel that initialisation chose and
// expect a crash.
constexpr uint32_t kPortH = 7;
constexpr uint32_t kAudioEnPin = 3;

struct DividerCase {
    const char* name;
    uint32_t clock_hz;
    uint32_t mckdiv;
};

class SaiDivider : public testing::TestWithParam<DividerCase> {};

// The rows fit a ratio of the clock to 44100 * 256 = 11289600 Hz. 160 MHz gives 14.17, tenfold
// 141, so 14. 44593920 Hz gives 3.95, tenfold 39, which ends in nine and goes up to 4.
TEST_P(SaiDivider, RoundsTheTenfoldRatioDownUnlessItEndsInNine) {
    EXPECT_EQ(opal_hal_sai_mckdiv_for(GetParam().clock_hz), GetParam().mckdiv);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SaiDivider,
    testing::Values(DividerCase{"At160MHz", 160000000u, 14}, DividerCase{"At112_896MHz", 112896000u, 10},
        DividerCase{"RatioEndingInNine", 44593920u, 4}, DividerCase{"At48MHz", 48000000u, 4}),
    [](const testing::TestParamInfo<DividerCase>& info) { return std::string(info.param.name); });

bool g_audio_en_high = false;

void watch_audio_en() {
    // The listener ORs each level in, so even a short high pulse stays recorded. Called before
    // bus_run so that start-up is watched too.
    g_audio_en_high = false;
    sim_gpio_listen(
        kPortH, kAudioEnPin, [](void*, uint32_t, uint32_t, bool level) { g_audio_en_high |= level; }, nullptr);
}

TEST(SaiInit, PreparesBlockAAsStoppedI2sMasterWithDmaAndLogsTheFrameRate) {
    watch_audio_en();
    bool ok = false;
    uint32_t acr1 = 0, afrcr = 0, aslotr = 0, ccr = 0;
    bool ctrl_output_low = false;
    const DeviceRun run = bus_run([&] {
        ok = opal_hal_sai_init();
        acr1 = SAI1->ACR1;
        afrcr = SAI1->AFRCR;
        aslotr = SAI1->ASLOTR;
        ccr = GPDMA1->CH[opal_hal_sai.dma_channel].CCR;
        // Mode and level are both checked, because a pin that is not driven could also read low.
        ctrl_output_low = sim_gpio_mode(kPortH, kAudioEnPin) == 1 && !sim_gpio_level(kPortH, kAudioEnPin);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok);
    // 160000000 / 14 / 256 = 44642 after truncation, which is 1.23% above 44100.
    EXPECT_NE(run.log.find("mckdiv: 14, real_freq: 44642"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("error: 1.23%"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("opal_hal_sai_init done"), std::string::npos);
    EXPECT_TRUE(acr1 & SAI_xCR1_DMAEN);
    EXPECT_FALSE(acr1 & SAI_xCR1_SAIEN);
    EXPECT_EQ((acr1 & SAI_xCR1_MCKDIV_Msk) >> SAI_xCR1_MCKDIV_Pos, 14u);
    // MODE is in the mask but not in the expected value, so its bits must be zero, which selects
    // master transmitter.
    EXPECT_EQ(acr1 & (SAI_xCR1_MODE_Msk | SAI_xCR1_DS_Msk | SAI_xCR1_CKSTR | SAI_xCR1_MONO),
        SAI_xCR1_DS_16BIT | SAI_xCR1_CKSTR | SAI_xCR1_MONO);
    // Both lengths are stored less one: a frame of 32 bits with 16 of them active, matching two
    // 16-bit slots.
    EXPECT_EQ(afrcr, 31u | (15u << 8) | SAI_xFRCR_FSDEF | SAI_xFRCR_FSOFF);
    EXPECT_EQ(aslotr, (1u << 6) | (1u << 8) | (0xFFFFu << 16));
    // Compares the whole register, so the channel's enable bit must be clear: interrupts are armed
    // but no transfer runs.
    EXPECT_EQ(ccr, DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TOIE | DMA_CCR_USEIE | DMA_CCR_ULEIE | DMA_CCR_DTEIE);
    EXPECT_TRUE(ctrl_output_low);
    EXPECT_FALSE(g_audio_en_high);
}

TEST(SaiInit, BlockThatDoesNotDisableIsReportedAndLeftUnconfigured) {
    watch_audio_en();
    bool ok = true;
    uint32_t afrcr = 0;
    const DeviceRun run = bus_run([&] {
        // The block has to be enabled before it is made stuck, so that initialisation finds it
        // running and cannot turn it off.
        SAI1->ACR1 = SAI_xCR1_SAIEN;
        sim_sai_set_block_a_stuck(true);
        ok = opal_hal_sai_init();
        afrcr = SAI1->AFRCR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(ok);
    EXPECT_NE(run.log.find("opal_hal_sai_disable failed"), std::string::npos) << run.log;
    EXPECT_EQ(afrcr, 7u); // reset value
    EXPECT_FALSE(g_audio_en_high);
}

struct DmaErrorCase {
    const char* name;
    uint32_t flag;
    const char* message;
};

class SaiDmaError : public testing::TestWithParam<DmaErrorCase> {};

TEST_P(SaiDmaError, StopsTheSystemWithItsMessage) {
    const DeviceRun run = bus_run([] {
        opal_hal_sai_init();
        sim_gpdma_raise(opal_hal_sai.dma_channel, GetParam().flag);
        // Gives the raised interrupt time to be handled before the body returns.
        opal_delay_ms(1);
    });
    ASSERT_TRUE(run.crashed) << run.log;
    EXPECT_EQ(run.crash_message, GetParam().message);
}

// These four flags match the error interrupts enabled in the channel's CCR, each with its own
// message.
INSTANTIATE_TEST_SUITE_P(Flags, SaiDmaError,
    testing::Values(DmaErrorCase{"TriggerOverrun", DMA_CSR_TOF, "SAI DMA trigger overrun"},
        DmaErrorCase{"UserSetting", DMA_CSR_USEF, "SAI DMA user setting error Hi"},
        DmaErrorCase{"UpdateLink", DMA_CSR_ULEF, "SAI DMA user setting error Lo"},
        DmaErrorCase{"DataTransfer", DMA_CSR_DTEF, "SAI DMA data transfer error"}),
    [](const testing::TestParamInfo<DmaErrorCase>& info) { return std::string(info.param.name); });

} // namespace
