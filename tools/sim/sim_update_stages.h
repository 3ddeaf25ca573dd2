// The update worker's stages as the log shows them: the status text of each
// stage and the reader of the worker's "Stage %d, progress %d" lines.
#pragma once

#include <cstdint>
#include <string>

constexpr int kSimUpdateStageError = 13;

// The status text of a stage number ("Writing flash"), or "?" outside 0 to 13.
const char* sim_update_stage_text(int stage);

struct SimUpdateStageLine {
    uint32_t tick_ms; // the log line's tick
    int stage;        // 0: progress within the current stage
    int progress;
};

// True when `line` (one log line without its CR LF) is the update worker's
// stage report.
bool sim_update_stage_line_parse(const std::string& line, SimUpdateStageLine* out);
