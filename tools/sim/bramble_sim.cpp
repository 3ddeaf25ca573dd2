// bramble-sim: the updater image on the virtual device, as a program.
//
// Boots the image's own main with its service table and runs it until the
// device resets, crashes, halts on the failure screen or the virtual time
// limit passes; then writes what the device left behind into the output
// folder. See sim_program_usage() for the inputs and the exit status.
//
// The log is taken from the logger's output as it goes to the log port, from
// the moment start-up has set that port up. The update is followed through
// the executor's observer: every report (stage, status text, overall
// percentage) passes through here on its way to the scenes. The panels' pictures go to <out>/screens as the
// panel models take them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "applications/system/updater/update_executor/update_executor.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/memmgr.h"
#include "opal_hal/opal_hal_version.h"
#include "run_log.h"
#include "run_report.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_cut.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_fault.h"
#include "sim/models/back_panel/back_panel_device.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/buses/sim_usart.h"
#include "sim/models/front_panel/front_panel_device.h"
#include "sim/models/mcu/sim_flash.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/mcu/sim_rtc.h"
#include "sim/models/sdcard/sim_sdcard.h"
#include "sim/models/siwx917/siwx917_usart_host.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "sim/port/firmware_entry.h"
#include "sim/storage_host/storage_host.h"
#include "sim_display_settings.h"
#include "sim/m33/sim_m33_core.h"
#include "sim_card_folder_image.h"
#include "sim_program_options.h"
#include "sim_siwx917_port.h"
#include "tool_version.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitReset = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCrashed = 3;
constexpr int kExitTimeLimit = 4;
constexpr int kExitCut = 5;
constexpr int kExitPowerCycle = 6;
constexpr int kExitDfu = 7;
// Interrupted by a signal: the shell's convention, 128 and the signal.
constexpr int kExitSignalBase = 128;

constexpr uint64_t kNsPerMs = 1000000;
// After the worker's error report the GUI draws the failure scene. The run
// ends once every panel has received a whole new frame and taken a new
// picture since the report and then kept it unchanged for the settle time:
// the failure screen stands. A screen that never settles ends the run after the
// wait limit, as a failure without its screen.
constexpr uint64_t kScreenCheckNs = 50 * kNsPerMs;
constexpr uint64_t kScreenSettleNs = 500 * kNsPerMs;
constexpr uint64_t kScreenWaitLimitNs = 10000 * kNsPerMs;
// The progress bar's own width, within the terminal's.
constexpr int kProgressBarMaxWidth = 30;
constexpr int kProgressBarMinWidth = 10;
constexpr int kTerminalWidthDefault = 80;
// How long a terminal on the log's pseudo-terminal gets to read the last
// lines (it returns as soon as they are read; a loaded machine may keep the
// terminal program from running for seconds).
constexpr int kLogDrainMs = 10000;
// How often (virtual time) the run looks whether it was told to stop.
constexpr uint64_t kInterruptPollNs = 20 * kNsPerMs;

// Parts of the device this program does not model yet; each is named on
// every run and in result.json, so that no run passes for more than it is.
constexpr std::array<const char*, 0> kNotModelled{};

// What a panel has shown so far, as the failure-screen watch reads it.
struct PanelShown {
    size_t pictures; // pictures written
    uint64_t frames; // whole frames received
};

struct Panel {
    const char* name;
    PanelShown (*shown)();
};

const Panel kPanels[] = {
    {"back",
        [] {
            return PanelShown{
                sim::back_panel_device_pictures().written.size(), sim::back_panel_device_model().frame_writes};
        }},
    {"front",
        [] {
            // The panel's picture follows its scan, looked at when a transfer ends.
            sim::front_panel_device_refresh();
            return PanelShown{
                sim::front_panel_device_pictures().written.size(), sim::front_panel_device_model().frames};
        }},
};
constexpr size_t kPanelCount = std::size(kPanels);

struct TimelineEntry {
    uint64_t virtual_ms;
    int stage;
    std::string status;
};

struct RunState {
    fs::path card_folder;       // the card as host folders; empty for a card image
    fs::path card_folder_image; // the card folder's image on the emulated core
    SimProgramOptions options;
    std::string log;
    int stage = -1;                      // last stage the executor showed, -1 none
    bool failed = false;                 // the executor showed the error stage
    bool has_report = false;             // the executor has shown a report
    bool has_scenes = false;             // the executor has a display side
    bool failure_screen = false;         // the run ended on the settled failure screen
    std::string status;                  // the executor's last status text
    int overall_progress = 0;            // the executor's last overall percentage
    std::vector<TimelineEntry> timeline; // every change of stage
    int device_hw_target = -1;           // as the firmware last read it
    bool progress_bar = false;
    int bar_percent = 0; // the bar's figure: the highest overall percentage so far
    int pty_fd = -1;
    std::chrono::steady_clock::time_point wall_start;
};

// The failure-screen watch, from the error report on.
struct ScreenWatch {
    uint64_t error_ns = 0;
    PanelShown at_error[kPanelCount]{};
    size_t last_pictures[kPanelCount]{};
    uint64_t unchanged_since_ns[kPanelCount]{};
};

