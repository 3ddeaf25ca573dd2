/*
 * Turns the update worker's log lines into stage numbers and progress, and stage numbers into
 * status text. The parsed number is not range-checked; the text lookup handles that.
 */
#include "sim_update_stages.h"

#include <cstdio>
#include <iterator>

namespace {

// Indexed by stage number, so order matters: "Error" must stay at kSimUpdateStageError, 13.
constexpr const char* kStageTexts[] = {
    "...",
    "Loading update manifest",
    "Checking DFU file",
    "Writing flash",
    "Validating flash",
    "Writing 917 Radio FW",
    "Installing 917 Radio FW",
    "Writing 917 FW",
    "Installing 917 FW",
    "Cleaning up files",
    "Cleaning up folders",
    "Extracting resources",
    "Restarting...",
    "Error",
};

} // namespace

const char* sim_update_stage_text(int stage) {
    return stage >= 0 && stage < int(std::size(kStageTexts)) ? kStageTexts[stage] : "?";
}

bool sim_update_stage_line_parse(const std::string& line, SimUpdateStageLine* out) {
    const size_t tag = line.find("[UpdExecWorker] ");
    if (tag == std::string::npos) {
        return false;
    }
    // Searching from the tag onwards ignores any "Stage " before it.
    const size_t text = line.find("Stage ", tag);
    unsigned long tick = 0;
    // The tick is stored last, only after both numbers are read; a false result may still have
    // changed out->stage.
    return text != std::string::npos && sscanf(line.c_str(), "%lu ", &tick) == 1 &&
           sscanf(line.c_str() + text, "Stage %d, progress %d", &out->stage, &out->progress) == 2 &&
           (out->tick_ms = uint32_t(tick), true);
}
