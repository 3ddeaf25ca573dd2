// The emulated Cortex-M33's spin fast-forward: a pass that only spends
// cycles is skipped up to the next event, and the run is the one that
// executing every pass gives, to the instruction; a loop that reads a
// peripheral, or that changes a register, is executed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/m33/sim_m33_core.h"
#include "sim/m33/sim_m33_image.h"

namespace {

// The program (assembled once from the listing below; its literal pool
// follows the code). SysTick ticks every 1000 core cycles at priority
// 0x80, which BASEPRI 0x20 masks:
//   reset:   VTOR = 0x20000000; SysTick's priority byte = 0x80;
//            SysTick LOAD = 999, CTRL = enable | interrupt | core clock
//   spin:    until 5 ticks: push {r4, lr}; the word at 0x20000900 up by
//            one and back; BASEPRI = 0x20, isb; BASEPRI = 0, isb;
//            pop {r4, lr}   (a fixed point: every pass the same)
//   poll:    until 7 ticks: read SysTick VAL, drop it (equal registers
//            and memory every pass, but a peripheral read)
//   excl:    until 9 ticks: ldrex and strex of the word at 0x2000090C,
//            r3 = 0 (equal registers and memory, but the exclusive monitor)
//   count:   until 12 ticks: r5 up by one, stored at 0x20000904 (the
//            registers change)
//   tally:   for ever: the word at 0x20000908 up by one, r2 = 0 (equal
//            registers every pass, but the memory changes)
//   systick: count the tick at 0x20000800, keep the interrupted pc at
//            0x20000800 + 4 * tick; at the 16th, AIRCR = SYSRESETREQ
const uint32_t kProgram[] = {
    0x20001000,
    0x20000041,
    0x200000d7,
    0x200000d7,
    0x200000d7,
    0x200000d7,
    0x200000d7,
    0x00000000,
    0x00000000,
    0x00000000,
    0x00000000,
    0x200000d7,
    0x200000d7,
    0x00000000,
    0x200000d7,
    0x200000bb,
    0xf04f4825,
    0x60015100,
    0x21804824,
    0x48247001,
    0x31e7f240,
    0x21076041,
    0x4e226001,
    0x68314f22,
    0xda122905,
    0x683ab510,
    0x603a3201,
    0x603a3a01,
    0xf3822220,
    0xf3bf8811,
    0x22008f6f,
    0x8811f382,
    0x8f6ff3bf,
    0x4010e8bd,
    0x4b18e7e9,
    0x2200681a,
    0x29076831,
    0xe857dbfa,
    0xe8472f03,
    0x23002303,
    0x29096831,
    0x3501dbf7,
    0x6831607d,
    0xdbfa290c,
    0x320168ba,
    0x220060ba,
    0x480ae7fa,
    0x31016801,
    0x9a066001,
    0x0381eb00,
    0x2910601a,
    0x4808d102,
    0x60014908,
    0xe7fe4770,
    0xe000ed08,
    0xe000ed23,
    0xe000e010,
    0x20000800,
    0x20000900,
    0xe000e018,
    0xe000ed0c,
    0x05fa0004,
};
constexpr uint64_t kTickCycles = 1000;
constexpr int kTicks = 16, kSpinTicks = 5;

SimM33Image g_image;
void run_program() { sim_m33_run(g_image); }

struct ProgramRun {
    std::string observed; // what the program and the clock show
    uint64_t skipped = 0;
};

// Runs the program in a child process (a run ends the core for good).
ProgramRun run_in_child(bool fast_forward) {
    g_image = SimM33Image{};
    g_image.sram.assign(kSimM33SramEnd - kSimM33SramBase, 0);
    std::memcpy(g_image.sram.data(), kProgram, sizeof kProgram);
    g_image.initial_sp = kProgram[0];
    g_image.reset_handler = kProgram[1];
    g_image.image_end = kSimM33SramBase + sizeof kProgram;
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sim_m33_set_fast_forward(fast_forward);
        SimDeviceOptions options;
        options.entry = run_program;
        options.time_limit_ns = 1000000000ull;
        const SimDeviceResult result = sim_device_run(options);
        char text[512];
        int used =
            std::snprintf(text, sizeof text, "%s at %llu ns after %llu instructions;", sim_outcome_name(result.outcome),
                (unsigned long long)result.end_ns, (unsigned long long)sim_m33_instructions());
        for (int i = 0; i <= kTicks; i++)
            used += std::snprintf(text + used, sizeof text - size_t(used), " %u", sim_m33_read32(0x20000800u + 4u * i));
        std::snprintf(text + used, sizeof text - size_t(used), "; scratch %u count %u tally %u\n%llu",
            sim_m33_read32(0x20000900u), sim_m33_read32(0x20000904u), sim_m33_read32(0x20000908u),
            (unsigned long long)sim_m33_skipped_instructions());
        const std::string out = text;
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t line = out.find('\n');
    if (line == std::string::npos) return {"no result from the child: " + out, 0};
    return {out.substr(0, line), std::stoull(out.substr(line + 1))};
}

TEST(M33FastForward, SkipsOnlyTheFixedPointAndLandsOnTheSameInstruction) {
    const ProgramRun exact = run_in_child(false);
    const ProgramRun fast = run_in_child(true);
    // Every tick interrupted the same instruction (the pc each one kept),
    // at the same time, with the same instructions counted.
    EXPECT_EQ(fast.observed, exact.observed);
    EXPECT_EQ(fast.observed.rfind("reset at ", 0), 0u) << fast.observed;
    EXPECT_NE(fast.observed.find(" 16 "), std::string::npos) << fast.observed; // sixteen ticks
    EXPECT_EQ(exact.skipped, 0u);
    // The spin's passes are skipped up to each of its five ticks, but for
    // the few passes that find the fixed point and the part of a pass
    // before the tick; the other loops run (were one of them skipped too,
    // more than five ticks' cycles would be).
    EXPECT_GT(fast.skipped, kSpinTicks * kTickCycles * 3 / 4) << fast.observed;
    EXPECT_LT(fast.skipped, kSpinTicks * kTickCycles) << fast.observed;
    // Deterministic: the same again.
    const ProgramRun again = run_in_child(true);
    EXPECT_EQ(again.observed, fast.observed);
    EXPECT_EQ(again.skipped, fast.skipped);
}

} // namespace
