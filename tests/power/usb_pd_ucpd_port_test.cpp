// The sink's UCPD1 port at register level on the virtual device: the init
// sequence, the GoodCRC reply to a received message in time, the answers to
// messages a sink does not take part in, packets whose size and header
// disagree, and the UCPD1 model's checks of misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/power/power_service/power_usb_pd.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/ucpd.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "sim/models/usbc_source/sim_ucpd.h"
#include "sim/models/usbc_source/sim_usbc_source.h"
#include "tests/power/power_service_fixture.h"

namespace {

// The sink's packets by message name, read independently of the firmware's
// framing: "GoodCRC#3/3.0" for a GoodCRC with message id 3 at revision 3.0,
// the message name alone for the rest.
std::vector<std::string> names(const std::vector<SimUcpdSent>& sent) {
    std::vector<std::string> out;
    for (const SimUcpdSent& s : sent) {
        if (s.hard_reset) {
            out.push_back("Hard_Reset");
            continue;
        }
        const uint16_t h = (uint16_t)(s.packet[0] | (s.packet[1] << 8));
        const unsigned type = h & 0x1F, count = (h >> 12) & 7, id = (h >> 9) & 7, rev = (h >> 6) & 3;
        std::string name = count ? (type == 2      ? "Request"
                                       : type == 4 ? "Sink_Capabilities"
                                                   : "Data")
                                 : (type == 1       ? "GoodCRC"
                                       : type == 3  ? "Accept"
                                       : type == 4  ? "Reject"
                                       : type == 16 ? "Not_Supported"
                                                    : "Control");
        if (name == "GoodCRC") name += "#" + std::to_string(id) + (rev == 2 ? "/3.0" : rev == 1 ? "/2.0" : "/1.0");
        out.push_back(name);
    }
    return out;
}

// A packet from a source (power role source, data role DFP).
std::vector<uint8_t> from_source(unsigned type, unsigned id, unsigned rev, const std::vector<uint32_t>& objects,
    bool extended = false, unsigned claimed_objects = 99) {
    const unsigned count = claimed_objects == 99 ? (unsigned)objects.size() : claimed_objects;
    const uint16_t h =
        (uint16_t)(type | (1u << 5) | (rev << 6) | (1u << 8) | (id << 9) | (count << 12) | (extended ? 1u << 15 : 0u));
    std::vector<uint8_t> out = {(uint8_t)h, (uint8_t)(h >> 8)};
    for (uint32_t o : objects)
        for (int i = 0; i < 4; i++) out.push_back((uint8_t)(o >> (8 * i)));
    return out;
}

// The wire time of a packet of `bytes` at 300 kbit/s: preamble, ordered set,
// payload and CRC in 4b5b, EOP.
uint64_t wire_ns(size_t bytes) { return (64 + 20 + 10 * bytes + 40 + 5) * 10000 / 3; }

// The service with a source that shows Rp at 3 A on CC1 and never speaks,
// so that only what a test puts on the wire reaches the sink. `body` runs
// once the sink is attached and listening.
DeviceRun run_attached(std::function<void()> body) {
    power_test_charge_fast();
    DeviceRunOptions options;
    options.time_limit_ms = 60000;
    return hal_run(
        SimMcuConfig{},
        [&] {
            sim_usbc_source_set_profile(SimUsbcProfile::TypeCOnly, 1, power_test_now_ms());
            power_test_start_service();
            opal_delay_ms(2000 - power_test_now_ms());
            body();
        },
        options);
}

TEST(UcpdPort, StartsWithTheTimingOrderedSetsDmaAndSinkRole) {
    uint32_t cfg1 = 0, cr = 0, pwr = 0, imr = 0, priority = 0;
    bool irq_enabled = false;
    int rx_channels = 0, tx_channels = 0;
    std::vector<SimUcpdSent> sent;
    DeviceRun run = run_attached([&] {
        cfg1 = *UCPD1->CFG1.raw();
        cr = *UCPD1->CR.raw();
        imr = *UCPD1->IMR.raw();
        pwr = *PWR->UCPDR.raw();
        priority = sim_irq_get_priority(106); // UCPD1
        irq_enabled = sim_irq_is_enabled(106);
        for (uint32_t n = 0; n < 16; n++) {
            const uint32_t ctr2 = *GPDMA1->CH[n].CTR2.raw(), ctr1 = *GPDMA1->CH[n].CTR1.raw();
            // Request 91 from the receive register into memory, 90 the other way; bytes both.
            if ((ctr2 & 0x7F) == 91 && !(ctr2 & (1u << 10)) && (ctr1 & (1u << 19)) && !(ctr1 & 0x30003)) rx_channels++;
            if ((ctr2 & 0x7F) == 90 && (ctr2 & (1u << 10)) && (ctr1 & (1u << 3)) && !(ctr1 & 0x30003)) tx_channels++;
        }
        sent = sim_ucpd_take_sent();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // PSC_UCPDCLK 1 (divide by 2) at bit 17, TRANSWIN 9 at bit 11, IFRGAP 14
    // at bit 6, HBITCLKDIV 13; SOP and Hard Reset (RXORDSETEN bits 0 and 3
    // from bit 20); UCPDEN bit 31.
    EXPECT_EQ(sim_ucpd_cfg1_at_enable(), 0x80000000u | (9u << 20) | (1u << 17) | (9u << 11) | (14u << 6) | 13u);
    EXPECT_EQ(cfg1 & 0x60000000u, 0x60000000u); // TXDMAEN and RXDMAEN afterwards
    // Sink role (ANAMODE bit 9) with sub-mode 1 (bits 7-8), PHY on CC1
    // (PHYCCSEL bit 6 clear), receiver on (PHYRXEN bit 5).
    EXPECT_EQ(cr & 0x3E0u, 0x2A0u);
    // Type-C events 1 and 2 (bits 14, 15), hard reset detected (10), ordered
    // set detected (9) and message end (12) while attached, message sent (2)
    // and discarded (1).
    EXPECT_EQ(imr & 0xD607u, 0xD606u);
    EXPECT_EQ(pwr & 1u, 1u); // dead-battery pull-downs off
    // Priority Highest: preemption level 7 of 16, in the NVIC byte's top bits.
    EXPECT_TRUE(irq_enabled);
    EXPECT_EQ(priority, 0x70u);
    EXPECT_EQ(rx_channels, 1);
    EXPECT_EQ(tx_channels, 1);
    // A source already in a contract starts over.
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].hard_reset);
}

// Each row: a packet from the source, how its size is reported, and what
// the sink puts on the wire in answer.
struct RxCase {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t payload_size; // RX_PAYSZ
    bool crc_error;
    std::vector<std::string> answer;
    const char* logged; // a log text the case leaves, or null
};

TEST(UcpdPort, AnswersEachReceivedPacketAsASinkMust) {
    const uint32_t fixed_5v = 0x0001912C, fixed_9v = 0x0002D12C;
    const std::vector<uint8_t> caps2 = from_source(1, 6, 2, {fixed_5v, fixed_9v});
    const RxCase cases[] = {
        {"Ping: GoodCRC only", from_source(5, 3, 2, {}), 2, false, {"GoodCRC#3/3.0"}, nullptr},
        {"Get_Sink_Cap: GoodCRC, Sink_Capabilities", from_source(8, 4, 2, {}), 2, false,
            {"GoodCRC#4/3.0", "Sink_Capabilities"}, nullptr},
        {"Battery_Status (data): Not_Supported", from_source(5, 5, 2, {0}), 6, false,
            {"GoodCRC#5/3.0", "Not_Supported"}, "Unsupported data msg 5"},
        {"extended message: Not_Supported", from_source(1, 6, 2, {0x00008002}, true), 6, false,
            {"GoodCRC#6/3.0", "Not_Supported"}, "Unsupported ext msg 1"},
        {"Get_Source_Cap from a PD 2.0 source: Reject at 2.0", from_source(7, 7, 1, {}), 2, false,
            {"GoodCRC#7/2.0", "Reject"}, "Unsupported control msg 7"},
        {"CRC error: dropped", from_source(5, 0, 2, {}), 2, true, {}, "Rx error"},
        {"seven objects claimed, one received: dropped", from_source(1, 1, 2, {fixed_5v}, false, 7), 6, false, {},
            "Malformed msg (6 bytes)"},
        // The receiver counted fewer bytes than the DMA wrote: only the
        // counted ones are read, and they miss the second object.
        {"RX_PAYSZ short of the header's objects: dropped", caps2, 6, false, {}, "Malformed msg (6 bytes)"},
        // A payload size beyond the buffer counts only what landed. The
        // silent source rejects the request, and that is acknowledged too.
        {"RX_PAYSZ beyond the bytes received: read as received", from_source(1, 2, 2, {fixed_5v}), 40, false,
            {"GoodCRC#2/3.0", "Request", "GoodCRC#0/3.0"}, nullptr},
    };
    std::vector<std::vector<std::string>> answers;
    std::vector<uint64_t> goodcrc_delay_ns;
    DeviceRun run = run_attached([&] {
        sim_ucpd_take_sent();
        for (const RxCase& c : cases) {
            const uint64_t end = sim_clock_now_ns() + wire_ns(c.bytes.size());
            sim_ucpd_inject(c.bytes, c.payload_size, c.crc_error);
            opal_delay_ms(40);
            std::vector<SimUcpdSent> sent = sim_ucpd_take_sent();
            answers.push_back(names(sent));
            if (!sent.empty()) goodcrc_delay_ns.push_back(sent[0].at_ns - end);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(run.outcome, "time limit") << run.crash_message;
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); i++) {
        EXPECT_EQ(answers[i], cases[i].answer) << cases[i].what;
        if (cases[i].logged) {
            EXPECT_NE(run.log.find(cases[i].logged), std::string::npos) << cases[i].what;
        }
    }
    // A GoodCRC starts within 195 us of the message's end (tTransmit) and
    // takes the wire time of two bytes.
    for (uint64_t d : goodcrc_delay_ns) EXPECT_LE(d, 195000 + wire_ns(2));
}

// A transmission started while a packet from the source is on the wire is
// discarded; the transmitter must be idle again afterwards, for the GoodCRC
// the packet is owed and for the next transmission (which would otherwise
// wait for ever and end the run at its time limit).
TEST(UcpdPort, DiscardedTransmissionLeavesTheTransmitterIdle) {
    const uint8_t not_supported[2] = {0x90, 0x00}; // sink, UFP, PD 3.0, id 0
    std::vector<std::string> sent;
    bool finished = false;
    DeviceRun run = run_attached([&] {
        sim_ucpd_take_sent();
        sim_ucpd_inject(from_source(5, 3, 2, {}), 2); // a Ping, on the wire from now
        power_usb_pd_hw()->transmit(not_supported, sizeof(not_supported));
        opal_delay_ms(5);
        power_usb_pd_hw()->transmit(not_supported, sizeof(not_supported));
        opal_delay_ms(5);
        sent = names(sim_ucpd_take_sent());
        finished = true;
    });
    EXPECT_TRUE(finished) << run.outcome;
    EXPECT_EQ(sent, (std::vector<std::string>{"GoodCRC#3/3.0", "Not_Supported"}));
}

// Misuse the UCPD1 model reports, each on a peripheral the row sets up.
struct MisuseCase {
    const char* what;
    void (*act)();
    const char* fault;
};

void enable_ucpd() {
    opal_hal_bus_enable(OpalHalBusUCPD1);
    UCPD1->CFG1 = UCPD_CFG1_PSC_UCPDCLK_DIV2 | 13u;
    UCPD1->CFG1 = UCPD1->CFG1 | UCPD_CFG1_UCPDEN | UCPD_CFG1_TXDMAEN;
}

const uint8_t kGoodCrc[2] = {0x41, 0x00};

// Starts a transmission of `size` bytes with `ordset`; `dma_bytes` of a
// GoodCRC wait in a TX channel set up as the port sets it up (none: no
// channel armed).
void send(uint32_t ordset, uint32_t size, uint32_t dma_bytes) {
    static uint32_t channel = 0xFF;
    if (dma_bytes) {
        if (channel == 0xFF && !opal_hal_dma_allocate_gpdma_channel(&channel)) return;
        DMA_Channel_TypeDef& ch = GPDMA1->CH[channel];
        ch.CCR = DMA_CCR_RESET;
        ch.CTR1 = DMA_CTR1_SINC;
        ch.CTR2 = UCPD1_DMA_REQUEST_TX | DMA_CTR2_DREQ;
        ch.CSAR = opal_dma_address(kGoodCrc);
        ch.CDAR = opal_dma_address(&UCPD1->TXDR);
        ch.CBR1 = dma_bytes;
        ch.CCR = DMA_CCR_EN;
    }
    UCPD1->TX_ORDSET = ordset;
    UCPD1->TX_PAYSZ = size;
    UCPD1->CR = UCPD_CR_TXSEND;
}

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.what; }

class UcpdModel : public testing::TestWithParam<MisuseCase> {};

TEST_P(UcpdModel, ReportsMisuse) {
    const MisuseCase& c = GetParam();
    sim_mcu_collect_faults(true);
    DeviceRunOptions options;
    options.time_limit_ms = 50;
    DeviceRun run = hal_run(
        SimMcuConfig{},
        [&] {
            hal_bring_up_early();
            opal_hal_dma_init_early();
            c.act();
        },
        options);
    EXPECT_NE(sim_mcu_take_faults().find(c.fault), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Cases, UcpdModel,
    testing::Values(MisuseCase{"ClockOff", [] { UCPD1->CR = 0; }, "with its clock off"},
        MisuseCase{"Cfg1ChangedWhileEnabled",
            [] {
                enable_ucpd();
                UCPD1->CFG1 = UCPD1->CFG1 | (9u << UCPD_CFG1_TRANSWIN_Pos);
            },
            "changed with UCPDEN set"},
        MisuseCase{"TxsendWhileAPacketIsOnTheWire",
            [] {
                enable_ucpd();
                send(UCPD_ORDSET_SOP, 2, 2);
                send(UCPD_ORDSET_SOP, 2, 2);
            },
            "TXSEND while a transmission is in flight"},
        MisuseCase{"TxsendWithSopPrime",
            [] {
                enable_ucpd();
                send(UCPD_ORDSET_SOP1, 2, 2);
            },
            "not SOP"},
        MisuseCase{"TxsendWithoutTheBytes",
            [] {
                enable_ucpd();
                send(UCPD_ORDSET_SOP, 6, 0);
            },
            "TX DMA holds 0 of the 6 payload bytes"},
        MisuseCase{"ProcessorWritesTxdr",
            [] {
                enable_ucpd();
                UCPD1->TXDR = 0x41;
            },
            "packets leave by DMA"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.what); });

} // namespace
