// Running firmware on a fresh virtual device from a test.

#include "tests/core/device_fixture.h"

#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/opal.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"

namespace {

// Boots a simulated device for a test and turns the way it ended into a DeviceRun. The device
// takes plain function pointers, so run_firmware and run_in_interrupt park their callables in
// globals that fixed functions then call. Control passes from device_boot to the entry, then to
// Init and on to Test. Because of the shared globals, one run must end before the next begins.
constexpr uint32_t kInitStack = 4096;

std::function<void()> g_body;
DeviceRunOptions g_options;
DeviceRun* g_run = nullptr;
std::function<void()> g_interrupt_body;

// g_run points at a local of device_boot, so this may run only while the device does.
void capture_log_bytes(const uint8_t* data, size_t size, void*) {
    g_run->log.append(reinterpret_cast<const char*>(data), size);
    g_run->chunks.emplace_back(reinterpret_cast<const char*>(data), size);
}

int32_t test_thread(void*) {
    g_body();
    return 0;
}

// The fixture's Init: starts the test body above itself, then reclaims.
int32_t fixture_init(void*) {
    OpalThread* test = opal_thread_alloc_ex("Test", g_options.test_stack, test_thread, nullptr);
    opal_thread_set_priority(test, static_cast<OpalThreadPriority>(g_options.test_priority));
    opal_thread_start(test);
    opal_background();
}

void fixture_entry() {
    // Comes first so that output of before_runtime, even a crash report, is captured.
    device_capture_log();
    if (g_options.before_runtime) g_options.before_runtime();
    opal_init();
    OpalThread* init = opal_thread_alloc_ex("Init", kInitStack, fixture_init, nullptr);
    opal_thread_set_priority(init, OpalThreadPriorityInit);
    opal_thread_start(init);
    opal_run();
}

} // namespace

DeviceRun device_boot(void (*entry)(), uint64_t time_limit_ms) {
    DeviceRun run;
    g_run = &run;
    SimDeviceOptions options;
    options.entry = entry;
    // 600000 ms become 600000000000 ns, more than 32 bits hold, hence the 64-bit factor.
    options.time_limit_ns = time_limit_ms * 1000000ull;
    const SimDeviceResult result = sim_device_run(options);
    run.crashed = result.outcome == SimOutcomeCrashed;
    run.outcome = sim_outcome_name(result.outcome);
    run.crash_message = result.message;
    run.end_ns = result.end_ns;
    g_run = nullptr;
    return run;
}

void device_capture_log() { opal_log_add_handler(OpalLogHandler{capture_log_bytes, nullptr}); }

namespace {

void interrupt_trampoline() { g_interrupt_body(); }

} // namespace

DeviceRun run_firmware(std::function<void()> body, DeviceRunOptions options) {
    g_body = std::move(body);
    g_options = std::move(options);
    return device_boot(fixture_entry, g_options.time_limit_ms);
}

void run_in_interrupt(const std::function<void()>& fn) {
    g_interrupt_body = fn;
    sim_irq_set_handler(kTestIrq, interrupt_trampoline);
    // The least urgent level: kernel calls are allowed from it.
    sim_irq_set_priority(kTestIrq, 0xF0);
    sim_irq_enable(kTestIrq);
    sim_irq_set_pending(kTestIrq);
    // Gives the pending interrupt its point to run, before the handler is taken away below.
    sim_cpu_checkpoint();
    sim_irq_set_handler(kTestIrq, nullptr);
}

uint64_t device_now_ns() { return sim_clock_now_ns(); }
