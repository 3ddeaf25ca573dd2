// Device runs for bramble-pack: fork, boot, run the body, report through a pipe.
#include "pack_device.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "applications/services/storage/storage_i.h"
#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/opal.h"
#include "opal_hal/opal_hal.h"
#include "sim/device/sim_device.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/storage_host/storage_host.h"

namespace {

constexpr uint32_t kInitStack = 4096;
constexpr uint32_t kBodyStack = 16384;
// A check reads a few megabytes through the card; far more than it needs.
constexpr uint64_t kTimeLimitNs = 3600ull * 1000000000ull;

const std::function<void(Storage*, std::vector<std::string>*)>* g_body = nullptr;
PackDeviceRun* g_run = nullptr;
std::string g_log;

void capture_log(const uint8_t* data, size_t size, void*) { g_log.append(reinterpret_cast<const char*>(data), size); }

int32_t body_thread(void*) {
    // The image's hardware start-up, as the card's back ends need it (the
    // FAT back end runs over the SD/MMC driver and its interrupts).
    opal_hal_init();
    OpalThread* service = opal_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    opal_thread_set_appid(service, "storage");
    opal_thread_set_priority(service, OpalThreadPriorityNormal);
    opal_thread_start(service);
    Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    (*g_body)(storage, &g_run->results);
    opal_record_close(RECORD_STORAGE);
    g_run->finished = true;
    return 0;
}

int32_t init_thread(void*) {
    OpalThread* body = opal_thread_alloc_ex("Pack", kBodyStack, body_thread, nullptr);
    opal_thread_set_priority(body, OpalThreadPriorityNormal);
    opal_thread_start(body);
    opal_background();
}

void entry() {
    opal_log_add_handler(OpalLogHandler{capture_log, nullptr});
    opal_hal_init_early();
    opal_init();
    OpalThread* init = opal_thread_alloc_ex("Init", kInitStack, init_thread, nullptr);
    opal_thread_set_priority(init, OpalThreadPriorityInit);
    opal_thread_start(init);
    opal_run();
}

// Log lines look like "<tick> ESC[..m[E][Tag] ESC[0mmessage\r\n".
void split_log(const std::string& log, PackDeviceRun* run) {
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t level = line.find("m[");
        if (level == std::string::npos || level + 4 > line.size()) continue;
        const char letter = line[level + 2];
        if (letter != 'E' && letter != 'W') continue;
        const size_t tag_end = line.find(']', level + 5);
        const size_t message = line.find("\x1b[0m", level);
        if (tag_end == std::string::npos || message == std::string::npos) continue;
        const std::string text = line.substr(level + 4, tag_end - level - 3) + " " + line.substr(message + 4);
        (letter == 'E' ? run->errors : run->warnings).push_back(text);
    }
}

// The child's report: length-prefixed strings.
void put(std::string& out, const std::string& s) { out += std::to_string(s.size()) + ":" + s; }

bool get(const std::string& in, size_t* at, std::string* s) {
    const size_t colon = in.find(':', *at);
    if (colon == std::string::npos) return false;
    const size_t n = std::stoul(in.substr(*at, colon - *at));
    if (colon + 1 + n > in.size()) return false;
    *s = in.substr(colon + 1, n);
    *at = colon + 1 + n;
    return true;
}

std::string encode(const PackDeviceRun& run) {
    std::string out;
    put(out, run.finished ? "1" : "0");
    put(out, run.failure);
    for (const auto* list : {&run.errors, &run.warnings, &run.results}) {
        put(out, std::to_string(list->size()));
        for (const std::string& s : *list) put(out, s);
    }
    return out;
}

bool decode(const std::string& in, PackDeviceRun* run) {
    size_t at = 0;
    std::string s;
    if (!get(in, &at, &s)) return false;
    run->finished = s == "1";
    if (!get(in, &at, &run->failure)) return false;
    for (auto* list : {&run->errors, &run->warnings, &run->results}) {
        if (!get(in, &at, &s)) return false;
        const size_t n = std::stoul(s);
        for (size_t i = 0; i < n; i++) {
            if (!get(in, &at, &s)) return false;
            list->push_back(s);
        }
    }
    return true;
}

