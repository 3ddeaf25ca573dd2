// Internal flash: programming pages through the HAL against the flash model.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "opal_hal/opal_hal_flash.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/flash.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_fault.h"
#include "sim/models/mcu/sim_flash.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Programs pages through the flash HAL and inspects the model's memory, registers and counters
// directly, so the HAL is not used to check itself. Normal programming comes first: how a length
// splits into bursts and quad-words, how the tail is padded, and the erase that precedes it. Then
// faults are injected in two ways: an error flag must come back as a result and leave the
// controller usable, while a flag that sticks must end in a crash after the wait's deadline. The
// rest covers bad arguments, interrupts during an erase and the image file.
constexpr uint32_t kPage = 8192;

// Multiplying by 7 alone would repeat every 256 bytes; the i >> 8 term shifts each such block by
// one, so data written to the wrong offset is noticed. With seed 0x31, byte 0 is 0x31 and byte 256
// is 0x32.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = uint8_t(seed + i * 7 + (i >> 8));
    return data;
}

// Points into the model's own memory, so later programs and erases show through it.
const uint8_t* page_bytes(uint32_t page) { return sim_flash_data() + page * kPage; }

// True for a size of 0, which the whole-page case relies on when nothing is left after the data.
bool all_erased(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        if (data[i] != 0xFF) return false;
    }
    return true;
}

// One programming case: the burst/quad-word split and the 0xFF tail.
struct ProgramCase {
    uint16_t length;
    uint32_t bursts;
    // A burst takes 128 bytes and a quad-word 16, the last one padded. 200 bytes are one burst and
    // 72 more, which need five quad-words; 8191 bytes are 63 bursts and 127 more, which need
    // eight.
    uint32_t quad_words;
};

class FlashProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(FlashProgram, WritesDataThenPadsAndLeavesTheRestErased) {
    const ProgramCase c = GetParam();
    const std::vector<uint8_t> data = pattern(c.length, 0x31);
    SimFlashCounters before{}, after{};
    OpalHalFlashResult result{};
    const DeviceRun run = hal_run([&] {
        // The counters are read on both sides of the call, so only the work of this one program is
        // counted.
        before = sim_flash_counters();
        result = opal_hal_flash_program_page(3, data.data(), c.length);
        after = sim_flash_counters();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(result.error, OpalHalFlashOk);
    EXPECT_EQ(result.flags, 0u);
    EXPECT_EQ(after.page_erases - before.page_erases, 1u);
    EXPECT_EQ(after.bursts - before.bursts, c.bursts);
    EXPECT_EQ(after.quad_words - before.quad_words, c.quad_words);
    EXPECT_EQ(std::memcmp(page_bytes(3), data.data(), c.length), 0);
    // Padding is 0xFF, the same as erased flash, so one check covers the padded tail and the
    // untouched rest.
    EXPECT_TRUE(all_erased(page_bytes(3) + c.length, kPage - c.length));
    // The neighbouring pages show that neither the erase nor the data spilled over a page border.
    EXPECT_TRUE(all_erased(page_bytes(2), kPage));
    EXPECT_TRUE(all_erased(page_bytes(4), kPage));
}

INSTANTIATE_TEST_SUITE_P(Lengths, FlashProgram,
    testing::Values(ProgramCase{8192, 64, 0}, // whole page: bursts only
        ProgramCase{200, 1, 5},               // last quad-word: 8 data bytes, 8 of 0xFF
        ProgramCase{1, 0, 1},                 // 15 bytes of 0xFF after the one byte
        ProgramCase{128, 1, 0}, ProgramCase{144, 1, 1}, ProgramCase{8191, 63, 8}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return "Bytes" + std::to_string(info.param.length); });

TEST(FlashProgram, ReprogrammingAPageErasesItFirst) {
    const std::vector<uint8_t> first = pattern(kPage, 0x10);
    const std::vector<uint8_t> second = pattern(40, 0xA0);
    const DeviceRun run = hal_run([&] {
        EXPECT_EQ(opal_hal_flash_program_page(7, first.data(), kPage).error, OpalHalFlashOk);
        // Shorter than the first program on purpose: without an erase, bytes 40 to 8191 would
        // still hold the first pattern.
        EXPECT_EQ(opal_hal_flash_program_page(7, second.data(), 40).error, OpalHalFlashOk);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(std::memcmp(page_bytes(7), second.data(), 40), 0);
    EXPECT_TRUE(all_erased(page_bytes(7) + 40, kPage - 40));
}

// The controller refuses a quad-word over programmed double words: PROGERR,
// and the flash keeps what it held.
TEST(FlashProgram, ControllerRefusesToProgramADoubleWordThatIsNotErased) {
    const std::vector<uint8_t> data = pattern(64, 0x55);
    uint32_t status = 0;
    std::vector<uint8_t> held;
    const DeviceRun run = hal_run([&] {
        EXPECT_EQ(opal_hal_flash_program_page(9, data.data(), 64).error, OpalHalFlashOk);
        // The control register unlocks only when the two keys are written in this order.
        FLASH->NSKEYR = FLASH_KEY1;
        FLASH->NSKEYR = FLASH_KEY2;
        FLASH->NSCR |= FLASH_NSCR_PG;
        // The second quad-word of page 9, inside the 64 bytes just programmed.
        const uintptr_t address = FLASH_BASE + 9 * kPage + 16;
        // A quad-word is written as two halves of 8 bytes, and the controller starts on it once
        // both have arrived.
        opal_reg_write_dword(address, 0);
        opal_reg_write_dword(address + 8, 0);
        while (FLASH->NSSR & FLASH_NSSR_BSY) {}
        // Read after the controller is idle and before the next line clears the flag.
        status = FLASH->NSSR;
        // Status flags are cleared by writing a one, so a plain assignment clears this flag alone.
        FLASH->NSSR = FLASH_NSSR_PROGERR;
        FLASH->NSCR &= ~FLASH_NSCR_PG;
        // Locking comes last, because the control register takes no more changes once it is
        // locked.
        FLASH->NSCR |= FLASH_NSCR_LOCK;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(status & FLASH_NSSR_PROGERR);
    EXPECT_EQ(sim_flash_counters().refused_writes, 1u);
    EXPECT_EQ(std::memcmp(page_bytes(9), data.data(), 64), 0);
}

// An error flag the hardware sets after an erase or a program is a result
// for the caller, not a stop: the page is left as far as the operation got,
// the flags are cleared and the interface locked, so that the next program
// of the same page succeeds.
struct ErrorCase {
    const char* name;
    SimFaultPlan plan; // counted from the test's own first operation
    uint16_t length;
    OpalHalFlashError error;
    uint32_t flags;
    // How far into the page the program had got; 0 in the cases below, since the very first
    // operation fails.
    uint32_t offset;
    bool old_contents_kept; // the failed erase left the page as it was
};

class FlashErrorFlag : public testing::TestWithParam<ErrorCase> {};

TEST_P(FlashErrorFlag, IsAResultAndTheNextProgramSucceeds) {
    const ErrorCase c = GetParam();
    const std::vector<uint8_t> old = pattern(kPage, 0x42);
    const std::vector<uint8_t> data = pattern(c.length, 0x13);
    OpalHalFlashResult failed{}, again{};
    uint32_t nscr = 0, nssr = 0;
    const DeviceRun run = hal_run([&] {
        EXPECT_EQ(opal_hal_flash_program_page(4, old.data(), kPage).error, OpalHalFlashOk);
        // Set only after the page has been filled, so that the erase and the 64 bursts of that
        // first program do not use up the planned fault.
        sim_fault_set_plan(c.plan);
        sim_fault_boot();
        failed = opal_hal_flash_program_page(4, data.data(), c.length);
        // Both registers are read before the next program, which would change them again.
        nscr = FLASH->NSCR;
        nssr = FLASH->NSSR;
        // Withdrawn so that the second attempt meets no fault and its success depends only on the
        // state the failed one left behind.
        sim_fault_set_plan(SimFaultPlan{});
        if (c.old_contents_kept) {
            EXPECT_EQ(std::memcmp(page_bytes(4), old.data(), kPage), 0);
        } else {
            // The erase had succeeded and the first write was refused, so no byte of the old or
            // the new data may be there. This has to be checked before the second attempt fills
            // the page.
            EXPECT_TRUE(all_erased(page_bytes(4), kPage));
        }
        again = opal_hal_flash_program_page(4, data.data(), c.length);
    });
    // Repeated outside the run, because a crash inside it would skip the reset above and leave the
    // plan in place for later tests.
    sim_fault_set_plan(SimFaultPlan{});
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(failed.flags, c.flags);
    EXPECT_EQ(failed.offset, c.offset);
    EXPECT_TRUE(nscr & FLASH_NSCR_LOCK) << "left unlocked";
    // A mode bit left set would carry over into the next operation on the controller.
    EXPECT_EQ(nscr & (FLASH_NSCR_PG | FLASH_NSCR_BWR | FLASH_NSCR_PER), 0u);
    // 0xFA covers the six error flags, bits 1 and 3 to 7; bit 0, end of operation, is left out
    // because it reports no error.
    EXPECT_EQ(nssr & 0xFAu, 0u) << "error flags left set";
    EXPECT_EQ(again.error, OpalHalFlashOk);
    EXPECT_EQ(std::memcmp(page_bytes(4), data.data(), c.length), 0);
}

// The number counts erases from 1, so plan_erase_error(1) fails the first one.
SimFaultPlan plan_erase_error(uint64_t n) {
    SimFaultPlan plan;
    plan.flash_erase_error = n;
    return plan;
}

// Bursts and quad-words count alike: the value 1 hits the first burst of a whole page and the
// first quad-word of a 40-byte program.
SimFaultPlan plan_program_error(uint64_t n) {
    SimFaultPlan plan;
    plan.flash_program_error = n;
    return plan;
}

INSTANTIATE_TEST_SUITE_P(Faults, FlashErrorFlag,
    testing::Values(
        ErrorCase{"EraseRefused", plan_erase_error(1), 200, OpalHalFlashErrorErase, OPAL_HAL_FLASH_FLAG_OPERR, 0, true},
        ErrorCase{"FirstBurstRefused", plan_program_error(1), kPage, OpalHalFlashErrorProgram,
            OPAL_HAL_FLASH_FLAG_PROGERR, 0, false},
        ErrorCase{"FirstQuadWordRefused", plan_program_error(1), 40, OpalHalFlashErrorProgram,
            OPAL_HAL_FLASH_FLAG_PROGERR, 0, false}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The flags by name, for the caller's log line.
TEST(FlashErrorFlag, FlagsHaveTheirNames) {
    struct Case {
        uint32_t flags;
        // The size given to the function, which may be less than the real buffer. With 10, "OPERR"
        // fits but "OPERR PROGERR" needs 14 bytes with its terminator, so the text stops after the
        // first name.
        size_t size;
        const char* text;
    };
    const Case cases[] = {
        {0, 48, "none"}, {OPAL_HAL_FLASH_FLAG_PROGERR, 48, "PROGERR"},
        {OPAL_HAL_FLASH_FLAG_PGSERR | OPAL_HAL_FLASH_FLAG_WRPERR, 48, "WRPERR PGSERR"},
        {0xFA, 48, "OPERR PROGERR WRPERR PGAERR SIZERR PGSERR"},
        {0x01 | 0x04 | OPAL_HAL_FLASH_FLAG_SIZERR, 48, "SIZERR"}, // EOP and a reserved bit are not errors
        {0xFA, 10, "OPERR"},                                      // cut at a whole name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[48];
        // Filling the buffer with a visible character shows whether the function writes its own
        // terminator, also for the short size.
        memset(out, 'x', sizeof(out));
        opal_hal_flash_flags_to_text(c.flags, out, c.size);
        EXPECT_STREQ(out, c.text);
    }
}

// A stuck status flag: the wait that meets it times out into its own crash.
struct StuckCase {
    const char* name;
    // The length picks the path: 16 bytes use a quad-word alone, 128 a burst alone, 144 a burst
    // and then a quad-word, 256 two bursts.
    uint16_t length;
    uint32_t bits;
    // The point from which the bits stick, chosen so that earlier waits in the same call still
    // pass.
    SimFlashStuckFrom from;
    const char* message;
    uint64_t min_end_ms; // the wait's deadline
};

class FlashStuckFlag : public testing::TestWithParam<StuckCase> {};

TEST_P(FlashStuckFlag, EndsInTheWaitsCrashMessage) {
    const StuckCase c = GetParam();
    const std::vector<uint8_t> data = pattern(c.length, 1);
    const DeviceRun run = hal_run([&] {
        sim_flash_inject_stuck(c.bits, c.from);
        (void)opal_hal_flash_program_page(5, data.data(), c.length);
    });
    ASSERT_TRUE(run.crashed) << run.log;
    EXPECT_EQ(run.crash_message, c.message);
    // The end is measured in virtual time. For the 3000 ms erase deadline it must lie from 3.0 s
    // up to, but not including, 3.1 s; the 100 ms leave room for the work before the wait.
    EXPECT_GE(run.end_ns, c.min_end_ms * 1000000);
    EXPECT_LT(run.end_ns, (c.min_end_ms + 100) * 1000000);
}

// A write-buffer flag that sticks during a burst is met only by the next step, either the
// quad-word's own wait or the second burst's check. That check does not wait, so its minimum is 0
// and the crash must come within the first 100 ms.
INSTANTIATE_TEST_SUITE_P(Waits, FlashStuckFlag,
    testing::Values(
        StuckCase{"BusyBeforeErase", 16, FLASH_NSSR_BSY, SimFlashStuckFrom::Now, "BSY timeout: Erase pre-op", 1000},
        StuckCase{"BusyDuringErase", 16, FLASH_NSSR_BSY, SimFlashStuckFrom::NextErase, "erase timeout", 3000},
        StuckCase{"BusyAfterBurst", 128, FLASH_NSSR_BSY, SimFlashStuckFrom::NextProgram,
            "BSY clear timeout: Burst write", 1000},
        StuckCase{"BusyAfterQuadWord", 16, FLASH_NSSR_BSY, SimFlashStuckFrom::NextProgram,
            "BSY clear timeout: QW write", 1000},
        StuckCase{"WriteBufferAfterQuadWord", 16, FLASH_NSSR_WDW, SimFlashStuckFrom::NextProgram,
            "WDW timeout: QW write", 1000},
        StuckCase{"WriteBufferBeforeQuadWordAfterBurst", 144, FLASH_NSSR_WDW, SimFlashStuckFrom::NextProgram,
            "WDW timeout: QW pre-write", 1000},
        StuckCase{"WriteBufferBeforeSecondBurst", 256, FLASH_NSSR_WDW, SimFlashStuckFrom::NextProgram,
            "opal_check failed", 0}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// Preconditions are failed assertions.
struct BadArgumentCase {
    const char* name;
    bool null_data;
    uint16_t length;
};

class FlashBadArgument : public testing::TestWithParam<BadArgumentCase> {};

TEST_P(FlashBadArgument, IsAFailedAssertion) {
    const BadArgumentCase c = GetParam();
    // One byte is enough even for a length of 8193, since the arguments must be refused before the
    // data is read. Being static, it needs no capture in the lambda.
    static const uint8_t byte = 0;
    const DeviceRun run =
        hal_run([&] { (void)opal_hal_flash_program_page(1, c.null_data ? nullptr : &byte, c.length); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_assert failed");
    // The refusal has to come before the erase, or a bad call would cost the page its contents.
    EXPECT_EQ(sim_flash_counters().page_erases, 0u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, FlashBadArgument,
    testing::Values(BadArgumentCase{"NullData", true, 16}, BadArgumentCase{"ZeroLength", false, 0},
        BadArgumentCase{"LongerThanAPage", false, 8193}),
    [](const testing::TestParamInfo<BadArgumentCase>& info) { return std::string(info.param.name); });

// The erase runs in a critical section: an interrupt that falls due during
// it is taken once, when the section ends.
TEST(FlashProgram, InterruptDueDuringEraseIsTakenWhenItEnds) {
    // Static because the interrupt handler and the event callbacks are plain function pointers and
    // cannot capture locals.
    static uint64_t taken_ns;
    static int taken;
    // Static values survive a repeated run of the test in the same process, so the count starts
    // again here.
    taken = 0;
    uint64_t erase_end_ns = 0;
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr(
            OpalHalInterruptIdLPTIM1,
            [](void*) {
                taken++;
                taken_ns = sim_clock_now_ns();
            },
            nullptr);
        const int irqn = opal_hal_interrupt_irqn(OpalHalInterruptIdLPTIM1);
        // Due 0.1 ms after this point, with a second request at 0.2 ms. Both fall inside the
        // erase, and the interrupt number travels in the pointer argument.
        sim_event_schedule_in(
            100000, [](void* n) { sim_irq_set_pending(int(intptr_t(n))); }, reinterpret_cast<void*>(intptr_t(irqn)));
        sim_event_schedule_in(
            200000, [](void* n) { sim_irq_set_pending(int(intptr_t(n))); }, reinterpret_cast<void*>(intptr_t(irqn)));
        EXPECT_EQ(opal_hal_flash_erase(12).error, OpalHalFlashOk);
        erase_end_ns = sim_clock_now_ns();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(taken, 1); // one pending bit per source
    // Both requests were due long before 1.5 ms, so a time this late shows that the interrupt was
    // held back.
    EXPECT_GE(taken_ns, 1500000u);
    // The handler ran before the erase call returned, so the interrupt was not left pending for
    // later code.
    EXPECT_LE(taken_ns, erase_end_ns);
}

// The image file keeps what the device wrote; a new file starts erased.
TEST(FlashProgram, ImageFilePersistsProgrammedPages) {
    SimMcuConfig config;
    config.flash_path = hal_scratch_dir() + "/flash.bin";
    // A file left by an earlier run would be loaded with its old pages, and the checks for erased
    // flash would fail.
    std::remove(config.flash_path.c_str());
    const std::vector<uint8_t> data = pattern(300, 0x77);
    const DeviceRun run =
        hal_run(config, [&] { EXPECT_EQ(opal_hal_flash_program_page(2, data.data(), 300).error, OpalHalFlashOk); });
    ASSERT_FALSE(run.crashed) << run.log;
    std::ifstream in(config.flash_path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image covers 4 MB, 512 pages of 8192 bytes.
    ASSERT_EQ(image.size(), 4u * 1024 * 1024);
    EXPECT_EQ(std::memcmp(image.data() + 2 * kPage, data.data(), data.size()), 0);
    EXPECT_TRUE(all_erased(image.data(), 2 * kPage));
    // 300 bytes are two bursts and 44 more, which take three quad-words with 4 bytes of padding.
    // The padding reads as erased, so everything after the data can be checked in one go.
    EXPECT_TRUE(all_erased(image.data() + 2 * kPage + 300, image.size() - 2 * kPage - 300));
}

} // namespace
