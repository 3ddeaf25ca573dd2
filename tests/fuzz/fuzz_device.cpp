// A libFuzzer target that runs its parser on a booted virtual device.
#include "tests/fuzz/fuzz_device.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/opal/core/log.h"
#include "lib/opal/core/memmgr.h"
#include "sim/storage_host/storage_host.h"
#include "tests/storage/storage_service_fixture.h"

namespace fs = std::filesystem;

namespace {

// The hand-over between libFuzzer's thread and the firmware's "Test" thread.
struct Handover {
    std::mutex lock;
    std::condition_variable changed;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false; // an input waits for the firmware
    bool ready = false;   // the device has booted and set up
    bool ended = false;   // the run is over (a crash)
};

// Never destroyed: the firmware thread waits on it until the process ends.
Handover& g_handover = *new Handover;
fs::path g_card;

fs::path card_host_path(const char* card_path) {
    std::string path = card_path;
    if (path.rfind("/ext/", 0) != 0) {
        std::fprintf(stderr, "fuzz: card path %s is not on /ext\n", card_path);
        std::abort();
    }
    return g_card / "ext" / path.substr(5);
}

void log_to_stderr(const uint8_t* data, size_t size, void*) { std::fwrite(data, 1, size, stderr); }

void firmware_body(Storage* storage) {
    // The log of millions of inputs would fill the host's memory: it is off
    // unless BRAMBLE_FUZZ_LOG is set (to read what one input does).
    if (std::getenv("BRAMBLE_FUZZ_LOG") == nullptr) {
        opal_log_set_level(OpalLogLevelNone);
    } else {
        opal_log_set_level(OpalLogLevelDebug);
        opal_log_add_handler(OpalLogHandler{log_to_stderr, nullptr});
    }
    fuzz_device_setup(storage);
    {
        std::lock_guard<std::mutex> guard(g_handover.lock);
        g_handover.ready = true;
    }
    g_handover.changed.notify_all();
    for (;;) {
        std::unique_lock<std::mutex> guard(g_handover.lock);
        g_handover.changed.wait(guard, [] { return g_handover.pending; });
        const uint8_t* data = g_handover.data;
        const size_t size = g_handover.size;
        guard.unlock();

        // A block that outlives the input is a leak when the same input,
        // run again, loses heap again: a service that grows a buffer of its
        // own for a long input (and keeps it for the next) loses it once.
        size_t free_before = xPortGetFreeHeapSize();
        fuzz_device_one(storage, data, size);
        for (int run = 0; xPortGetFreeHeapSize() != free_before; run++) {
            if (run == 2) {
                std::fprintf(stderr,
                    "fuzz: firmware heap leak: %zu bytes free before the input, %zu after, every run\n", free_before,
                    xPortGetFreeHeapSize());
                std::abort();
            }
            free_before = xPortGetFreeHeapSize();
            fuzz_device_one(storage, data, size);
        }

        guard.lock();
        g_handover.pending = false;
        guard.unlock();
        g_handover.changed.notify_all();
    }
}

void device_thread() {
    DeviceRunOptions options;
    options.time_limit_ms = UINT64_MAX / 2000000ull;
    options.test_stack = 65536;
    DeviceRun run = storage_test::with_storage(firmware_body, options);
    // The firmware serves inputs for ever: any end of the run is a finding.
    const size_t tail = run.log.size() > 4000 ? run.log.size() - 4000 : 0;
    std::fprintf(stderr, "fuzz: the virtual device stopped (%s): %s\n--- end of its log ---\n%s\n", run.outcome.c_str(),
        run.crash_message.c_str(), run.log.substr(tail).c_str());
    std::abort();
}

} // namespace

void fuzz_card_write(const char* card_path, const uint8_t* data, size_t size) {
    const fs::path path = card_host_path(card_path);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
}

void fuzz_card_remove(const char* card_path) {
    std::error_code error;
    fs::remove(card_host_path(card_path), error);
}

std::string fuzz_card_ext_folder() { return (g_card / "ext").string(); }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    // The card lives beside the program: build/fuzz/work/<target>-<pid>/.
    const fs::path program = fs::absolute((*argv)[0]);
    g_card =
        program.parent_path().parent_path() / "work" / (program.filename().string() + "-" + std::to_string(getpid()));
    fs::remove_all(g_card);
    fs::create_directories(g_card / "bkp");
    fs::create_directories(g_card / "ext");
    storage_host_reset();
    storage_host_set_volume(0, (g_card / "bkp").string(), STORAGE_HOST_BKP_SIZE_DEFAULT);
    storage_host_set_volume(1, (g_card / "ext").string(), STORAGE_HOST_EXT_SIZE_DEFAULT);
    std::atexit([] {
        std::error_code error;
        fs::remove_all(g_card, error);
    });

    std::thread(device_thread).detach();
    std::unique_lock<std::mutex> guard(g_handover.lock);
    g_handover.changed.wait(guard, [] { return g_handover.ready; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> guard(g_handover.lock);
    g_handover.data = data;
    g_handover.size = size;
    g_handover.pending = true;
    guard.unlock();
    g_handover.changed.notify_all();
    guard.lock();
    g_handover.changed.wait(guard, [] { return !g_handover.pending; });
    return 0;
}
