// GPDMA1 channel book: channels 11 down to 0 are handed out, 12 to 15 never;
// freed channels come back; misuse stops the system with its message.

#include <gtest/gtest.h>

#include <vector>

#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/gpdma.h"
#include "tests/buses/bus_fixture.h"

namespace {

// Tests of GPDMA1 channel allocation, each run on a fresh virtual device through bus_run. The body
// copies what it sees into locals captured by reference, and the checks follow once the run has
// ended. The first two tests require a run without a crash. The parameterised one requires a crash
// and compares the stored message.
TEST(DmaChannels, TwelveAllocationsTakeElevenDownToZeroAndTheThirteenthFails) {
    std::vector<uint32_t> taken;
    bool thirteenth = true;
    // Sentinel: a failed allocation must leave the caller's variable as it was, so 77 has to
    // survive.
    uint32_t untouched = 77;
    const DeviceRun run = bus_run([&] {
        for (int i = 0; i < 12; i++) {
            uint32_t ch = 99;
            if (opal_hal_dma_allocate_gpdma_channel(&ch)) taken.push_back(ch);
        }
        thirteenth = opal_hal_dma_allocate_gpdma_channel(&untouched);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(taken, (std::vector<uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_FALSE(thirteenth);
    EXPECT_EQ(untouched, 77u);
}

TEST(DmaChannels, AFreedChannelIsHandedOutAgainResetAndWithoutItsOldHandler) {
    uint32_t again = 99;
    uint32_t ccr_after = 1;
    bool handler_left = true;
    OpalHalInterruptId id = OpalHalInterruptIdMax;
    const DeviceRun run = bus_run([&] {
        // a gets 11 and b gets 10. With b still held, getting 11 again shows that the freed
        // channel was reused.
        uint32_t a = 0, b = 0;
        opal_hal_dma_allocate_gpdma_channel(&a);
        opal_hal_dma_allocate_gpdma_channel(&b);
        id = opal_hal_dma_get_gpdma_interrupt_id(a);
        // Sets two interrupt enable bits so that the zero read after the second allocation proves
        // a reset.
        GPDMA1->CH[a].CCR = DMA_CCR_TCIE | DMA_CCR_HTIE;
        opal_hal_interrupt_set_isr(
            id, [](void*) {}, nullptr);
        opal_hal_dma_free_gpdma_channel(a);
        // Read between the free and the next allocation, so the missing handler is due to the free
        // alone.
        handler_left = opal_hal_interrupt_isr[id].isr != nullptr;
        opal_hal_dma_allocate_gpdma_channel(&again);
        ccr_after = GPDMA1->CH[again].CCR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(id, OpalHalInterruptIdGPDMA1Channel11);
    EXPECT_EQ(again, 11u);
    EXPECT_EQ(ccr_after, 0u);
    EXPECT_FALSE(handler_left);
}

struct MisuseCase {
    const char* name;
    void (*misuse)();
    const char* message;
};

class DmaChannelMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(DmaChannelMisuse, StopsTheSystemWithItsMessage) {
    // GetParam() is static, so the lambda needs no capture.
    const DeviceRun run = bus_run([] { GetParam().misuse(); });
    ASSERT_TRUE(run.crashed) << run.log;
    EXPECT_EQ(run.crash_message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmaChannelMisuse,
    testing::Values(MisuseCase{"InterruptOfChannel16", [] { (void)opal_hal_dma_get_gpdma_interrupt_id(16); },
                        "Invalid GPDMA channel"},
        MisuseCase{"InterruptOfAFreeChannel", [] { (void)opal_hal_dma_get_gpdma_interrupt_id(3); },
            "GPDMA channel is not allocated"},
        // Freeing a channel nobody holds would detach another driver's
        // interrupt (an unset entry names the SD card's).
        MisuseCase{
            "FreeingAFreeChannel", [] { opal_hal_dma_free_gpdma_channel(4); }, "GPDMA channel is not allocated"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

} // namespace