RunState g_run;
ScreenWatch g_watch;

// SIGINT or SIGTERM: the run ends at the next look, and everything is
// written as after any other end. A second signal ends the program at once.
std::atomic<int> g_stop_signal{0};

void on_stop_signal(int signal_number) {
    if (g_stop_signal.exchange(signal_number) != 0) {
        _exit(kExitSignalBase + signal_number);
    }
}

void watch_stop_signal(void*) {
    if (g_stop_signal.load() != 0) {
        sim_cpu_halt(SimOutcomeInterrupted, g_stop_signal.load() == SIGINT ? "SIGINT" : "SIGTERM");
    }
    // A device with nothing else to do ends as idle; the look must not keep
    // it going.
    if (sim_event_next_ns() != UINT64_MAX || sim_systick_is_running()) {
        sim_event_schedule_in(kInterruptPollNs, watch_stop_signal, nullptr);
    }
}

void stop_signal_boot_hook(void*) { sim_event_schedule_in(kInterruptPollNs, watch_stop_signal, nullptr); }

// --card-removed-at: the card leaves its slot.
bool g_card_removed = false;
void remove_card(void*) {
    g_card_removed = true;
    if (!storage_host_card_image().empty()) {
        sim_sdcard_remove();
    } else {
        storage_host_set_card_present(false);
    }
}

void card_removal_boot_hook(void*) {
    if (g_run.options.card_removed_at_us != UINT64_MAX) {
        sim_event_schedule_at(g_run.options.card_removed_at_us * 1000, remove_card, nullptr);
    }
}

int terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kTerminalWidthDefault;
}

// One line that fits the terminal (a wrapped line would scroll at every
// redraw): "[###...] NN% status", the status cut to what is left. The
// figure never goes back: the overall percentage restarts from 0 once the
// manifest has chosen the stages, and a bar that shrinks reads as lost work.
void draw_progress_bar(int percent) {
    if (!g_run.progress_bar || g_run.stage < 0) {
        return;
    }
    g_run.bar_percent = std::max(g_run.bar_percent, std::min(percent, 100));
    const int columns = terminal_width() - 1; // the last column would wrap on some terminals
    const int bar = std::clamp(columns - 8 - 12, kProgressBarMinWidth, kProgressBarMaxWidth);
    const int filled = g_run.bar_percent * bar / 100;
    std::string line(1, '[');
    line.append(size_t(filled), '#').append(size_t(bar - filled), '.').append("] ");
    char figure[8];
    snprintf(figure, sizeof figure, "%3d%% ", g_run.bar_percent);
    line += figure;
    line += g_run.status.substr(0, g_run.status.find('\n'));
    if (int(line.size()) > columns) line.resize(size_t(std::max(columns, 0)));
    // \r, the line, then clear what a longer earlier line left.
    fprintf(stderr, "\r%s\x1b[K", line.c_str());
    fflush(stderr);
}

// Real-time pace for a person watching the pseudo-terminal: the log waits
// until the wall clock has caught up with virtual time.
void pace_to_real_time() {
    const auto virtual_elapsed = std::chrono::nanoseconds(sim_clock_now_ns());
    const auto wall_elapsed = std::chrono::steady_clock::now() - g_run.wall_start;
    if (virtual_elapsed > wall_elapsed) {
        std::this_thread::sleep_for(virtual_elapsed - wall_elapsed);
    }
}

void keep_log(const uint8_t* data, size_t size);

void capture_log(const uint8_t* data, size_t size, void*) {
    // Read at every line: until the identity has been read at start-up the
    // answer is the build's target.
    g_run.device_hw_target = opal_hal_version_get_hw_target();
    // Until start-up has set up the log port, the device's lines go nowhere.
    if (sim_usart_baud(SimUsart6) == 0) {
        return;
    }
    keep_log(data, size);
}

// The emulated image's log: what USART6 sends.
void capture_log_port(uint8_t byte, void*) { keep_log(&byte, 1); }

void keep_log(const uint8_t* data, size_t size) {
    g_run.log.append(reinterpret_cast<const char*>(data), size);
    if (g_run.pty_fd >= 0) {
        pace_to_real_time();
        if (write(g_run.pty_fd, data, size) < 0 && errno != EAGAIN) {
            g_run.pty_fd = -1;
        }
    }
}

// A panel shows the failure screen once it has taken a new picture and a
// whole frame since the error report and has kept its picture for the settle
// time.
bool panel_settled(size_t i, uint64_t now_ns) {
    const PanelShown now = kPanels[i].shown();
    if (now.pictures != g_watch.last_pictures[i]) {
        g_watch.last_pictures[i] = now.pictures;
        g_watch.unchanged_since_ns[i] = now_ns;
    }
    return now.pictures > g_watch.at_error[i].pictures && now.frames > g_watch.at_error[i].frames &&
           now_ns - g_watch.unchanged_since_ns[i] >= kScreenSettleNs;
}

