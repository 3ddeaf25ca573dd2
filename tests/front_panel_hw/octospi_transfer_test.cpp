// OCTOSPI1 on two lines fed by the GPDMA: bytes reach the LED driver model
// in order and take four DCLKs at 20 MHz each; register messages complete
// while the firmware waits; a frame completes with the channel's interrupt;
// the VSYNC byte written to the data register goes out ahead of a frame.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/octospi.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/buses/sim_octospi.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/buses/bus_fixture.h"
#include "tests/front_panel_hw/front_hw_fixture.h"

namespace {

// 384 messages of 36 bytes each: a message is 144 clocks, packed four clocks to a byte, and a
// frame has 16 channels for each of 24 scan lines.
constexpr size_t kFrameBytes = 13824;
constexpr uint64_t kByteNs = 200; // 4 DCLKs at 20 MHz

uint8_t g_frame[kFrameBytes];
// Written by on_frame_complete during the run and compared with the test's own start time after
// bus_run returns.
uint64_t g_complete_ns = 0;
int g_completions = 0;

// Acts only when the interrupt is enabled and the transfer has completed. It switches off TCIE
// instead of clearing TCF: that alone ends the request, so one frame counts once, and the flag
// stays set for the frame test to read back in csr_after.
void on_frame_complete(void*) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    if ((ch.CCR & DMA_CCR_TCIE) && (ch.CSR & DMA_CSR_TCF)) {
        ch.CCR = ch.CCR & ~DMA_CCR_TCIE;
        g_complete_ns = device_now_ns();
        g_completions++;
    }
}

// Call this before the channel is enabled with its interrupt, so that the completion finds its
// handler.
void install_completion() {
    opal_hal_interrupt_set_isr(
        OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kFrameChannel), on_frame_complete, nullptr);
}

TEST(OctospiTransfer, RegisterMessagesSetEveryChipAndCompleteWhileTheFirmwareWaits) {
    uint64_t message_ns = 0;
    bool interrupt_left = true;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        front_hw_bus_init();
        const uint64_t t0 = device_now_ns();
        front_hw_write_registers();
        // Five messages go out, so this is the mean time of one; a single slow message shows only
        // as a fifth of its delay.
        message_ns = (device_now_ns() - t0) / 5;
        // Sampled inside the run, straight after the last message: a wait that finishes by polling
        // must leave neither the channel's nor the peripheral's interrupt pending.
        interrupt_left = sim_irq_is_pending(GPDMA1_Channel11_IRQn) || sim_irq_is_pending(OCTOSPI1_IRQn);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    const sim::FrontPanelModel& panel = sim::front_panel_device_model();
    EXPECT_TRUE(panel.faults.empty()) << panel.faults.front();
    // One row for each register, holding the three words that every chip must end up with. Only
    // the second register differs from word to word, so it alone would reveal words swapped within
    // a chip.
    const uint16_t expected[4][3] = {
        {0x1730, 0x1730, 0x1730}, {0x5FFF, 0x73FF, 0x7FFF}, {0x41F7, 0x41F7, 0x41F7}, {0x4001, 0x4001, 0x4001}};
    for (int chip = 0; chip < 3; chip++) {
        for (int reg = 0; reg < 4; reg++) {
            for (int w = 0; w < 3; w++) {
                EXPECT_EQ(panel.chips[chip].cfg[reg][w], expected[reg][w]) << "chip " << chip << " Cfg" << reg + 1;
            }
        }
        EXPECT_TRUE(panel.chips[chip].operating);
    }
    // Five messages of 40 bytes. That is 160 clocks each, 16 more than the 144 bits the chain
    // holds.
    EXPECT_EQ(sim_octospi_bytes_sent(), 200u);
    // 40 bytes on the lines, plus the few register accesses of the wait.
    EXPECT_GE(message_ns, 40 * kByteNs);
    EXPECT_LT(message_ns, 40 * kByteNs + 1000);
    EXPECT_FALSE(interrupt_left);
}

