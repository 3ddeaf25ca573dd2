// GPDMA1 channels moving bytes for peripheral models: blocks, linked-list
// items (a self-linked one repeats its block), completion flags and
// interrupts, suspend, memory to memory, and the misuse the model reports.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/gpdma.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/buses/bus_fixture.h"

namespace {

// Drives GPDMA1 through its registers as firmware would, while the test plays the peripheral with
// sim_gpdma_pull and sim_gpdma_push. A typical test programs a block or a linked Item, enables the
// channel, moves bytes in chosen portions and records data and CSR inside bus_run, then compares
// them after the run. Link registers have to be written before the enable, because the bytes and
// flags that follow depend on them. Most tests share channel kCh and request kRequest, so
// program_block and pull are built around those two.
constexpr uint32_t kCh = 5;
constexpr uint32_t kRequest = 40;
constexpr uint32_t kUnservedRequest = 77;
constexpr uint32_t kAllFlags =
    DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_DTEF | DMA_CSR_ULEF | DMA_CSR_USEF | DMA_CSR_SUSPF | DMA_CSR_TOF;

// One update bit for each word of an Item, so loading an item replaces the channel's whole setup,
// the link included.
constexpr uint32_t kLinkAll = DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL;

// A linked-list item as the channel loads it with every update bit set.
struct alignas(4) Item {
    uint32_t ctr1, ctr2, cbr1, csar, cdar, cllr;
};

// DREQ marks the destination as the requesting side; a bare request number, such as the 91 used
// with the push, is the other direction.
uint32_t mem_to_periph(uint32_t request, uint32_t tcem = DMA_CTR2_TCEM_BLOCK) { return request | DMA_CTR2_DREQ | tcem; }

// CLLR holds just the low half of the address, so the caller must also write the upper half to
// CLBAR. An item at 0x20011234 needs CLBAR 0x20010000 and gets link address 0x1234.
uint32_t link_to(const Item& item) { return (opal_dma_address(&item) & DMA_CLLR_LA_Msk) | kLinkAll; }

// Programs channel kCh for one block of `n` bytes from `src` to the peripheral.
void program_block(const uint8_t* src, uint32_t n, uint32_t ctr2 = mem_to_periph(kRequest)) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kCh];
    ch.CTR1 = DMA_CTR1_SINC;
    ch.CTR2 = ctr2;
    ch.CBR1 = n;
    ch.CSAR = opal_dma_address(src);
    ch.CDAR = 0x40000000u;
    // No link: the channel ends after this block unless a test writes CLLR before enabling it.
    ch.CLLR = 0;
}

std::string pull(size_t n) {
    std::string out(n, '\0');
    // Cut to the count the channel really moved, so a short or empty string shows that it had no
    // more to give.
    out.resize(sim_gpdma_pull(kRequest, reinterpret_cast<uint8_t*>(out.data()), n));
    return out;
}

