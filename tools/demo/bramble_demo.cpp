// bramble-demo: boots the updater image on the virtual device and prints its
// log. Exits 0 when start-up completed ("Startup complete" in the log).
//
// Until serial control exists the log has no port, so the demo captures the
// log through a handler of its own.

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/opal/core/log.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/port/firmware_entry.h"

namespace {

constexpr uint64_t kTimeLimitNs = 600ull * 1000000000ull; // ten virtual minutes

std::string g_log;

void print_log_bytes(const uint8_t* data, size_t size, void*) {
    g_log.append(reinterpret_cast<const char*>(data), size);
    fwrite(data, 1, size, stdout);
}

void demo_entry() {
    opal_log_add_handler(OpalLogHandler{print_log_bytes, nullptr});
    bramble_firmware_main();
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("usage: bramble-demo [--root DIR]\n"
                   "Boots the updater image on the virtual device and prints its log.\n");
            return 0;
        }
    }
    SimDeviceOptions options;
    options.entry = demo_entry;
    options.time_limit_ns = kTimeLimitNs;
    const SimDeviceResult result = sim_device_run(options);
    fflush(stdout);
    const bool started = g_log.find("Startup complete\r\n") != std::string::npos;
    fprintf(stderr, "bramble-demo: run ended: %s%s%s; start-up %s\n", sim_outcome_name(result.outcome),
            result.message.empty() ? "" : ": ", result.message.c_str(), started ? "completed" : "did not complete");
    return started ? 0 : 1;
}