// Runs as a device event: firmware is stopped meanwhile, so the panels'
// state is the one the firmware has left.
void watch_failure_screen(void*) {
    const uint64_t now = sim_clock_now_ns();
    bool settled = g_run.has_scenes;
    for (size_t i = 0; i < kPanelCount; i++) {
        settled = panel_settled(i, now) && settled;
    }
    if (settled) {
        g_run.failure_screen = true;
        sim_cpu_halt(SimOutcomeTimeLimit, "the failure screen stands");
    }
    // Without a display side nothing is drawn: the settle time alone lets the
    // worker finish its end.
    if (!g_run.has_scenes && now - g_watch.error_ns >= kScreenSettleNs) {
        sim_cpu_halt(SimOutcomeTimeLimit, "the update failed; the image shows no scenes");
    }
    if (now - g_watch.error_ns >= kScreenWaitLimitNs) {
        sim_cpu_halt(SimOutcomeTimeLimit, "the panels did not settle on the failure screen");
    }
    sim_event_schedule_in(kScreenCheckNs, watch_failure_screen, nullptr);
}

void start_failure_screen_watch() {
    g_watch.error_ns = sim_clock_now_ns();
    for (size_t i = 0; i < kPanelCount; i++) {
        g_watch.at_error[i] = kPanels[i].shown();
        g_watch.last_pictures[i] = g_watch.at_error[i].pictures;
        g_watch.unchanged_since_ns[i] = g_watch.error_ns;
    }
    sim_event_schedule_in(kScreenCheckNs, watch_failure_screen, nullptr);
}

} // namespace

namespace {

// Every report of the update executor, just before the panels show it.
void observe_update(const UpdateExecutorReport* report, void*) {
    g_run.has_report = true;
    g_run.has_scenes = report->has_scenes;
    g_run.status = report->status != nullptr ? report->status : "";
    g_run.overall_progress = report->percent;
    if (report->stage != UpdateExecutorTaskStageProgress && report->stage != g_run.stage) {
        g_run.stage = report->stage;
        g_run.timeline.push_back({sim_clock_now_ns() / kNsPerMs, report->stage, g_run.status});
    }
    if (report->stage == UpdateExecutorTaskStageError && !g_run.failed) {
        g_run.failed = true;
        start_failure_screen_watch();
    }
    draw_progress_bar(g_run.overall_progress);
}

void device_entry() {
    opal_log_add_handler(OpalLogHandler{capture_log, nullptr});
    update_executor_set_observer(observe_update, nullptr);
    bramble_firmware_main();
}

SimM33Image g_m33_image;

// The emulated image is watched as a debugger would: a breakpoint where the
// executor takes each progress report (the same report the host-compiled
// image hands its observer), one where the crash report halts.
constexpr uint32_t kM33TextMax = 512;

std::string m33_text(uint32_t address) {
    std::string text;
    char c = 0;
    while (text.size() < kM33TextMax && sim_m33_read(address + uint32_t(text.size()), &c, 1) && c != '\0')
        text.push_back(c);
    return text;
}

void m33_progress_report(const uint32_t args[4], void*) {
    const std::string status = m33_text(args[0]);
    // The linked image is the whole updater, with its display side.
    const UpdateExecutorReport report = {
        .stage = static_cast<UpdateExecutorTaskStage>(args[1]),
        .status = status.c_str(),
        .percent = static_cast<uint8_t>(args[2]),
        .has_scenes = true,
    };
    observe_update(&report, nullptr);
}

const char* m33_fault_name(int exception) {
    const char* names[] = {"fault", "fault", "fault", "HardFault", "MemManage", "BusFault", "UsageFault"};
    return exception >= 0 && exception <= 6 ? names[exception] : "fault";
}

// What the processor's fault status registers said about the last fault.
std::string m33_fault_text(const SimM33Fault& f) {
    char text[200];
    snprintf(text, sizeof text, "%s: CFSR 0x%08x HFSR 0x%08x BFAR 0x%08x, fault address 0x%08x, stacked pc 0x%08x",
        m33_fault_name(f.exception), f.cfsr, f.hfsr, f.bfar, f.address, f.stacked_pc);
    return text;
}

std::string g_m33_crash_message;

void m33_crash_halt(const uint32_t args[4], void*) {
    g_m33_crash_message = args[2] != 0 ? m33_text(args[2]) : "crash report";
    // The fault registers belong to the report when it comes from the
    // fault's handler (not from a later crash after a fault that returned).
    const SimM33Fault f = sim_m33_last_fault();
    if (f.exception != 0 && int(sim_cpu_get_ipsr()) == f.exception)
        g_m33_crash_message += " (" + m33_fault_text(f) + ")";
    sim_cpu_halt(SimOutcomeCrashed, g_m33_crash_message.c_str());
}

// A fault handler that never returns nor reaches the crash report (a
// default handler's endless loop) has stopped the device: the run ends
// crashed once the fault has been the running exception for this long.
constexpr uint64_t kM33FaultLoopNs = 1000 * kNsPerMs;
constexpr uint64_t kM33FaultCheckNs = 100 * kNsPerMs;
uint64_t g_m33_fault_since_ns = UINT64_MAX;

void m33_watch_fault(void*) {
    const SimM33Fault f = sim_m33_last_fault();
    const bool in_fault = f.exception != 0 && int(sim_cpu_get_ipsr()) == f.exception;
    if (in_fault) {
        if (g_m33_fault_since_ns == UINT64_MAX) g_m33_fault_since_ns = sim_clock_now_ns();
        if (sim_clock_now_ns() - g_m33_fault_since_ns >= kM33FaultLoopNs) {
            g_m33_crash_message = "the fault handler never returned (" + m33_fault_text(f) + ")";
            sim_cpu_halt(SimOutcomeCrashed, g_m33_crash_message.c_str());
        }
    } else {
        g_m33_fault_since_ns = UINT64_MAX;
    }
    // As the signal watch: the look must not keep an idle device going,
    // unless it idles in a fault handler.
    if (in_fault || sim_event_next_ns() != UINT64_MAX || sim_systick_is_running())
        sim_event_schedule_in(kM33FaultCheckNs, m33_watch_fault, nullptr);
}

// The run ended with a fault handler running (a handler that waits for an
// interrupt that cannot come reads as an idle device).
bool g_m33_ended_in_fault = false;

void m33_fault_boot_hook(void*) { sim_event_schedule_in(kM33FaultCheckNs, m33_watch_fault, nullptr); }

void m33_entry() {
    if (g_m33_image.progress_report) sim_m33_add_breakpoint(g_m33_image.progress_report, m33_progress_report, nullptr);
    if (g_m33_image.crash_halt) sim_m33_add_breakpoint(g_m33_image.crash_halt, m33_crash_halt, nullptr);
    sim_m33_run(g_m33_image);
}

// The emulated image's heap figures, read from its variables.
bool m33_heap(uint32_t* free_bytes, uint32_t* min_free) {
    const SimM33Image& i = g_m33_image;
    return i.heap_free && i.heap_min_free && i.heap_size && sim_m33_read(i.heap_free, free_bytes, 4) &&
           sim_m33_read(i.heap_min_free, min_free, 4) && *min_free != 0;
}

int open_log_pty() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        return -1;
    }
    // Nobody may be reading: bytes the terminal cannot take are dropped
    // rather than stopping the device.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fprintf(stderr, "bramble-sim: log on %s (for example: screen %s)\n", ptsname(fd), ptsname(fd));
    if (isatty(STDIN_FILENO)) {
        fprintf(stderr, "bramble-sim: press Enter to start\n");
        getchar();
    }
    return fd;
}

