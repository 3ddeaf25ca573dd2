// Fault reports: the decoded lines for each fault kind, from the fault
// status registers as the model holds them, then the crash.

#include <gtest/gtest.h>

#include <string>

#include "opal_hal/regs/core_cm33.h"
#include "tests/hal/hal_fixture.h"

// Calls the firmware's fault handlers directly in a simulated device and compares the text they
// print with the exact expected bytes. Each case plants values in the fault status and address
// registers, enters one handler in interrupt context and expects a crash with that handler's
// message. The report is then cut out of the log as the text that ends where the crash banner
// begins. Hard fault and FPU cases expect no decoded report at all.
extern "C" void HardFault_Handler(void);
extern "C" void MemManage_Handler(void);
extern "C" void BusFault_Handler(void);
extern "C" void UsageFault_Handler(void);
extern "C" void FPU_IRQHandler(void);

namespace {

enum class Fault {
    Hard,
    Mem,
    Bus,
    Usage,
    Fpu
};

struct FaultCase {
    const char* name;
    Fault fault;
    // The low byte holds the memory faults, the next byte the bus faults and the upper half the
    // usage faults. Bit 0x80 marks MMFAR as valid and 0x8000 does so for BFAR: 0x82 is a data
    // access violation with an address, while 0x3B sets the five memory fault bits without one, so
    // 0x1234 must not be printed.
    uint32_t cfsr;
    uint32_t mmfar;
    uint32_t bfar;
    const char* report; // the raw lines between the fault and the crash report
    const char* crash;
};

class FaultReport : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultReport, PrintsTheDecodedBitsThenCrashes) {
    const FaultCase c = GetParam();
    const DeviceRun run = hal_run([&] {
        // No real fault takes place, so the registers must hold their values before the handler is
        // entered.
        SCB->CFSR = c.cfsr;
        SCB->MMFAR = c.mmfar;
        SCB->BFAR = c.bfar;
        run_in_interrupt([&] {
            switch (c.fault) {
            case Fault::Hard: HardFault_Handler(); break;
            case Fault::Mem: MemManage_Handler(); break;
            case Fault::Bus: BusFault_Handler(); break;
            case Fault::Usage: UsageFault_Handler(); break;
            case Fault::Fpu: FPU_IRQHandler(); break;
            }
        });
    });
    ASSERT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, c.crash);
    // The crash banner's first bytes, colour code included; what precedes them is the handler's
    // own output and earlier log text.
    const std::string crash_start = "\r\n\x1b[0;31m[CRASH]";
    const size_t crash_at = run.log.find(crash_start);
    ASSERT_NE(crash_at, std::string::npos) << run.log;
    const std::string before = run.log.substr(0, crash_at);
    const std::string report = c.report;
    // Guards the subtraction below, which would wrap round on a shorter log and make substr throw.
    ASSERT_GE(before.size(), report.size()) << before;
    // Only the tail is compared, because the device may have logged other lines before the fault.
    EXPECT_EQ(before.substr(before.size() - report.size()), report);
    // An empty report matches the end of any text, so these cases need a check of their own that
    // nothing was decoded.
    if (report.empty()) {
        EXPECT_EQ(before.find("fault"), std::string::npos) << before;
    }
}

// These lines are common to the memory and bus reports; adjacent string literals join into one
// expected text.
#define LAZY " - lazy stacking for exception entry\r\n"
#define STACKING " - stacking for exception entry\r\n"
#define UNSTACKING " - unstacking for exception return\r\n"

// The reports list the bits from the highest to the lowest. 0x031F0000 holds the seven usage bits,
// from division by zero at 0x02000000 down to undefined instruction at 0x00010000. HardFault is
// given a status register full of ones to show that it still prints none of them.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultReport,
    testing::Values(FaultCase{"HardFaultCrashesAtOnce", Fault::Hard, 0xFFFFFFFF, 0, 0, "", "HardFault"},
        FaultCase{"MemNullPointer", Fault::Mem, 0x82, 0x10, 0,
            "\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x00000010\r\n"
            " -- NULL pointer dereference\x1b[0m\r\n",
            "MemManage"},
        FaultCase{"MemStackGuard", Fault::Mem, 0x90, 0x20001fe0, 0,
            "\r\n\x1b[0;31mMem fault:\r\n" STACKING " -- at 0x20001fe0\r\n"
            " -- MPU fault, possibly stack overflow\x1b[0m\r\n",
            "MemManage"},
        FaultCase{"MemEveryBitInOrderWithoutAddress", Fault::Mem, 0x3B, 0x1234, 0,
            "\r\n\x1b[0;31mMem fault:\r\n" LAZY STACKING UNSTACKING
            " - data access violation\r\n - instruction access violation\r\n\x1b[0m\r\n",
            "MemManage"},
        FaultCase{"BusPreciseAtZero", Fault::Bus, 0x8200, 0, 0,
            "\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x00000000\r\n"
            " -- NULL pointer dereference\x1b[0m\r\n",
            "BusFault"},
        FaultCase{"BusPreciseElsewhere", Fault::Bus, 0x8200, 0, 0x40012000,
            "\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x40012000\r\n\x1b[0m\r\n", "BusFault"},
        FaultCase{"BusEveryBitInOrderWithoutAddress", Fault::Bus, 0x3F00, 0, 0,
            "\r\n\x1b[0;31mBus fault:\r\n" LAZY STACKING UNSTACKING
            " - imprecise data access\r\n - precise data access\r\n - instruction\r\n\x1b[0m\r\n",
            "BusFault"},
        FaultCase{"UsageEveryBitInOrder", Fault::Usage, 0x031F0000, 0, 0,
            "\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n - stack overflow\r\n"
            " - no coprocessor\r\n - invalid PC\r\n - invalid state\r\n - undefined instruction\r\n\x1b[0m",
            "UsageFault"},
        FaultCase{"UsageDivisionByZero", Fault::Usage, 0x02000000, 0, 0,
            "\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n\x1b[0m", "UsageFault"},
        FaultCase{"FpuInterrupt", Fault::Fpu, 0, 0, 0, "", "FpuFault"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
