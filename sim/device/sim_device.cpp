// The virtual device's run: boot, wait for the end, report the outcome.
//
// The test thread only starts the run and sleeps; every firmware context
// runs on the kernel port's firmware thread. A halt records the outcome,
// wakes the test thread and parks the firmware thread for good.
#include "sim/device/sim_device.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/kernel_port/port_host.h"

namespace {

struct BootHook {
    SimDeviceBootHook hook;
    void* context;
};

struct Run {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
    pthread_cond_t never = PTHREAD_COND_INITIALIZER;
    bool booted = false;
    bool running = false;
    SimDeviceResult result;
    std::vector<BootHook> hooks;
};

Run& run() {
    static Run* r = new Run(); // parked threads outlive static destruction
    return *r;
}

void halt_handler(SimOutcome outcome, const char* message) { sim_device_halt(outcome, message); }

} // namespace

SimDeviceResult sim_device_run(const SimDeviceOptions& options) {
    Run& r = run();
    if (!options.entry) {
        std::fprintf(stderr, "sim_device_run: no entry given\n");
        std::abort();
    }
    if (r.booted) {
        std::fprintf(stderr, "sim_device_run: one run per process (firmware globals cannot be reset)\n");
        std::abort();
    }
    r.booted = true;
    sim_cpu_reset();
    sim_cpu_set_time_limit_ns(options.time_limit_ns);
    sim_cpu_set_halt_handler(halt_handler);
    for (const BootHook& h : r.hooks) h.hook(h.context);

    pthread_mutex_lock(&r.lock);
    r.running = true;
    pthread_mutex_unlock(&r.lock);
    sim_kernel_port_boot(options.entry);

    pthread_mutex_lock(&r.lock);
    while (r.running) pthread_cond_wait(&r.ended, &r.lock);
    SimDeviceResult result = r.result;
    pthread_mutex_unlock(&r.lock);
    return result;
}

void sim_device_halt(SimOutcome outcome, const char* message) {
    Run& r = run();
    if (!sim_kernel_port_is_firmware_context()) {
        // Only firmware can end a run; parking any other thread would hang
        // the test that waits for the run.
        std::fprintf(
            stderr, "sim: halt (%s) outside firmware: %s\n", sim_outcome_name(outcome), message ? message : "");
        std::abort();
    }
    pthread_mutex_lock(&r.lock);
    if (!r.running) {
        pthread_mutex_unlock(&r.lock);
        std::fprintf(stderr, "sim: halted (%s) outside a run: %s\n", sim_outcome_name(outcome), message ? message : "");
        std::abort();
    }
    r.result.outcome = outcome;
    r.result.message = message ? message : "";
    r.result.end_ns = sim_clock_now_ns();
    r.running = false;
    pthread_cond_signal(&r.ended);
    for (;;) pthread_cond_wait(&r.never, &r.lock);
}

void sim_device_add_boot_hook(SimDeviceBootHook hook, void* context) { run().hooks.push_back(BootHook{hook, context}); }

bool sim_device_is_running() {
    Run& r = run();
    pthread_mutex_lock(&r.lock);
    bool running = r.running;
    pthread_mutex_unlock(&r.lock);
    return running;
}
