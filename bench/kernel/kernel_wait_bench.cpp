// Speed of the virtual device's kernel port, in real time:
//   wait    a task sleeps one virtual minute with nothing else scheduled
//           (the clock jumps, so this takes far less than a second);
//   switch  two tasks hand a notification back and forth (two context
//           switches per round).
// Usage: bench_kernel_wait [wait|switch]  (each run needs its own process;
// without an argument both run, each in a child process).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

constexpr uint32_t kRounds = 100000;
KernelTestTask g_a, g_b;
std::chrono::steady_clock::time_point g_start, g_end;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int bench_wait() {
    auto t0 = std::chrono::steady_clock::now();
    SimDeviceResult r = kernel_run(
        [] {
            kernel_test_task_start(&g_a, "Sleeper", 3, [](void*) {
                vTaskDelay(60000);
                vTaskSuspend(nullptr);
            });
            vTaskStartScheduler();
        },
        120ull * 1000 * kMs);
    double wall = seconds(std::chrono::steady_clock::now() - t0);
    double virt = (double)r.end_ns / 1e9;
    std::printf("kernel_wait: one-minute vTaskDelay: virtual %.3f s, wall %.6f s, ratio %.0fx (outcome %s)\n", virt,
        wall, virt / wall, sim_outcome_name(r.outcome));
    return r.outcome == SimOutcomeIdle ? 0 : 1;
}

int bench_switch() {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Ping", 3, [](void*) {
            g_start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kRounds; i++) {
                xTaskNotifyGive(g_b.handle);
                ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            }
            g_end = std::chrono::steady_clock::now();
            vTaskSuspend(g_b.handle);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Pong", 4, [](void*) {
            for (;;) {
                ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
                xTaskNotifyGive(g_a.handle);
            }
        });
        vTaskStartScheduler();
    });
    double wall = seconds(g_end - g_start);
    std::printf("kernel_switch: %u rounds (%u context switches) in %.3f s wall: %.2f us per switch (outcome %s)\n",
        kRounds, 2 * kRounds, wall, wall * 1e6 / (2.0 * kRounds), sim_outcome_name(r.outcome));
    return r.outcome == SimOutcomeIdle ? 0 : 1;
}

int run_child(int (*bench)()) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = bench();
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "wait") == 0) return bench_wait();
    if (argc > 1 && std::strcmp(argv[1], "switch") == 0) return bench_switch();
    return run_child(bench_wait) | run_child(bench_switch);
}
