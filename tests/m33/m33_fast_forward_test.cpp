// The emulated Cortex-M33's spin fast-forward: a pass that only spends
// cycles is skipped up to the next event, and the run is the one that
// executing every pass gives, to the instruction; a loop that reads a
// peripheral, or that changes a register, is executed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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
//            r3 = 0, a branch to the loop's second block (equal registers
//            and memory, but the exclusive monitor)
//   count:   until 12 ticks: r5 up by one, stored at 0x20000904 (the
//            registers change)
//   tally:   for ever: the word at 0x20000908 up by one, r2 = 0 (equal
//            registers every pass, but the memory changes)
//   systick: count the tick at 0x20000800, keep the interrupted pc at
//            0x20000800 + 4 * tick; at the 16th, AIRCR = SYSRESETREQ
const uint32_t kProgram[] = {
    0x20001000,
    0x20000041,
    0x200000d9,
    0x200000d9,
    0x200000d9,
    0x200000d9,
    0x200000d9,
    0x00000000,
    0x00000000,
    0x00000000,
    0x00000000,
    0x200000d9,
    0x200000d9,
    0x00000000,
    0x200000d9,
    0x200000bd,
    0xf04f4826,
    0x60015100,
    0x21804825,
    0x48257001,
    0x31e7f240,
    0x21076041,
    0x4e236001,
    0x68314f23,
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
    0x4b19e7e9,
    0x2200681a,
    0x29076831,
    0xe857dbfa,
    0xe8472f03,
    0x23002303,
    0x6831e7ff,
    0xdbf62909,
    0x607d3501,
    0x290c6831,
    0x68badbfa,
    0x60ba3201,
    0xe7fa2200,
    0x6801480a,
    0x60013101,
    0xeb009a06,
    0x601a0381,
    0xd1022910,
    0x49094808,
    0x47706001,
    0x0000e7fe,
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

// Counts each instruction of a loop once, though SysTick interrupts it
// every 100 cycles (the program, assembled like the one above):
//   reset:   VTOR = 0x20000000; SysTick LOAD = 99, CTRL = 7; r1 = 0;
//            r2 = 3000                                  (10 instructions)
//   loop:    adds r1, #1; subs r2, #1; bne loop         (3 a pass)
//            AIRCR = SYSRESETREQ; b .   (a block of 4, counted whole as
//                                        it is entered; its store ends the run)
//   systick: the word at 0x20000800 up by one; bx lr    (5 a tick)
const uint32_t kCountingProgram[] = {
    0x20001000,
    0x20000041,
    0x20000071,
    0x20000071,
    0x20000071,
    0x20000071,
    0x20000071,
    0x00000000,
    0x00000000,
    0x00000000,
    0x00000000,
    0x20000071,
    0x20000071,
    0x00000000,
    0x20000071,
    0x20000067,
    0xf04f480c,
    0x60015100,
    0x2163480b,
    0x21076041,
    0x21006001,
    0x32b8f640,
    0x3a013101,
    0x4807d1fc,
    0x60014907,
    0x4807e7fe,
    0x33016803,
    0x47706003,
    0x0000e7fe,
    0xe000ed08,
    0xe000e010,
    0xe000ed0c,
    0x05fa0004,
    0x20000800,
};

SimM33Image g_image;
void run_program() { sim_m33_run(g_image); }

struct ProgramRun {
    std::string observed; // what the program and the clock show
    uint64_t instructions = 0, skipped = 0;
    std::vector<uint32_t> words; // those asked for, as the run left them
};

// Runs a program in a child process (a run ends the core for good) and
// reads the SRAM words at `addresses` after it.
ProgramRun run_in_child(const uint32_t* program, size_t count, bool fast_forward, std::vector<uint32_t> addresses) {
    g_image = SimM33Image{};
    g_image.sram.assign(kSimM33SramEnd - kSimM33SramBase, 0);
    std::memcpy(g_image.sram.data(), program, count * sizeof program[0]);
    g_image.initial_sp = program[0];
    g_image.reset_handler = program[1];
    g_image.image_end = kSimM33SramBase + uint32_t(count * sizeof program[0]);
    int fds[2];
    ProgramRun run;
    if (pipe(fds) != 0) {
        run.observed = "pipe failed";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sim_m33_set_fast_forward(fast_forward);
        SimDeviceOptions options;
        options.entry = run_program;
        options.time_limit_ns = 1000000000ull;
        const SimDeviceResult result = sim_device_run(options);
        std::string out = std::string(sim_outcome_name(result.outcome)) + "\n" + std::to_string(result.end_ns) + "\n" +
                          std::to_string(sim_m33_instructions()) + "\n" +
                          std::to_string(sim_m33_skipped_instructions()) + "\n";
        for (uint32_t address : addresses) out += std::to_string(sim_m33_read32(address)) + "\n";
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
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    if (lines.size() != 4 + addresses.size()) {
        run.observed = "no result from the child: " + out;
        return run;
    }
    run.observed = lines[0] + " at " + lines[1] + " ns after " + lines[2] + " instructions;";
    run.instructions = std::stoull(lines[2]);
    run.skipped = std::stoull(lines[3]);
    for (size_t i = 0; i < addresses.size(); i++) {
        run.words.push_back(uint32_t(std::stoul(lines[4 + i])));
        run.observed += " " + lines[4 + i];
    }
    return run;
}

// The first program: its tick count, the pc each tick kept, the scratch,
// count and tally words.
ProgramRun run_spin_program(bool fast_forward) {
    std::vector<uint32_t> addresses;
    for (int i = 0; i <= kTicks; i++) addresses.push_back(0x20000800u + 4u * uint32_t(i));
    for (uint32_t a : {0x20000900u, 0x20000904u, 0x20000908u}) addresses.push_back(a);
    return run_in_child(kProgram, sizeof kProgram / sizeof kProgram[0], fast_forward, addresses);
}

TEST(M33FastForward, SkipsOnlyTheFixedPointAndLandsOnTheSameInstruction) {
    const ProgramRun exact = run_spin_program(false);
    const ProgramRun fast = run_spin_program(true);
    // Every tick interrupted the same instruction (the pc each one kept),
    // at the same time, with the same instructions counted.
    EXPECT_EQ(fast.observed, exact.observed);
    EXPECT_EQ(fast.observed.rfind("reset at ", 0), 0u) << fast.observed;
    ASSERT_FALSE(fast.words.empty()) << fast.observed;
    EXPECT_EQ(fast.words[0], uint32_t(kTicks)) << fast.observed;
    EXPECT_EQ(exact.skipped, 0u);
    // The spin's passes are skipped up to each of its five ticks, but for
    // the few passes that find the fixed point and the part of a pass
    // before the tick; the other loops run (were one of them skipped too,
    // more than five ticks' cycles would be).
    EXPECT_GT(fast.skipped, kSpinTicks * kTickCycles * 3 / 4) << fast.observed;
    EXPECT_LT(fast.skipped, kSpinTicks * kTickCycles) << fast.observed;
    // Deterministic: the same again.
    const ProgramRun again = run_spin_program(true);
    EXPECT_EQ(again.observed, fast.observed);
    EXPECT_EQ(again.skipped, fast.skipped);
}

// A block the core stops at for an interrupt runs after the handler and is
// counted then, once: the count is the program's instructions exactly.
TEST(M33Clock, CountsEachInstructionOnceThoughInterruptsStopTheCore) {
    const ProgramRun run =
        run_in_child(kCountingProgram, sizeof kCountingProgram / sizeof kCountingProgram[0], true, {0x20000800u});
    ASSERT_EQ(run.words.size(), 1u) << run.observed;
    const uint64_t ticks = run.words[0];
    EXPECT_EQ(run.observed.rfind("reset at ", 0), 0u) << run.observed;
    EXPECT_GT(ticks, 50u) << run.observed; // some 9000 cycles, a tick every 100
    EXPECT_EQ(run.instructions, 10 + 3 * 3000 + 4 + 5 * ticks) << run.observed;
}

} // namespace
