// Baud-rate divider arithmetic, the rate read back, and automatic detection
// of a peer's actual rate.

#include <gtest/gtest.h>

#include "lib/opal/core/base.h"
#include "opal_hal/opal_hal_serial.h"
#include "sim/core/sim_cpu.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/usart.h"
#include "sim/models/buses/sim_usart.h"
#include "tests/buses/bus_fixture.h"

namespace {

struct DividerCase {
    const char* name;
    uint32_t baud;
    uint32_t presc_code; // PRESC register
    bool over8;
    uint32_t brr;
    uint32_t reported; // what get_baud_rate computes back
    // One 8N1 frame on the wire, worked out by hand from the reference
    // manual's rule: a bit lasts USARTDIV x prescaler kernel clock cycles
    // (half that when oversampling by 8), 10 bits a frame, kernel clock
    // 160 MHz; to the nearest ns, halves up.
    uint64_t frame_ns;
};

class SerialDivider : public testing::TestWithParam<DividerCase> {};

// The end of each byte the port sent, as the wire's other end sees it.
std::vector<uint64_t> g_byte_ends;
void record_byte_end(void*, uint8_t, uint64_t end_ns, uint32_t) { g_byte_ends.push_back(end_ns); }

// Core clock 160 MHz. BRR = round(160 MHz / prescaler / rate) with
// oversampling by 16; by 8 above 10 Mbaud (BRR[2:0] = USARTDIV[3:0] >> 1).
// The model times the bytes from the registers alone; the frames it puts on
// the wire must last what the hand-worked figure says.
TEST_P(SerialDivider, ProgramsPrescalerOversamplingAndDivider) {
    const DividerCase c = GetParam();
    uint32_t presc = 0, cr1 = 0, brr = 0, reported = 0, model_baud = 0;
    g_byte_ends.clear();
    const DeviceRun run = bus_run([&] {
        const SimUsartPeer peer{record_byte_end, nullptr};
        sim_usart_set_peer(SimUsart1, &peer);
        OpalHalSerialHandle handle{OpalHalSerialIdUsart1, true};
        opal_hal_serial_init(&handle, 115200);
        opal_hal_serial_set_baud_rate(&handle, c.baud);
        presc = USART1->PRESC;
        cr1 = USART1->CR1;
        brr = USART1->BRR;
        reported = opal_hal_serial_get_baud_rate(&handle);
        model_baud = sim_usart_baud(SimUsart1);
        const uint8_t bytes[3] = {0x55, 0x00, 0xFF};
        EXPECT_EQ(opal_hal_serial_tx(&handle, bytes, sizeof(bytes), OpalWaitForever), sizeof(bytes));
        while ((USART1->ISR & USART_ISR_TC) == 0) {}
        opal_hal_serial_deinit(&handle);
        sim_usart_set_peer(SimUsart1, nullptr);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(presc, c.presc_code);
    EXPECT_EQ((cr1 & USART_CR1_OVER8) != 0, c.over8);
    EXPECT_EQ(brr, c.brr);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(model_baud, c.reported);
    // Bytes written at once leave back to back: each frame ends one frame
    // time after the one before.
    ASSERT_EQ(g_byte_ends.size(), 3u);
    EXPECT_EQ(g_byte_ends[1] - g_byte_ends[0], c.frame_ns);
    EXPECT_EQ(g_byte_ends[2] - g_byte_ends[1], c.frame_ns);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialDivider,
    testing::Values(
        // 10 x 1389 / 160 MHz = 86812.5 ns.
        DividerCase{"B115200", 115200, 0, false, 1389, 115190, 86813},
        DividerCase{"B230400", 230400, 0, false, 694, 230547, 43375},
        DividerCase{"B460800", 460800, 0, false, 347, 461095, 21688},
        DividerCase{"B921600", 921600, 0, false, 174, 919540, 10875},
        // 160 MHz / 300 / 65536 = 8: prescaler 10 (code 5); 10 x 53333 x 10 / 160 MHz.
        DividerCase{"B300", 300, 5, false, 53333, 300, 33333125},
        // The lowest rate needs the largest prescaler, 256 (code 11): 10 x 62500 x 256 / 160 MHz = 1 s.
        DividerCase{"B10", 10, 11, false, 62500, 10, 1000000000},
        // USARTDIV = round(320 MHz / 12 MHz) = 27 = 0x1B: BRR 0x15; its
        // lowest bit is lost, so 320 MHz / 26 comes back; a bit is 13
        // cycles, 81.25 ns.
        DividerCase{"B12M", 12000000, 0, true, 0x15, 12307692, 813}),
    [](const testing::TestParamInfo<DividerCase>& info) { return std::string(info.param.name); });

struct KernelClockCase {
    const char* name;
    uint32_t usart1sel; // RCC CCIPR1 bits 1:0
    uint32_t ppre2;     // RCC CFGR2 PPRE2 (APB2 prescaler code)
    uint32_t brr;
    uint32_t baud;     // kernel clock / BRR, by hand
    uint64_t frame_ns; // 10 x BRR / kernel clock, by hand
};

class SerialKernelClock : public testing::TestWithParam<KernelClockCase> {};

// The port's timing follows the kernel clock RCC selects for it, not the
// clock the driver assumed.
TEST_P(SerialKernelClock, BitTimeFollowsTheSelectedClock) {
    const KernelClockCase c = GetParam();
    uint32_t model_baud = 0;
    g_byte_ends.clear();
    const DeviceRun run = bus_run([&] {
        const SimUsartPeer peer{record_byte_end, nullptr};
        sim_usart_set_peer(SimUsart1, &peer);
        OpalHalSerialHandle handle{OpalHalSerialIdUsart1, true};
        opal_hal_serial_init(&handle, 115200);
        USART1->CR1 = USART1->CR1 & ~USART_CR1_UE;
        RCC->CCIPR1 = (RCC->CCIPR1 & ~3u) | c.usart1sel;
        RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PPRE2_Msk) | (c.ppre2 << RCC_CFGR2_PPRE2_Pos);
        USART1->BRR = c.brr;
        USART1->CR1 = USART1->CR1 | USART_CR1_UE;
        while ((USART1->ISR & USART_ISR_TEACK) == 0) {}
        model_baud = sim_usart_baud(SimUsart1);
        const uint8_t bytes[2] = {0x12, 0x34};
        EXPECT_EQ(opal_hal_serial_tx(&handle, bytes, sizeof(bytes), OpalWaitForever), sizeof(bytes));
        while ((USART1->ISR & USART_ISR_TC) == 0) {}
        opal_hal_serial_deinit(&handle);
        sim_usart_set_peer(SimUsart1, nullptr);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(model_baud, c.baud);
    ASSERT_EQ(g_byte_ends.size(), 2u);
    EXPECT_EQ(g_byte_ends[1] - g_byte_ends[0], c.frame_ns);
}

INSTANTIATE_TEST_SUITE_P(Sources, SerialKernelClock,
    testing::Values(
        // SYSCLK 160 MHz: 160 MHz / 1389.
        KernelClockCase{"Sysclk", 1, 0, 1389, 115190, 86813},
        // HSI16: 16 MHz / 139 = 115107; 10 x 139 / 16 MHz = 86875 ns.
        KernelClockCase{"Hsi16", 2, 0, 139, 115107, 86875},
        // LSE 32768 Hz / 16 = 2048 baud; 10 x 16 / 32768 Hz = 4882812.5 ns.
        KernelClockCase{"Lse", 3, 0, 16, 2048, 4882813},
        // PCLK2 = 160 MHz / 4 (PPRE2 101): 40 MHz / 347 = 115273; 10 x 347 / 40 MHz.
        KernelClockCase{"Pclk2QuarterSpeed", 0, 5, 347, 115273, 86750}),
    [](const testing::TestParamInfo<KernelClockCase>& info) { return std::string(info.param.name); });

TEST(SerialBaudRate, SupportedRangeIsTenToTwentyMillion) {
    const DeviceRun run = bus_run([] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        EXPECT_FALSE(opal_hal_serial_is_baud_rate_supported(&handle, 9));
        EXPECT_TRUE(opal_hal_serial_is_baud_rate_supported(&handle, 10));
        EXPECT_TRUE(opal_hal_serial_is_baud_rate_supported(&handle, 20000000));
        EXPECT_FALSE(opal_hal_serial_is_baud_rate_supported(&handle, 20000001));
    });
    ASSERT_FALSE(run.crashed) << run.log;
}

TEST(SerialBaudRate, UnsupportedRateStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        opal_hal_serial_set_baud_rate(&handle, 5);
    });
    EXPECT_TRUE(run.crashed);
}

struct AutoBaudCase {
    const char* name;
    OpalHalSerialAutoBaudRateMode mode;
    int peer_baud; // 0: the peer says nothing
    uint8_t peer_byte;
    bool detected;
    uint32_t reported; // the rate in force afterwards
};

class SerialAutoBaud : public testing::TestWithParam<AutoBaudCase> {};

// The port starts at 115200; the peer sends one byte 2 ms later.
TEST_P(SerialAutoBaud, MeasuresThePeersRateOrReportsFailure) {
    const AutoBaudCase c = GetParam();
    bool detected = !c.detected;
    uint32_t reported = 0;
    int received = -1;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        if (c.peer_baud > 0) {
            static AutoBaudCase pending;
            pending = c;
            sim_event_schedule_in(
                2000000, [](void*) { sim_usart_peer_send(SimUsart2, pending.peer_byte, uint32_t(pending.peer_baud)); },
                nullptr);
        }
        detected = opal_hal_serial_set_auto_baud_rate(&handle, c.mode, 20);
        reported = opal_hal_serial_get_baud_rate(&handle);
        if (opal_hal_serial_rx_available(&handle)) received = opal_hal_serial_rx(&handle);
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(detected, c.detected);
    EXPECT_EQ(reported, c.reported);
    if (c.detected) {
        EXPECT_EQ(received, c.peer_byte);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SerialAutoBaud,
    testing::Values(
        // A chip whose clock runs 1.5 % fast after switching to 115200.
        AutoBaudCase{"FastPeerAt115200", OpalHalSerialAutoBaudRateMode0x55Frame, 116928, 0x55, true, 116959},
        AutoBaudCase{"PeerAt921600", OpalHalSerialAutoBaudRateMode0x55Frame, 921600, 0x55, true, 919540},
        AutoBaudCase{"PeerAt9600", OpalHalSerialAutoBaudRateMode0x55Frame, 9600, 0x55, true, 9599},
        // A frame other than 0x55 is a detection error; the old rate stays.
        AutoBaudCase{"WrongCharacter", OpalHalSerialAutoBaudRateMode0x55Frame, 230400, 0x41, false, 115190},
        // Nothing arrives: the time-out is a failure, the old rate stays.
        AutoBaudCase{"SilentPeerTimesOut", OpalHalSerialAutoBaudRateMode0x55Frame, 0, 0, false, 115190}),
    [](const testing::TestParamInfo<AutoBaudCase>& info) { return std::string(info.param.name); });

} // namespace
