// The scan hardware: TIM5's 18 us lines with the frame start point at
// 17.0 us, TIM8's GCLK bursts, the self-linked row-select DMA feeding SPI2
// one byte a line, and the interrupt chain that starts a frame 17.0 us into
// the first line after a completed scan cycle.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/tim.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/buses/sim_tim.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/buses/bus_fixture.h"
#include "tests/front_panel_hw/front_hw_fixture.h"

namespace {

uint8_t g_table[24];

TEST(ScanTiming, TimersGiveEighteenMicrosecondLinesAndBurstsOf138GreyClocks) {
    uint64_t burst_ns = 0, period_ps = 0;
    bool gclk = false;
    std::vector<uint32_t> counts;
    const DeviceRun run = bus_run([&] {
        memcpy(g_table, kBlankRows, sizeof g_table);
        front_hw_scan_init(g_table);
        front_hw_scan_start();
        // The counter counts 10 MHz and wraps at 180.
        for (uint64_t spend : {1000u, 16000u, 2000u, 17950u}) {
            sim_cpu_spend_ns(spend);
            counts.push_back(TIM5->CNT);
        }
        burst_ns = sim_tim_burst_ns(SimTim8);
        period_ps = sim_tim_timing(SimTim5).period_ps;
        gclk = sim_tim_gclk_follows_scan();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(period_ps, kLineNs * 1000);
    EXPECT_EQ(burst_ns, 17250u);
    EXPECT_TRUE(gclk);
    // Each read is about 0.1 us (a count) after the previous spend ends.
    ASSERT_EQ(counts.size(), 4u);
    const uint32_t expected[] = {10, 170, 10, 10};
    for (size_t i = 0; i < counts.size(); i++) {
        EXPECT_GE(counts[i], expected[i]) << i;
        EXPECT_LE(counts[i], expected[i] + 2) << i;
    }
}

TEST(ScanTiming, FlagsClearByWritingZeroAndAnUpdateEventSetsTheUpdateFlag) {
    uint32_t after_ug = 0, after_clear = 0, after_line = 0;
    const DeviceRun run = bus_run([&] {
        TIM5->PSC = 15;
        TIM5->ARR = 179;
        TIM5->CCR1 = 170;
        // Compares beyond the period never match (at 0 they would, at every
        // counter reset).
        TIM5->CCR2 = 0xFFFF;
        TIM5->CCR3 = 0xFFFF;
        TIM5->CCR4 = 0xFFFF;
        TIM5->EGR = TIM_EGR_UG;
        after_ug = TIM5->SR;
        TIM5->SR = 0;
        after_clear = TIM5->SR;
        TIM5->CR1 = TIM_CR1_CEN;
        sim_cpu_spend_ns(kLineNs + 500);
        after_line = TIM5->SR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(after_ug, TIM_SR_UIF);
    EXPECT_EQ(after_clear, 0u);
    EXPECT_EQ(after_line, TIM_SR_UIF | TIM_SR_CC1IF);
}

TEST(ScanTiming, TheRowTableReachesTheShiftRegistersOneByteALine) {
    std::vector<uint8_t> latched;
    uint64_t lines = 0;
    uint32_t lit = 0, lit_blank = 0;
    const DeviceRun run = bus_run([&] {
        sim::front_panel_device_attach("");
        memcpy(g_table, kActiveRows, sizeof g_table);
        front_hw_scan_init(g_table);
        front_hw_scan_start();
        opal_delay_ms(100);
        const SimSpiRowFeed& feed = sim_spi2_row_feed();
        latched = feed.latched;
        lines = feed.lines;
        lit = sim::front_panel_device_lit_lines();
        // The DMA keeps reading the table: blanking it blanks every line.
        memcpy(g_table, kBlankRows, sizeof g_table);
        opal_delay_ms(1);
        lit_blank = sim::front_panel_device_lit_lines();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(latched, std::vector<uint8_t>(kActiveRows, kActiveRows + 24));
    // 100 ms (and up to a tick more) of 18 us lines.
    EXPECT_GE(lines, 100000000u / kLineNs);
    EXPECT_LE(lines, 101000000u / kLineNs + 1);
    EXPECT_EQ(lit, 0xFFFFFFu);
    EXPECT_EQ(lit_blank, 0u);
}

TEST(ScanTiming, RowSelectBytesPowerTheLinesTheirGroupAndAddressName) {
    // Every byte of the active table powers exactly the line of its position.
    for (int k = 0; k < 24; k++) EXPECT_EQ(sim::front_panel_row_select_lines(kActiveRows[k]), 1u << k) << k;
    EXPECT_EQ(sim::front_panel_row_select_lines(0x20), 0u);
    EXPECT_EQ(sim::front_panel_row_select_lines(0x11 | 0x02), (1u << 0) | (1u << 8));
}

// The frame start chain: the row DMA's pass end enables TIM5's compare 1
// interrupt, whose handler starts the frame.
uint64_t g_scan_start_ns = 0;
std::vector<uint64_t> g_pass_end_ns;
std::vector<uint64_t> g_frame_start_ns;

void row_dma_isr(void*) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
    if ((ch.CCR & DMA_CCR_TCIE) && (ch.CSR & DMA_CSR_TCF)) {
        ch.CFCR = DMA_CFCR_TCF;
        ch.CCR = ch.CCR & ~DMA_CCR_TCIE;
        g_pass_end_ns.push_back(device_now_ns() - g_scan_start_ns);
        TIM5->SR = ~TIM_SR_CC1IF;
        TIM5->DIER = TIM5->DIER | TIM_DIER_CC1IE;
    }
}

void scan_isr() {
    if ((TIM5->DIER & TIM_DIER_CC1IE) && (TIM5->SR & TIM_SR_CC1IF)) {
        g_frame_start_ns.push_back(device_now_ns() - g_scan_start_ns);
        TIM5->DIER = TIM5->DIER & ~TIM_DIER_CC1IE;
    }
}

TEST(ScanTiming, AnArmedFrameStartsSeventeenMicrosecondsIntoTheLineAfterThePassEnds) {
    const DeviceRun run = bus_run([&] {
        memcpy(g_table, kActiveRows, sizeof g_table);
        front_hw_scan_init(g_table);
        opal_hal_interrupt_set_isr_ex(OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kRowChannel),
            OpalHalInterruptPriorityKamiSama, row_dma_isr, nullptr);
        sim_irq_set_handler(TIM5_IRQn, scan_isr);
        sim_irq_set_priority(TIM5_IRQn, 0);
        sim_irq_enable(TIM5_IRQn);
        g_scan_start_ns = device_now_ns();
        front_hw_scan_start();
        // Arm twice: at once, then in the middle of a later cycle.
        for (uint64_t arm_after : {0u, 1000000u}) {
            sim_cpu_spend_ns(arm_after);
            DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
            ch.CFCR = DMA_CFCR_TCF;
            ch.CCR = ch.CCR | DMA_CCR_TCIE;
            opal_delay_ms(2);
        }
    });
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(g_pass_end_ns.size(), 2u);
    ASSERT_EQ(g_frame_start_ns.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // A pass ends with the byte of line 23, moved at the 24th update.
        const uint64_t pass_end = g_pass_end_ns[i] / kCycleNs * kCycleNs;
        EXPECT_LT(g_pass_end_ns[i] - pass_end, 200u) << i;
        EXPECT_GE(g_frame_start_ns[i], pass_end + 17000) << i;
        EXPECT_LT(g_frame_start_ns[i], pass_end + 17200) << i;
    }
    EXPECT_EQ(g_pass_end_ns[0] / kCycleNs, 1u);
    // Armed at about 2.4 ms + 1 ms: the pass ending after it.
    EXPECT_GT(g_pass_end_ns[1], g_pass_end_ns[0] + 2 * kCycleNs);
}

TEST(ScanTiming, ChangingTheScanTimerWhileItCountsIsReported) {
    std::string faults;
    const DeviceRun run = bus_run([&] {
        sim_mcu_collect_faults(true);
        TIM5->PSC = 15;
        TIM5->CR1 = TIM_CR1_CEN;
        TIM5->PSC = 7;
        faults = sim_mcu_take_faults();
        sim_mcu_collect_faults(false);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(faults.find("TIM5: register 0x28 changed while the counter runs"), std::string::npos) << faults;
}

} // namespace