TEST(OctospiTransfer, AFrameTakesItsTimeOnTheLinesThenRaisesTheChannelInterrupt) {
    uint64_t start_ns = 0;
    uint32_t csr_after = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        front_hw_bus_init();
        install_completion();
        std::vector<uint8_t> white(72 * 16 * 3, 255);
        front_hw_encode_frame(g_frame, white.data());
        front_hw_prepare(g_frame, kFrameBytes);
        // Taken right before the enable, so the measured span holds the whole transfer and little
        // else.
        start_ns = device_now_ns();
        front_hw_enable_frame_channel(true);
        opal_delay_ms(5);
        // Read after the 5 ms delay, well past the 2.76 ms the frame needs, so the channel has had
        // time to go idle.
        csr_after = GPDMA1->CH[kFrameChannel].CSR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_completions, 1);
    // 13824 bytes x 4 DCLKs / 20 MHz = 2.7648 ms after the enable (give or
    // take the enabling write itself).
    EXPECT_GE(g_complete_ns - start_ns, kFrameBytes * kByteNs);
    // The slack is a single byte time, so even one extra byte on the lines would fail here.
    EXPECT_LT(g_complete_ns - start_ns, kFrameBytes * kByteNs + 200);
    EXPECT_EQ(csr_after & (DMA_CSR_TCF | DMA_CSR_IDLEF), DMA_CSR_TCF | DMA_CSR_IDLEF);
    const sim::FrontPanelModel& panel = sim::front_panel_device_model();
    EXPECT_EQ(panel.frames, 1u);
    EXPECT_EQ(panel.shown[0][0], 0xFFFFu);
    EXPECT_TRUE(panel.faults.empty());
}

TEST(OctospiTransfer, TheHalfTransferInterruptComesWhenHalfTheFrameIsOut) {
    // Static because the handler below has to convert to a plain function pointer, and a lambda
    // that captures locals cannot.
    static uint64_t half_ns = 0;
    static uint64_t half_bytes = 0;
    uint64_t start_ns = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        front_hw_bus_init();
        opal_hal_interrupt_set_isr(
            OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kFrameChannel),
            [](void*) {
                DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
                if (ch.CSR & DMA_CSR_HTF) {
                    // The half-transfer flag is cleared by writing its bit to CFCR; with HTIE
                    // switched off as well, the two values are recorded once.
                    ch.CFCR = DMA_CFCR_HTF;
                    ch.CCR = ch.CCR & ~DMA_CCR_HTIE;
                    half_ns = device_now_ns();
                    half_bytes = sim_octospi_bytes_sent();
                }
            },
            nullptr);
        memset(g_frame, 0, sizeof g_frame);
        front_hw_prepare(g_frame, kFrameBytes);
        start_ns = device_now_ns();
        DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
        // The enable is written directly here because the half-transfer interrupt has to be
        // switched on together with the channel.
        ch.CCR = ch.CCR | DMA_CCR_HTIE | DMA_CCR_EN;
        opal_delay_ms(5);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(half_bytes, kFrameBytes / 2);
    EXPECT_GE(half_ns - start_ns, kFrameBytes / 2 * kByteNs);
    EXPECT_LT(half_ns - start_ns, kFrameBytes / 2 * kByteNs + 200);
    // The half-way interrupt must not stop the channel: the second 6912 bytes still follow.
    EXPECT_EQ(sim_octospi_bytes_sent(), kFrameBytes);
}

TEST(OctospiTransfer, TheVsyncByteFromTheDataRegisterGoesOutAheadOfTheFrame) {
    uint64_t start_ns = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        front_hw_bus_init();
        install_completion();
        memset(g_frame, 0, sizeof g_frame);
        // Byte 35 is the last of each 36-byte message. 0x02 is binary 00 00 00 10, so LE is high
        // on the final clock alone, which latches the message as one channel's grey words.
        for (size_t i = 35; i < kFrameBytes; i += 36) g_frame[i] = 0x02;
        front_hw_prepare(g_frame, kFrameBytes);
        start_ns = device_now_ns();
        // 0xA8 is binary 10 10 10 00: LE high for three clocks with SDI low, then one idle clock,
        // which the chips count as Vsync. It has to be written before the channel is enabled,
        // since a write while the DMA feeds the FIFO is reported as a fault.
        octospi_dr_write_8(OCTOSPI1, 0xA8);
        front_hw_enable_frame_channel(true);
        opal_delay_ms(5);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    const sim::FrontPanelModel& panel = sim::front_panel_device_model();
    EXPECT_EQ(panel.vsyncs, 1u);
    EXPECT_EQ(panel.frames, 1u);
    EXPECT_TRUE(panel.faults.empty()) << panel.faults.front();
    EXPECT_GE(g_complete_ns - start_ns, (kFrameBytes + 1) * kByteNs);
    EXPECT_LT(g_complete_ns - start_ns, (kFrameBytes + 1) * kByteNs + 200);
}