// Rewrites the file in place and then cuts it to size: a rerun into the same
// folder overwrites the pages it has instead of freeing them all and taking
// new ones (several milliseconds for the 4 MB flash image).
bool write_bytes(const fs::path& path, const void* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    const bool ok = done == size && ftruncate(fd, off_t(size)) == 0;
    return close(fd) == 0 && ok;
}

struct Outcome {
    const char* name;
    int exit_status;
};

Outcome outcome_of(const SimDeviceResult& result) {
    if (g_m33_ended_in_fault && (result.outcome == SimOutcomeTimeLimit || result.outcome == SimOutcomeIdle)) {
        return {"crashed", kExitCrashed};
    }
    if (g_run.failed && (result.outcome == SimOutcomeTimeLimit || result.outcome == SimOutcomeIdle)) {
        return {"failed", kExitFailed};
    }
    switch (result.outcome) {
    case SimOutcomeReset: return {"reset", kExitReset};
    case SimOutcomeCut: return {"cut", kExitCut};
    case SimOutcomeInterrupted: return {"interrupted", kExitSignalBase + g_stop_signal.load()};
    // The charger switched the system power off and on: the device stops as
    // after a cut, and what it wrote stays.
    case SimOutcomePowerCycle: return {"power-cycle", kExitPowerCycle};
    // The microcontroller entered its system bootloader (USB DFU).
    case SimOutcomeDfu: return {"dfu", kExitDfu};
    case SimOutcomeCrashed:
    case SimOutcomeModelError: return {"crashed", kExitCrashed};
    case SimOutcomeIdle:
        // Not a state of the finished device, whose GUI and power timers keep
        // it busy: every thread waits for something that never comes.
        return {"idle", kExitTimeLimit};
    default: return {"timeout", kExitTimeLimit};
    }
}

// The failure the device reported: where it stopped (the code on its
// screen, "#[stage-percent]"), the screen text and the update's first Error
// line.
struct RunError {
    int stage = -1;
    int percent = -1;
    std::string text;     // as the back panel shows it, code included
    std::string log_line; // plain; empty when the log has no Error line
};

RunError run_error() {
    RunError e;
    e.text = g_run.status;
    const size_t code = e.text.rfind("#[");
    if (code != std::string::npos && sscanf(e.text.c_str() + code, "#[%d-%d]", &e.stage, &e.percent) != 2) {
        e.stage = e.percent = -1;
    }
    e.log_line = run_log_update_error(g_run.log);
    return e;
}

