// Speed of the front panel's virtual hardware, in real time:
//   scan    the scan runs (TIM5 lines, TIM8 bursts, the row-select DMA) for
//           a virtual minute while the firmware sleeps;
//   frames  30 frames a second for ten virtual seconds, each armed through
//           the frame start chain (row DMA pass end, TIM5 compare 1) and
//           sent over OCTOSPI1 into the LED driver model.
// Usage: bench_front_panel_scan [scan|frames] (each run needs its own
// process; without an argument both run, each in a child process).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/tim.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "tests/buses/bus_fixture.h"
#include "tests/front_panel_hw/front_hw_fixture.h"

namespace {

uint8_t g_table[24];
uint8_t g_frame[13824];
volatile int g_frames_done = 0;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void row_dma_isr(void*) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
    if ((ch.CCR & DMA_CCR_TCIE) && (ch.CSR & DMA_CSR_TCF)) {
        ch.CFCR = DMA_CFCR_TCF;
        ch.CCR = ch.CCR & ~DMA_CCR_TCIE;
        TIM5->SR = ~TIM_SR_CC1IF;
        TIM5->DIER = TIM5->DIER | TIM_DIER_CC1IE;
    }
}

void scan_isr() {
    if ((TIM5->DIER & TIM_DIER_CC1IE) && (TIM5->SR & TIM_SR_CC1IF)) {
        front_hw_enable_frame_channel(true);
        TIM5->DIER = TIM5->DIER & ~TIM_DIER_CC1IE;
    }
}

void frame_isr(void*) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    if ((ch.CCR & DMA_CCR_TCIE) && (ch.CSR & DMA_CSR_TCF)) {
        ch.CCR = ch.CCR & ~DMA_CCR_TCIE;
        g_frames_done = g_frames_done + 1;
    }
}

int run(bool frames) {
    const uint64_t virtual_ms = frames ? 10000 : 60000;
    std::chrono::steady_clock::time_point t0, t1;
    const DeviceRun r = bus_run(
        [&] {
            sim::front_panel_device_attach("");
            front_hw_bus_init();
            front_hw_write_registers();
            memcpy(g_table, kActiveRows, sizeof g_table);
            front_hw_scan_init(g_table);
            opal_hal_interrupt_set_isr_ex(OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kRowChannel),
                OpalHalInterruptPriorityKamiSama, row_dma_isr, nullptr);
            opal_hal_interrupt_set_isr(
                OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kFrameChannel), frame_isr, nullptr);
            sim_irq_set_handler(TIM5_IRQn, scan_isr);
            sim_irq_enable(TIM5_IRQn);
            front_hw_scan_start();
            std::vector<uint8_t> rgb(72 * 16 * 3);
            t0 = std::chrono::steady_clock::now();
            if (!frames) {
                opal_delay_ms(uint32_t(virtual_ms));
            } else {
                for (uint32_t n = 0; n < virtual_ms / 33; n++) {
                    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = ((i / 3 + n) % 7 == 0) ? 255 : 0;
                    front_hw_encode_frame(g_frame, rgb.data());
                    front_hw_prepare(g_frame, sizeof g_frame);
                    DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
                    ch.CFCR = DMA_CFCR_TCF;
                    ch.CCR = ch.CCR | DMA_CCR_TCIE;
                    opal_delay_ms(33);
                }
            }
            t1 = std::chrono::steady_clock::now();
        },
        DeviceRunOptions{16, 16384, virtual_ms + 60000, nullptr});
    const double wall = seconds(t1 - t0);
    const double virt = double(virtual_ms) / 1000.0;
    const sim::FrontPanelModel& panel = sim::front_panel_device_model();
    std::printf("front_panel_scan %s: virtual %.1f s, wall %.3f s, %.0fx real time (frames shown %u, completed %d)\n",
        frames ? "frames" : "scan", virt, wall, virt / wall, panel.frames, g_frames_done);
    return r.crashed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) return run(std::strcmp(argv[1], "frames") == 0);
    int status = 0;
    for (const char* mode : {"scan", "frames"}) {
        const pid_t pid = fork();
        if (pid == 0) execl(argv[0], argv[0], mode, static_cast<char*>(nullptr));
        int s = 0;
        waitpid(pid, &s, 0);
        status |= WEXITSTATUS(s);
    }
    return status;
}