TEST(OctospiTransfer, SuspendingTheChannelKeepsWhatWentOutAndTheRestInTheChannel) {
    uint32_t bndt = 0;
    uint64_t sent = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        front_hw_bus_init();
        memset(g_frame, 0, sizeof g_frame);
        front_hw_prepare(g_frame, kFrameBytes);
        front_hw_enable_frame_channel(false);
        // At 200 ns a byte, 1 ms lets about 5000 of the 13824 bytes out, so the suspend lands in
        // mid-frame.
        sim_cpu_spend_ns(1000000);
        DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
        ch.CCR = ch.CCR | DMA_CCR_SUSP;
        sent = sim_octospi_bytes_sent();
        // BNDT holds the bytes still to be moved. Together with the bytes sent it must make up the
        // whole frame, so none is lost or counted twice at the suspend.
        bndt = ch.CBR1 & DMA_CBR1_BNDT_Msk;
        // The remaining bytes would need under 2 ms, so a channel that kept running would show up
        // in the final count.
        opal_delay_ms(5);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // 1 ms of bytes, give or take the register accesses around it.
    EXPECT_GE(sent, 4995u);
    EXPECT_LE(sent, 5000u);
    EXPECT_EQ(sent + bndt, kFrameBytes);
    EXPECT_EQ(sim_octospi_bytes_sent(), sent);
}

struct MisuseCase {
    const char* name;
    void (*misuse)();
    // Matched as a substring of the collected faults, so it need not be the full message.
    const char* report;
};

class OctospiMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(OctospiMisuse, IsReported) {
    std::string faults;
    const DeviceRun run = bus_run([&] {
        sim_mcu_collect_faults(true);
        GetParam().misuse();
        // The faults are taken before collecting is switched off, and checked only after the run.
        faults = sim_mcu_take_faults();
        sim_mcu_collect_faults(false);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(faults.find(GetParam().report), std::string::npos) << faults;
}

INSTANTIATE_TEST_SUITE_P(Cases, OctospiMisuse,
    testing::Values(MisuseCase{"DataWhileDisabled",
                        [] {
                            OCTOSPI1->CCR = OCTOSPI_CCR_DMODE_TWO_LINES;
                            octospi_dr_write_8(OCTOSPI1, 0xA8);
                        },
                        "DR written while the peripheral is disabled"},
        MisuseCase{"InstructionPhase",
            [] {
                front_hw_bus_init();
                // The peripheral is disabled while CCR changes, then enabled again, so the phase
                // setting is what gets reported and not a write while disabled.
                OCTOSPI1->CR = 0;
                OCTOSPI1->CCR = OCTOSPI_CCR_DMODE_TWO_LINES | (1u << OCTOSPI_CCR_IMODE_Pos);
                OCTOSPI1->CR = OCTOSPI_CR_EN;
                octospi_dr_write_8(OCTOSPI1, 0);
            },
            "instruction, address or alternate-byte phases are not modelled"},
        MisuseCase{"DataRegisterWhileTheDmaFeeds",
            [] {
                front_hw_bus_init();
                front_hw_prepare(g_frame, kFrameBytes);
                front_hw_enable_frame_channel(false);
                octospi_dr_write_8(OCTOSPI1, 0xA8);
            },
            "DR written while the DMA channel feeds the FIFO"},
        MisuseCase{"FifoOverrun",
            [] {
                front_hw_bus_init();
                // The writes have to outrun the lines, which drain one byte every 200 ns; spacing
                // them out would keep the FIFO from filling.
                for (int i = 0; i < 40; i++) octospi_dr_write_8(OCTOSPI1, 0);
            },
            "DR written with the FIFO full"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

} // namespace