// One line for a terminal: the screen text's lines joined.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void add_error(cJSON* root) {
    if (!g_run.failed) {
        cJSON_AddNullToObject(root, "error");
        return;
    }
    const RunError e = run_error();
    cJSON* error = cJSON_AddObjectToObject(root, "error");
    if (e.stage >= 0) {
        cJSON_AddNumberToObject(error, "stage", e.stage);
        cJSON_AddNumberToObject(error, "percent", e.percent);
    } else {
        cJSON_AddNullToObject(error, "stage");
        cJSON_AddNullToObject(error, "percent");
    }
    cJSON_AddStringToObject(error, "text", e.text.c_str());
    if (e.log_line.empty()) {
        cJSON_AddNullToObject(error, "log_line");
    } else {
        cJSON_AddStringToObject(error, "log_line", e.log_line.c_str());
    }
}

struct PlannedFault {
    std::string option;
    bool happened;
};

// The faults the options planned, each with whether the run came to it.
std::vector<PlannedFault> planned_faults() {
    const SimProgramOptions& o = g_run.options;
    const SimFaultPlan& p = o.faults;
    const SimFaultSeen seen = sim_fault_seen();
    std::vector<PlannedFault> out;
    auto counted = [&](const char* option, uint64_t at, uint64_t events) {
        if (at != 0) out.push_back({std::string(option) + " " + std::to_string(at), events >= at});
    };
    counted("--card-read-error", p.card_read_error, seen.card_reads);
    counted("--card-write-error", p.card_write_error, seen.card_writes);
    if (p.flash_program_error != 0) {
        out.push_back({"--flash-error program:" + std::to_string(p.flash_program_error),
            seen.flash_programs >= p.flash_program_error});
    }
    if (p.flash_erase_error != 0) {
        out.push_back(
            {"--flash-error erase:" + std::to_string(p.flash_erase_error), seen.flash_erases >= p.flash_erase_error});
    }
    counted("--siwx917-reset-at", p.siwx917_reset_at_packet, seen.siwx917_packets);
    if (o.card_removed_at_us != UINT64_MAX) {
        out.push_back({"--card-removed-at " + std::to_string(o.card_removed_at_us), g_card_removed});
    }
    if (p.usart2_error_rate > 0) {
        char text[64];
        snprintf(text, sizeof(text), "--usart2-noise %g:%llu", p.usart2_error_rate,
            static_cast<unsigned long long>(p.usart2_seed));
        out.push_back({text, seen.usart2_flipped + seen.usart2_lost > 0});
    }
    return out;
}