[[noreturn]] void child(const PackDeviceCard& card, int hw_target,
    const std::function<void(Storage*, std::vector<std::string>*)>& body, int fd) {
    PackDeviceRun run;
    g_run = &run;
    g_body = &body;
    storage_host_reset();
    bool card_ok = true;
    if (!card.image.empty()) {
        std::string why;
        card_ok = storage_host_set_card_image(card.image, &why);
        if (!card_ok) run.failure = why;
    } else {
        storage_host_set_volume(0, card.bkp_dir, STORAGE_HOST_BKP_SIZE_DEFAULT);
        storage_host_set_volume(1, card.ext_dir, STORAGE_HOST_EXT_SIZE_DEFAULT);
    }
    if (card_ok) {
        SimMcuConfig mcu;
        mcu.hw_target = hw_target;
        sim_mcu_init(mcu);
        SimDeviceOptions options;
        options.entry = entry;
        options.time_limit_ns = kTimeLimitNs;
        const SimDeviceResult result = sim_device_run(options);
        split_log(g_log, &run);
        if (!run.finished) {
            run.failure = std::string("the virtual device ended the run (") + sim_outcome_name(result.outcome) +
                          (result.message.empty() ? "" : ": " + result.message) + ")";
        }
    }
    const std::string report = encode(run);
    size_t done = 0;
    while (done < report.size()) {
        const ssize_t n = write(fd, report.data() + done, report.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    fflush(nullptr);
    // Firmware threads stay parked: leave without running destructors.
    _exit(0);
}

} // namespace

PackDeviceRun pack_device_run(const PackDeviceCard& card, int hw_target,
    const std::function<void(Storage* storage, std::vector<std::string>* results)>& body) {
    PackDeviceRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.failure = std::string("cannot start the virtual device: ") + strerror(errno);
        return run;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        run.failure = std::string("cannot start the virtual device: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        child(card, hw_target, body, fds[1]);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!decode(report, &run)) {
        run = PackDeviceRun{};
        run.failure = "the virtual device stopped without a report";
    }
    return run;
}

PackDeviceVerdict pack_device_check(const PackDeviceCard& card, int hw_target) {
    const PackDeviceRun run = pack_device_run(card, hw_target, [](Storage*, std::vector<std::string>* results) {
        UpdateExecutorTask* task = update_executor_task_alloc();
        bool ok = update_executor_task_parse_manifest(task);
        const uint8_t groups = update_executor_task_get_state(task)->groups;
        if (ok && (groups & UpdateExecutorTaskStageGroupFirmware) != 0) {
            uint8_t n_targets = 0;
            ok = update_task_check_dfu(task, &n_targets);
        }
        // The resource stage whole: the archive's check, then the cleanup
        // and the unpack onto the scratch card.
        if (ok && (groups & UpdateExecutorTaskStageGroupResources) != 0) ok = update_task_run_resources(task);
        std::string status;
        if (!ok) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
            status = opal_string_get_cstr(update_executor_task_get_state(task)->status);
            for (char& c : status) {
                if (c == '\n') c = ' ';
            }
        }
        results->push_back(ok ? "accepted" : "refused");
        results->push_back(status);
        const UpdateManifest* manifest = update_config_get_manifest(task->config);
        const std::pair<UpdateExecutorTaskStageGroup, UpdateManifestPath> selected[] = {
            {UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources},
            {UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio},
            {UpdateExecutorTaskStageGroup917, UpdateManifestPath917},
        };
        for (const auto& [group, path] : selected) {
            const bool on = ok && (groups & group) != 0;
            results->push_back(on ? opal_string_get_cstr(updater_manifest_get_path(manifest, path)) : "");
        }
        update_executor_task_free(task);
    });
    PackDeviceVerdict verdict;
    verdict.errors = run.errors;
    verdict.warnings = run.warnings;
    if (!run.finished || run.results.size() != 5) {
        verdict.status = run.failure.empty() ? "the virtual device stopped early" : run.failure;
        return verdict;
    }
    verdict.accepted = run.results[0] == "accepted";
    verdict.status = run.results[1];
    verdict.resources_path = run.results[2];
    verdict.radio_path = run.results[3];
    verdict.m4_path = run.results[4];
    return verdict;
}
