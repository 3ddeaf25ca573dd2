// Power cuts on the virtual device. See sim_cut.h.
#include "sim/device/sim_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/sim_cpu.h"
#include "sim/device/sim_fault.h"

namespace {

// Counts the models' events by kind from boot and ends the run at the armed point. sim_cut_arm
// comes before boot, since the boot hook clears the counts and schedules the event for a cut at a
// time. A cut at a count is found by sim_cut_event, which only reports it, so that the model can
// leave its cut state before calling sim_cut_now; a cut at a time goes to sim_cut_now straight
// from its event. Both paths share g_cut.
const char* const kKindNames[SimCutKindCount] = {"flash", "card", "radio"};

struct CutState {
    bool armed = false;
    SimCutPoint point;
    uint64_t counts[SimCutKindCount] = {};
    bool happened = false;
    uint64_t time_us = 0;
    std::string message;
};
CutState g_cut;

// Checks for digits first because strtoull alone would accept leading spaces and a sign, so "-1"
// would become a huge count. errno catches numbers that do not fit 64 bits.
bool parse_count(const std::string& text, uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

void cut_at_time(void*) {
    g_cut.happened = true;
    sim_cut_now();
}

// Every boot starts the counts again (the faults' too); a cut at a time is
// an event of its own.
void cut_boot_hook(void*) {
    sim_fault_boot();
    for (uint64_t& c : g_cut.counts) c = 0;
    g_cut.happened = false;
    if (g_cut.armed && g_cut.point.at_time) {
        sim_event_schedule_at(g_cut.point.time_us * 1000, cut_at_time, nullptr);
    }
}

} // namespace

// The run API, when the program has one (a weak reference: programs that
// use the models without the virtual device do not link it).
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {
struct CutBootHookRegistration {
    CutBootHookRegistration() {
        // This runs in a static initialiser, which works because sim_device_add_boot_hook creates
        // its hook list on first use.
        if (sim_device_add_boot_hook) sim_device_add_boot_hook(cut_boot_hook, nullptr);
    }
};
CutBootHookRegistration g_cut_boot_hook_registration;
} // namespace

const char* sim_cut_kind_name(SimCutKind kind) { return kind < SimCutKindCount ? kKindNames[kind] : "unknown"; }

bool sim_cut_kind_from_name(const std::string& name, SimCutKind* kind) {
    for (int k = 0; k < SimCutKindCount; k++) {
        if (name == kKindNames[k]) {
            *kind = SimCutKind(k);
            return true;
        }
    }
    return false;
}

bool sim_cut_point_parse(const std::string& text, SimCutPoint* point, std::string* why) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *why = "expected KIND:N or time:MICROSECONDS, got \"" + text + "\"";
        return false;
    }
    const std::string kind = text.substr(0, colon);
    const std::string number = text.substr(colon + 1);
    // Filled in locally, so *point keeps its old value when parsing fails.
    SimCutPoint p;
    if (kind == "time") {
        p.at_time = true;
        // The upper bound keeps the conversion to nanoseconds in cut_boot_hook from wrapping.
        if (!parse_count(number, &p.time_us) || p.time_us > UINT64_MAX / 1000) {
            *why = "not a number of microseconds: \"" + number + "\"";
            return false;
        }
    } else {
        if (!sim_cut_kind_from_name(kind, &p.kind)) {
            *why = "unknown kind \"" + kind + "\" (kinds: flash, card, radio, time)";
            return false;
        }
        if (!parse_count(number, &p.count) || p.count == 0) {
            *why = "not an event number from 1: \"" + number + "\"";
            return false;
        }
    }
    *point = p;
    return true;
}

std::string sim_cut_point_text(const SimCutPoint& point) {
    return point.at_time ? "time:" + std::to_string(point.time_us)
                         : std::string(sim_cut_kind_name(point.kind)) + ":" + std::to_string(point.count);
}

void sim_cut_arm(const SimCutPoint& point) {
    g_cut.armed = true;
    g_cut.point = point;
}

bool sim_cut_event(SimCutKind kind) {
    // Counted before the comparison, so the first event is number 1: with "flash:3" armed, the
    // third flash event returns true and later ones do not.
    const uint64_t n = ++g_cut.counts[kind];
    if (!g_cut.armed || g_cut.happened || g_cut.point.at_time || g_cut.point.kind != kind || g_cut.point.count != n) {
        return false;
    }
    // Set already here, so sim_cut_happened is true while the model is still leaving its cut
    // state.
    g_cut.happened = true;
    return true;
}

void sim_cut_now() {
    g_cut.happened = true;
    // Time and message are stored before the halt because control does not come back from it.
    g_cut.time_us = sim_clock_now_ns() / 1000;
    g_cut.message = "power cut at " + sim_cut_point_text(g_cut.point);
    sim_cpu_halt(SimOutcomeCut, g_cut.message.c_str());
}

uint64_t sim_cut_count(SimCutKind kind) { return g_cut.counts[kind]; }
bool sim_cut_happened() { return g_cut.happened; }
uint64_t sim_cut_time_us() { return g_cut.time_us; }