TEST(GpdmaTransfer, ABlockIsPulledInPiecesThenTheChannelGoesIdleWithItsFlags) {
    struct Step {
        size_t ask;
        std::string got;
        uint32_t flags; // CSR after the step
    };
    static const char kText[] = "abcdefghij";
    // Flags build up, as nothing clears them: 5 of 10 bytes set HTF, asking for 0 bytes changes
    // nothing, and asking for 20 yields the remaining 5 and adds TCF and IDLEF.
    const std::vector<Step> steps = {
        {3, "abc", 0},
        {2, "de", DMA_CSR_HTF},
        {0, "", DMA_CSR_HTF},
        {20, "fghij", DMA_CSR_HTF | DMA_CSR_TCF | DMA_CSR_IDLEF},
        {4, "", DMA_CSR_HTF | DMA_CSR_TCF | DMA_CSR_IDLEF},
    };
    std::vector<std::string> got;
    std::vector<uint32_t> flags;
    uint32_t ccr_after = 0, bndt_after = 1;
    // Both start as the opposite of what is expected, so a run that does not fill them in fails.
    bool ready_before = false, ready_after = true;
    const DeviceRun run = bus_run([&] {
        program_block(reinterpret_cast<const uint8_t*>(kText), 10);
        GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
        ready_before = sim_gpdma_request_ready(kRequest);
        for (const Step& s : steps) {
            got.push_back(pull(s.ask));
            flags.push_back(GPDMA1->CH[kCh].CSR);
        }
        ready_after = sim_gpdma_request_ready(kRequest);
        ccr_after = GPDMA1->CH[kCh].CCR;
        bndt_after = GPDMA1->CH[kCh].CBR1;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(got[i], steps[i].got) << "step " << i;
        EXPECT_EQ(flags[i], steps[i].flags) << "step " << i;
    }
    EXPECT_TRUE(ready_before);
    EXPECT_FALSE(ready_after);
    EXPECT_EQ(ccr_after & DMA_CCR_EN, 0u);
    EXPECT_EQ(bndt_after, 0u);
}

TEST(GpdmaTransfer, ASelfLinkedItemRepeatsItsTableAndRaisesTheInterruptEveryPass) {
    static const std::array<uint8_t, 4> kTable = {0x11, 0x09, 0x19, 0x05};
    // Static, as the channel reads the item again on each pass; the counters below are static
    // because the interrupt handler is a lambda without captures.
    static Item node;
    static int interrupts = 0;
    static uint32_t flags_seen = 0;
    std::string first, second;
    uint32_t ccr_after = 0;
    const DeviceRun run = bus_run([&] {
        node = Item{DMA_CTR1_SINC, mem_to_periph(kRequest), uint32_t(kTable.size()), opal_dma_address(kTable.data()),
            0x40003820u, 0};
        // The link is filled in afterwards because it holds the item's own address.
        node.cllr = link_to(node);
        DMA_Channel_TypeDef& ch = GPDMA1->CH[kCh];
        // No block is programmed directly; the first one is loaded from the item too.
        ch.CLBAR = opal_dma_address(&node) & DMA_CLBAR_LBA_Msk;
        ch.CLLR = link_to(node);
        const OpalHalInterruptId id = OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + kCh);
        opal_hal_interrupt_set_isr(
            id,
            [](void*) {
                interrupts++;
                // The flags are copied before TCF is cleared, since the check below needs to see
                // it set.
                flags_seen = GPDMA1->CH[kCh].CSR;
                GPDMA1->CH[kCh].CFCR = DMA_CFCR_TCF;
            },
            nullptr);
        ch.CCR = DMA_CCR_EN | DMA_CCR_TCIE;
        first = pull(6); // a pass and a half
        // The interrupt is taken at the next register access, once per pass
        // when the peripheral pulls a pass at a time.
        (void)uint32_t(ch.CSR);
        // The 6 bytes above leave 2 of the second pass, so pulls of 2, 4 and 4 each end one pass.
        // That makes 16 bytes, 4 passes and 4 interrupts.
        for (int pass = 0; pass < 3; pass++) {
            second += pull(pass == 0 ? 2 : 4);
            (void)uint32_t(ch.CSR);
        }
        ccr_after = ch.CCR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(first, std::string("\x11\x09\x19\x05\x11\x09", 6));
    EXPECT_EQ(second, std::string("\x19\x05\x11\x09\x19\x05\x11\x09\x19\x05", 10));
    EXPECT_EQ(interrupts, 4);
    EXPECT_EQ(flags_seen & DMA_CSR_TCF, DMA_CSR_TCF);
    // The reload keeps the channel running, so TCF comes without IDLEF.
    EXPECT_EQ(flags_seen & DMA_CSR_IDLEF, 0u);
    EXPECT_EQ(ccr_after & DMA_CCR_EN, DMA_CCR_EN);
}

TEST(GpdmaTransfer, ASelfLinkedItemAtTheStartOfA64KiBRegionIsLinkedNotTheLast) {
    // Its link address is 0; with its update bits set it still names itself.
    static const std::array<uint8_t, 3> kTable = {0x21, 0x22, 0x23};
    // The alignment makes the low 16 bits of the address zero, so the update bits alone tell this
    // link from no link.
    alignas(65536) static Item node;
    std::string got;
    bool linked = false;
    const DeviceRun run = bus_run([&] {
        node = Item{DMA_CTR1_SINC, mem_to_periph(kRequest), uint32_t(kTable.size()), opal_dma_address(kTable.data()),
            0x40003820u, 0};
        node.cllr = link_to(node);
        ASSERT_EQ(node.cllr & DMA_CLLR_LA_Msk, 0u);
        DMA_Channel_TypeDef& ch = GPDMA1->CH[kCh];
        ch.CLBAR = opal_dma_address(&node) & DMA_CLBAR_LBA_Msk;
        ch.CLLR = node.cllr;
        ch.CCR = DMA_CCR_EN;
        // Two full passes and two more bytes, which can come only from loading the item again.
        got = pull(8);
        SimGpdmaRequestState st;
        linked = sim_gpdma_request_state(kRequest, &st) && st.linked && st.self_linked;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(got, std::string("\x21\x22\x23\x21\x22\x23\x21\x22", 8));
    EXPECT_TRUE(linked);
}

// In block mode a finished item sets TCF and HTF; in last-item mode the first item leaves CSR at
// 0.
struct ListCase {
    uint32_t tcem;
    uint32_t flags_after_first; // CSR once the first item is done
};

class GpdmaList : public testing::TestWithParam<ListCase> {};

TEST_P(GpdmaList, TwoItemsEndAfterTheSecondAndLastItemModeFlagsOnlyTheEnd) {
    static const char kA[] = "AAAA";
    static const char kB[] = "bb";
    const ListCase c = GetParam();
    {
        static Item second;
        uint32_t flags_first = 0, flags_end = 0;
        std::string got;
        const DeviceRun run = bus_run([&] {
            // Its zero link ends the list after these 2 bytes.
            second = Item{DMA_CTR1_SINC, mem_to_periph(kRequest, c.tcem), 2, opal_dma_address(kB), 0x40003820u, 0};
            program_block(reinterpret_cast<const uint8_t*>(kA), 4, mem_to_periph(kRequest, c.tcem));
            GPDMA1->CH[kCh].CLBAR = opal_dma_address(&second) & DMA_CLBAR_LBA_Msk;
            GPDMA1->CH[kCh].CLLR = link_to(second);
            GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
            // Takes exactly the first item, so CSR is read at the boundary between the two; the 8
            // bytes asked for next yield just "bb".
            got = pull(4);
            flags_first = GPDMA1->CH[kCh].CSR;
            got += pull(8);
            flags_end = GPDMA1->CH[kCh].CSR;
        });
        ASSERT_FALSE(run.crashed) << run.log;
        EXPECT_EQ(got, "AAAAbb");
        EXPECT_EQ(flags_first, c.flags_after_first) << "TCEM " << (c.tcem >> DMA_CTR2_TCEM_Pos);
        EXPECT_EQ(flags_end, DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_IDLEF);
    }
}

INSTANTIATE_TEST_SUITE_P(CompletionModes, GpdmaList,
    testing::Values(ListCase{DMA_CTR2_TCEM_BLOCK, DMA_CSR_TCF | DMA_CSR_HTF}, ListCase{DMA_CTR2_TCEM_LAST_LLI, 0u}));

TEST(GpdmaTransfer, AnItemForAnotherRequestWaitsForThatPeripheral) {
    static const char kA[] = "AAAA";
    static const char kB[] = "bb";
    static Item second;
    std::string first_peripheral, other_peripheral;
    const DeviceRun run = bus_run([&] {
        second = Item{DMA_CTR1_SINC, mem_to_periph(kUnservedRequest), 2, opal_dma_address(kB), 0x40003820u, 0};
        program_block(reinterpret_cast<const uint8_t*>(kA), 4);
        GPDMA1->CH[kCh].CLBAR = opal_dma_address(&second) & DMA_CLBAR_LBA_Msk;
        GPDMA1->CH[kCh].CLLR = link_to(second);
        GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
        // Stops at 4 of 8 bytes: the next item names another request, so pulling again on kRequest
        // gives nothing and its bytes stay for kUnservedRequest.
        first_peripheral = pull(8);
        first_peripheral += pull(8);
        std::string out(8, '\0');
        out.resize(sim_gpdma_pull(kUnservedRequest, reinterpret_cast<uint8_t*>(out.data()), out.size()));
        other_peripheral = out;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(first_peripheral, "AAAA");
    EXPECT_EQ(other_peripheral, "bb");
}

TEST(GpdmaTransfer, PushFillsMemoryAndFixedAddressesRepeat) {
    static uint8_t buffer[8];
    static const uint8_t kFill = 0x5A;
    static uint8_t copy[6];
    size_t pushed = 0;
    const DeviceRun run = bus_run([&] {
        memset(buffer, 0, sizeof buffer);
        DMA_Channel_TypeDef& ch = GPDMA1->CH[2];
        ch.CTR1 = DMA_CTR1_DINC;
        ch.CTR2 = 91; // peripheral to memory: DREQ clear
        ch.CBR1 = 5;
        ch.CSAR = 0x4000DC30u;
        // The block covers buffer[1] to buffer[5], so the zeros on both sides would reveal a write
        // outside it. Of the 7 bytes pushed, 5 are taken.
        ch.CDAR = opal_dma_address(buffer + 1);
        ch.CCR = DMA_CCR_EN;
        const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7};
        pushed = sim_gpdma_push(91, in, sizeof in);
        // Memory to memory from a fixed source: done when enabled.
        DMA_Channel_TypeDef& m = GPDMA1->CH[3];
        // SINC is clear, so the source stays at kFill and all 6 bytes are copies of it.
        m.CTR1 = DMA_CTR1_DINC;
        m.CTR2 = DMA_CTR2_SWREQ;
        m.CBR1 = sizeof copy;
        m.CSAR = opal_dma_address(&kFill);
        m.CDAR = opal_dma_address(copy);
        m.CCR = DMA_CCR_EN;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(pushed, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 6), std::vector<uint8_t>(6, kFill));
}

TEST(GpdmaTransfer, ASuspendedChannelMovesNothingUntilResumedAndAResetKeepsItsInterruptEnables) {
    static const char kText[] = "xyzw";
    std::string while_suspended, after, after_reset;
    uint32_t csr_suspended = 0, ccr_reset = 0, csr_reset = 0;
    const DeviceRun run = bus_run([&] {
        program_block(reinterpret_cast<const uint8_t*>(kText), 4);
        DMA_Channel_TypeDef& ch = GPDMA1->CH[kCh];
        ch.CCR = DMA_CCR_EN | DMA_CCR_TCIE;
        ch.CCR = ch.CCR | DMA_CCR_SUSP;
        while_suspended = pull(3);
        csr_suspended = ch.CSR;
        ch.CCR = ch.CCR & ~DMA_CCR_SUSP;
        // Nothing was moved while suspended, so the text starts at "x"; the "w" left over is not
        // delivered after the reset below.
        after = pull(3);
        // Suspend, then reset, as a driver stops a channel.
        ch.CCR = ch.CCR | DMA_CCR_SUSP;
        ch.CCR = ch.CCR | DMA_CCR_RESET;
        ccr_reset = ch.CCR;
        csr_reset = ch.CSR;
        after_reset = pull(3);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(while_suspended, "");
    EXPECT_EQ(csr_suspended, DMA_CSR_SUSPF | DMA_CSR_IDLEF);
    EXPECT_EQ(after, "xyz");
    // Compares the whole register: EN and SUSP must be gone and TCIE alone must remain.
    EXPECT_EQ(ccr_reset, DMA_CCR_TCIE);
    EXPECT_EQ(csr_reset & (DMA_CSR_IDLEF | DMA_CSR_SUSPF), DMA_CSR_IDLEF);
    EXPECT_EQ(after_reset, "");
}

TEST(GpdmaTransfer, AWatcherHearsTheFirmwareEnableAndResetTheChannelOfItsRequest) {
    static const char kText[] = "q";
    static std::vector<bool> seen_ready;
    seen_ready.clear();
    const DeviceRun run = bus_run([&] {
        sim_gpdma_set_watcher(
            kUnservedRequest, [](void*) { seen_ready.push_back(sim_gpdma_request_ready(kUnservedRequest)); }, nullptr);
        program_block(reinterpret_cast<const uint8_t*>(kText), 1, mem_to_periph(kUnservedRequest));
        // Drops whatever was recorded while the block was programmed, so the list starts at the
        // enable.
        seen_ready.clear();
        GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
        GPDMA1->CH[kCh].CCR = DMA_CCR_EN | DMA_CCR_SUSP;
        GPDMA1->CH[kCh].CCR = DMA_CCR_RESET;
        // Removed so that register writes in later tests do not reach this watcher.
        sim_gpdma_set_watcher(kUnservedRequest, nullptr, nullptr);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Before and after each write: enable, suspend, reset.
    EXPECT_EQ(seen_ready, (std::vector<bool>{false, true, true, false, false, false}));
}

// A misuse to run inside bus_run and a part of the fault text it must produce. A flag of 0 makes
// the CSR check pass for any value, as csr & 0 is 0.
struct MisuseCase {
    const char* name;
    void (*misuse)();
    const char* report;
    uint32_t flag; // CSR flag the misuse leaves
};

class GpdmaMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(GpdmaMisuse, IsReportedAndTheChannelStops) {
    std::string faults;
    uint32_t csr = 0;
    const DeviceRun run = bus_run([&] {
        sim_mcu_collect_faults(true);
        GetParam().misuse();
        csr = GPDMA1->CH[kCh].CSR;
        // The faults are taken before collecting is switched off again.
        faults = sim_mcu_take_faults();
        sim_mcu_collect_faults(false);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(faults.find(GetParam().report), std::string::npos) << faults;
    EXPECT_EQ(csr & GetParam().flag, GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpdmaMisuse,
    testing::Values(
        MisuseCase{"UnrecordedAddress",
            [] {
                // Programmed by hand, as program_block would pass the address through
                // opal_dma_address, which this case must leave out.
                DMA_Channel_TypeDef& ch = GPDMA1->CH[kCh];
                ch.CTR2 = mem_to_periph(kRequest);
                ch.CBR1 = 4;
                ch.CSAR = 0x12345678u;
                ch.CCR = DMA_CCR_EN;
            },
            "source address 0x12345678 was not given through opal_dma_address", DMA_CSR_DTEF | DMA_CSR_IDLEF},
        MisuseCase{"WordWidth",
            [] {
                static const uint32_t word = 1;
                program_block(reinterpret_cast<const uint8_t*>(&word), 4);
                // Replaces the byte-wide setting from program_block before the channel is enabled.
                GPDMA1->CH[kCh].CTR1 = 2u << DMA_CTR1_SDW_LOG2_Pos;
                GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
            },
            "data widths other than a byte", DMA_CSR_DTEF | DMA_CSR_IDLEF},
        MisuseCase{"EmptyBlockWithoutLink",
            [] {
                static const uint8_t byte = 1;
                // Zero bytes and, from program_block, no link, so the enabled channel has nothing
                // to move.
                program_block(&byte, 0);
                GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
            },
            "empty block and no linked-list item", DMA_CSR_USEF | DMA_CSR_IDLEF},
        MisuseCase{"ResetWhileTransferring",
            [] {
                static const uint8_t bytes[4] = {};
                program_block(bytes, 4);
                GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
                // Written without a suspend first, unlike the stop in the suspend and reset test.
                GPDMA1->CH[kCh].CCR = DMA_CCR_RESET;
            },
            "reset while transferring and not suspended", DMA_CSR_IDLEF},
        MisuseCase{"PullFromAPeripheralToMemoryChannel",
            [] {
                static uint8_t bytes[4] = {};
                // The bare request number leaves DREQ clear, so the channel expects data from the
                // peripheral and a pull goes against its direction.
                program_block(bytes, 4, kRequest);
                GPDMA1->CH[kCh].CDAR = opal_dma_address(bytes);
                GPDMA1->CH[kCh].CCR = DMA_CCR_EN;
                (void)pull(4);
            },
            "peripheral to memory (DREQ clear)", 0u}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

} // namespace