std::string result_json(const SimDeviceResult& result, const Outcome& outcome, const fs::path& screens) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "outcome", outcome.name);
    cJSON_AddStringToObject(root, "core", g_run.options.core.c_str());
    if (g_run.options.core == "cortex-m33") {
        cJSON_AddNumberToObject(root, "instructions", double(sim_m33_instructions()));
        cJSON_AddNumberToObject(root, "instructions_fast_forwarded", double(sim_m33_skipped_instructions()));
    }
    cJSON_AddNumberToObject(root, "virtual_ms", double(result.end_ns / kNsPerMs));
    if (g_run.stage >= 0) {
        cJSON_AddNumberToObject(root, "stage", g_run.stage);
    } else {
        cJSON_AddNullToObject(root, "stage");
    }
    if (g_run.has_report) {
        cJSON_AddStringToObject(root, "status", g_run.status.c_str());
        cJSON_AddNumberToObject(root, "overall_progress", g_run.overall_progress);
    } else {
        cJSON_AddNullToObject(root, "status");
        cJSON_AddNullToObject(root, "overall_progress");
    }
    if (g_run.device_hw_target >= 0) {
        cJSON_AddNumberToObject(root, "hw_target", g_run.device_hw_target);
    } else {
        cJSON_AddNullToObject(root, "hw_target");
    }
    cJSON_AddNumberToObject(root, "build_target", sim_mcu_build_hw_target());
    cJSON* heap = cJSON_AddObjectToObject(root, "heap");
    uint32_t m33_free = 0, m33_min_free = 0;
    if (g_run.options.core == "host" && memmgr_heap_is_initialized()) {
        cJSON_AddNumberToObject(heap, "total", double(xPortGetTotalHeapSize()));
        cJSON_AddNumberToObject(heap, "free", double(xPortGetFreeHeapSize()));
        cJSON_AddNumberToObject(heap, "min_free", double(xPortGetMinimumEverFreeHeapSize()));
    } else if (g_run.options.core == "cortex-m33" && m33_heap(&m33_free, &m33_min_free)) {
        cJSON_AddNumberToObject(heap, "total", double(g_m33_image.heap_size));
        cJSON_AddNumberToObject(heap, "free", double(m33_free));
        cJSON_AddNumberToObject(heap, "min_free", double(m33_min_free));
    }
    cJSON* list = cJSON_AddArrayToObject(root, "screens");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(screens)) {
        names.push_back("screens/" + entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        cJSON_AddItemToArray(list, cJSON_CreateString(name.c_str()));
    }
    cJSON_AddBoolToObject(root, "failure_screen", g_run.failure_screen);
    // The brightness both displays ran at, as their settings said.
    if (g_run.card_folder.empty()) {
        cJSON_AddNullToObject(root, "brightness");
    } else {
        cJSON_AddItemToObject(root, "brightness", sim_display_settings_read(g_run.card_folder));
    }
    add_error(root);
    if (!result.message.empty()) {
        cJSON_AddStringToObject(root, "message", result.message.c_str());
    }
    // The emulated processor's last fault, its status registers as the
    // handler found them.
    const SimM33Fault fault = g_run.options.core == "cortex-m33" ? sim_m33_last_fault() : SimM33Fault{};
    if (fault.exception != 0) {
        cJSON* f = cJSON_AddObjectToObject(root, "fault");
        cJSON_AddStringToObject(f, "exception", m33_fault_name(fault.exception));
        const std::pair<const char*, uint32_t> registers[] = {{"cfsr", fault.cfsr}, {"hfsr", fault.hfsr},
            {"bfar", fault.bfar}, {"address", fault.address}, {"stacked_pc", fault.stacked_pc}};
        for (const auto& [key, value] : registers) {
            char hex[16];
            snprintf(hex, sizeof hex, "0x%08x", value);
            cJSON_AddStringToObject(f, key, hex);
        }
    }
    cJSON* timeline = cJSON_AddArrayToObject(root, "timeline");
    for (const TimelineEntry& e : g_run.timeline) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "virtual_ms", double(e.virtual_ms));
        cJSON_AddNumberToObject(item, "stage", e.stage);
        cJSON_AddStringToObject(item, "status", e.status.c_str());
        cJSON_AddItemToArray(timeline, item);
    }
    const SimProgramOptions& o = g_run.options;
    if (o.cut) {
        cJSON* cut = cJSON_AddObjectToObject(root, "cut");
        cJSON_AddStringToObject(cut, "at", sim_cut_point_text(o.cut_point).c_str());
        cJSON_AddBoolToObject(cut, "reached", sim_cut_happened());
        if (sim_cut_happened()) {
            cJSON_AddNumberToObject(cut, "virtual_us", double(sim_cut_time_us()));
            if (g_run.stage >= 0) {
                cJSON_AddNumberToObject(cut, "stage", g_run.stage);
            } else {
                cJSON_AddNullToObject(cut, "stage");
            }
        }
    }
    // Each planned fault and whether the run came to it.
    cJSON* faults = cJSON_AddArrayToObject(root, "faults");
    for (const PlannedFault& f : planned_faults()) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "option", f.option.c_str());
        cJSON_AddBoolToObject(item, "happened", f.happened);
        cJSON_AddItemToArray(faults, item);
    }
    if (o.count_cuts) {
        cJSON* counts = cJSON_AddObjectToObject(root, "cut_points");
        for (int k = 0; k < SimCutKindCount; k++) {
            cJSON_AddNumberToObject(counts, sim_cut_kind_name(SimCutKind(k)), double(sim_cut_count(SimCutKind(k))));
        }
    }
    cJSON* missing = cJSON_AddArrayToObject(root, "not_modelled");
    for (const char* part : kNotModelled) {
        cJSON_AddItemToArray(missing, cJSON_CreateString(part));
    }
    // What a hardware model saw the firmware do that the real part would not
    // take, while the run went on.
    cJSON* warnings = cJSON_AddArrayToObject(root, "model_warnings");
    for (const std::string& warning : sim_mcu_warnings()) {
        cJSON_AddItemToArray(warnings, cJSON_CreateString(warning.c_str()));
    }
    char* text = cJSON_Print(root);
    std::string out = std::string(text) + "\n";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!sim_program_options_parse(argc, argv, &g_run.options, &error)) {
        fprintf(stderr, "bramble-sim: %s\n", error.c_str());
        return kExitUsage;
    }
    const SimProgramOptions& o = g_run.options;
    if (o.help) {
        printf("%s", sim_program_usage());
        return 0;
    }
    if (o.version) {
        printf("%s", tool_version_text("bramble-sim").c_str());
        return 0;
    }
    // The emulated core's image is checked before anything runs.
    if (o.core == "cortex-m33") {
        if (!sim_m33_image_load(o.elf_path, &g_m33_image, &error)) {
            fprintf(stderr, "bramble-sim: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    const fs::path out(o.out_dir);
    const fs::path screens = out / "screens";
    std::error_code ec;
    // Pictures of an earlier run would pass for this one's.
    fs::remove_all(screens, ec);
    fs::remove(out / "report.html", ec);
    fs::create_directories(screens, ec);
    if (ec) {
        fprintf(stderr, "bramble-sim: %s: cannot create the output folder\n", o.out_dir.c_str());
        return kExitUsage;
    }
    for (const char* part : kNotModelled) {
        fprintf(stderr, "bramble-sim: not modelled yet: %s\n", part);
    }

    // The card: a disk image in the SD card model, or one host folder per
    // volume. Without --card the device gets a blank card of its own in the
    // output folder.
    fs::path card(o.card_dir);
    storage_host_reset();
    if (fs::is_regular_file(card)) {
        std::string why;
        if (!storage_host_set_card_image(card.string(), &why)) {
            fprintf(stderr, "bramble-sim: %s\n", why.c_str());
            return kExitUsage;
        }
    } else {
        if (o.card_dir.empty()) {
            card = out / "card";
            fs::remove_all(card, ec);
            fs::create_directories(card / "bkp", ec);
            fs::create_directories(card / "ext", ec);
        }
        storage_host_set_volume(0, (card / "bkp").string(), STORAGE_HOST_BKP_SIZE_DEFAULT);
        storage_host_set_volume(1, (card / "ext").string(), STORAGE_HOST_EXT_SIZE_DEFAULT);
        g_run.card_folder = card;
    }
    // The displays' own settings files, as a user would set them before
    // powering the device up.
    if (o.brightness >= -1) {
        std::string why;
        if (g_run.card_folder.empty()) {
            fprintf(stderr,
                "bramble-sim: --brightness needs a card folder; on a card image set "
                "/ext/apps_data/*/config.json with mcopy\n");
            return kExitUsage;
        }
        if (!sim_display_settings_write(g_run.card_folder, o.brightness, &why)) {
            fprintf(stderr, "bramble-sim: %s\n", why.c_str());
            return kExitUsage;
        }
    }
    // The linked image reaches the card only through SDMMC1 and the SD card
    // model, which holds a disk image: a card folder goes onto an image for
    // the run and comes back into the folder after it.
    if (o.core == "cortex-m33" && !g_run.card_folder.empty()) {
        std::string why;
        g_run.card_folder_image = out / "card-folder.img";
        if (!sim_card_folder_check(g_run.card_folder, &why) ||
            !sim_card_folder_to_image(g_run.card_folder, g_run.card_folder_image, &why)) {
            fs::remove(g_run.card_folder_image, ec);
            fprintf(stderr, "bramble-sim: %s\n", why.c_str());
            return kExitUsage;
        }
        storage_host_reset();
        if (!storage_host_set_card_image(g_run.card_folder_image.string(), &why)) {
            fprintf(stderr, "bramble-sim: %s\n", why.c_str());
            return kExitUsage;
        }
    }

    // The power board: the USB-C source on the CC lines and the charger's
    // battery. The option names were checked when they were parsed.
    const std::string usb = o.usb_source == "none" ? "no-source" : o.usb_source;
    std::string power = usb;
    if (o.battery == "none") power += ",no-battery";
    if (o.battery == "full") power += ",full-battery";
    if (o.battery == "charger-silent") power += ",charger-silent";
    if (!sim_power_board_set_scenario(power)) {
        fprintf(stderr, "bramble-sim: power board scenario '%s' unknown\n", power.c_str());
        return kExitUsage;
    }

    // The SiWx917 on USART2; the images it stores go to <out>/siwx917.
    Siwx917ModelConfig chip_config;
    siwx917_behaviour_from_name(o.siwx917, &chip_config.behaviour);
    chip_config.image_folder = (out / "siwx917").string();
    chip_config.state_folder = o.siwx917_state;
    fs::create_directories(chip_config.image_folder, ec);
    Siwx917BootloaderHost chip(chip_config);
    // Or, with --siwx917-port, whatever is outside on that line instead.
    std::optional<Siwx917UsartHost> chip_wires;
    Siwx917Port outside;
    if (o.siwx917_port.empty()) {
        chip_wires.emplace(chip);
    } else {
        std::string why;
        if (!outside.open(o.siwx917_port, &why)) {
            fprintf(stderr, "bramble-sim: --siwx917-port: %s\n", why.c_str());
            return kExitUsage;
        }
        fprintf(stderr, "bramble-sim: SiWx917 line (USART2) on %s, paced in real time\n", outside.path().c_str());
    }

    // Both panels; their pictures go to <out>/screens.
    sim::back_panel_device_attach(screens.string());
    sim::front_panel_device_attach(screens.string());

    SimMcuConfig mcu;
    mcu.flash_path = o.flash_path;
    mcu.identity_path = o.identity_path;
    mcu.backup_path = o.backup_path;
    mcu.boot_mode = o.boot_mode;
    mcu.debug = o.debug;
    mcu.hw_target = o.hw_target;
    sim_mcu_init(mcu);

    g_run.progress_bar = !o.quiet && isatty(STDERR_FILENO);
    if (o.log_pty) {
        g_run.pty_fd = open_log_pty();
        if (g_run.pty_fd < 0) {
            fprintf(stderr, "bramble-sim: cannot open a pseudo-terminal for the log\n");
            return kExitUsage;
        }
    }
    g_run.wall_start = std::chrono::steady_clock::now();
    if (o.cut) sim_cut_arm(o.cut_point);
    sim_fault_set_plan(o.faults);
    // Nothing here reads the buses' records of what they sent or the card's
    // of the commands it took, which would grow with every byte of the run
    // (the panels' frames, the uploads, every block of a card image).
    sim_usart_keep_sent(false);
    sim_spi_keep_sent(false);
    sim_sdcard_keep_commands(false);
    sim_device_add_boot_hook(card_removal_boot_hook, nullptr);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sim_device_add_boot_hook(stop_signal_boot_hook, nullptr);
    if (o.core == "cortex-m33") sim_device_add_boot_hook(m33_fault_boot_hook, nullptr);
    SimDeviceOptions run;
    run.entry = o.core == "cortex-m33" ? m33_entry : device_entry;
    // The emulated image's log is what USART6 sends.
    if (o.core == "cortex-m33") sim_usart_set_tap(SimUsart6, capture_log_port, nullptr);
    run.time_limit_ns = o.time_limit_s * 1000 * kNsPerMs;
    const SimDeviceResult result = sim_device_run(run);
    // The emulated core stays where it stopped; what runs now is the host's.
    if (o.core == "cortex-m33") {
        const SimM33Fault fault = sim_m33_last_fault();
        g_m33_ended_in_fault = fault.exception != 0 && int(sim_cpu_get_ipsr()) == fault.exception;
        sim_cpu_enter_thread_mode();
        // The hardware target the device's identity gives, by the
        // firmware's own rule, read from the same OTP model (nothing logs:
        // the host-compiled logger was never started).
        opal_hal_version_init();
        g_run.device_hw_target = opal_hal_version_get_hw_target();
    }
    // What the device left on the card goes back into the card folder.
    std::string card_back_error;
    if (!g_run.card_folder_image.empty()) {
        if (sim_card_folder_from_image(g_run.card_folder_image, g_run.card_folder, &card_back_error)) {
            fs::remove(g_run.card_folder_image, ec);
        } else {
            card_back_error += "; the card image stays in " + g_run.card_folder_image.string();
        }
    }
    if (g_run.progress_bar && g_run.stage >= 0) {
        // A completed update is all done, whatever the last step's weight.
        if (result.outcome == SimOutcomeReset && g_run.stage == UpdateExecutorTaskStageCompleted)
            draw_progress_bar(100);
        fputc('\n', stderr);
    }
    const Outcome outcome = outcome_of(result);
    sim::front_panel_device_refresh(); // what the front panel shows at the end
    if (g_run.has_report && !g_run.has_scenes) {
        fprintf(stderr, "bramble-sim: the image shows no update scenes (its executor has no display side)\n");
    }

    // The pictures are written in the background: the log and the flash
    // image go out meanwhile, and result.json, which lists the pictures,
    // waits for them.
    if (o.cut && !sim_cut_happened()) {
        const std::string seen = o.cut_point.at_time
                                     ? "the run ended at " + std::to_string(result.end_ns / 1000) + " virtual us"
                                     : "the run saw " + std::to_string(sim_cut_count(o.cut_point.kind)) + " " +
                                           sim_cut_kind_name(o.cut_point.kind) + " events";
        fprintf(stderr, "bramble-sim: --cut-at %s was never reached (%s)\n", sim_cut_point_text(o.cut_point).c_str(),
            seen.c_str());
    }
    for (const PlannedFault& f : planned_faults()) {
        if (!f.happened) fprintf(stderr, "bramble-sim: %s never happened in this run\n", f.option.c_str());
    }
    // What the battery keeps, for the next power-up.
    std::string backup_error;
    bool written = o.backup_path.empty() || sim_backup_save(o.backup_path, &backup_error);
    if (!written) fprintf(stderr, "bramble-sim: %s\n", backup_error.c_str());
    written = write_bytes(out / "log.txt", g_run.log.data(), g_run.log.size()) && written;
    written = written && write_bytes(out / "flash.bin", sim_flash_data(), sim_flash_size());
    std::string back_error, front_error;
    const bool back_ok = sim::back_panel_device_ok(&back_error);
    const bool front_ok = sim::front_panel_device_ok(&front_error);
    const bool pictures_ok = back_ok && front_ok;
    const std::string picture_error = back_ok ? front_error : back_error;
    const std::string json = result_json(result, outcome, screens);
    written = written && write_bytes(out / "result.json", json.data(), json.size());
    if (!written) {
        fprintf(stderr, "bramble-sim: %s: cannot write the results\n", o.out_dir.c_str());
        _exit(kExitUsage);
    }
    if (!card_back_error.empty()) {
        fprintf(stderr, "bramble-sim: %s\n", card_back_error.c_str());
        _exit(kExitUsage);
    }
    // The run is told in full, but the pictures are not all there.
    if (!pictures_ok) {
        fprintf(stderr, "bramble-sim: %s: cannot write the pictures: %s\n", screens.c_str(), picture_error.c_str());
        _exit(kExitUsage);
    }
    // The page that explains the run, from what was just written.
    std::string report_error;
    if (o.report && !run_report_write(o.out_dir, &report_error)) {
        fprintf(stderr, "bramble-sim: cannot write the report: %s\n", report_error.c_str());
        _exit(kExitUsage);
    }
    // The last line says why: for a failed update the screen's text and the
    // log's first Error line.
    std::string why = result.message.empty() ? "" : ": " + result.message;
    if (g_run.failed) {
        const RunError e = run_error();
        why = ": the screen shows \"" + one_line(e.text) + "\"; " +
              (e.log_line.empty() ? "the log has no Error line" : "the log says \"" + e.log_line + "\"");
    }
    fprintf(stderr, "bramble-sim: %s after %llu virtual ms%s; results in %s\n", outcome.name,
        static_cast<unsigned long long>(result.end_ns / kNsPerMs), why.c_str(), o.out_dir.c_str());
    fflush(stderr);
    sim_buses_drain_log_port(kLogDrainMs);
    // Firmware threads stay parked after the run; leave without unwinding them.
    _exit(outcome.exit_status);
}
