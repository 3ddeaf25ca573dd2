// Reading the device's log: colour escapes off, lines split, Error lines found.
#include "run_log.h"

#include <cctype>
#include <cstdio>

std::string run_log_plain(const std::string& log) {
    std::string out;
    out.reserve(log.size());
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\x1b') {
            // ESC [ parameters, ending in a letter.
            size_t j = i + 1;
            if (j < log.size() && log[j] == '[') j++;
            while (j < log.size() && !std::isalpha(static_cast<unsigned char>(log[j]))) j++;
            // The index lands on the ending letter and the loop's own step then moves past it: in
            // ESC [31mE it stops at m, and E is the next character kept. An escape with no letter
            // after it takes the rest of the log with it.
            i = j;
        } else if (log[i] != '\r') {
            out += log[i];
        }
    }
    return out;
}

std::vector<std::string> run_log_lines(const std::string& log) {
    const std::string plain = run_log_plain(log);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < plain.size()) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        // Blank lines inside the log stay as empty entries, but a final line end adds none, since
        // start then equals the size and the loop ends.
        lines.push_back(plain.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool run_log_is_error(const std::string& plain_line) {
    // "<tick> [E][tag] message": the level comes right after the tick.
    const size_t space = plain_line.find(' ');
    return space != std::string::npos && plain_line.compare(space + 1, 4, "[E][") == 0;
}

int run_log_stage_of_line(const std::string& plain_line) {
    const size_t at = plain_line.find("[UpdExecWorker] Stage ");
    int stage = -1, progress = -1;
    // Both numbers have to parse, so a stage line without its progress figure gives -1 too.
    if (at == std::string::npos ||
        sscanf(plain_line.c_str() + at, "[UpdExecWorker] Stage %d, progress %d", &stage, &progress) != 2) {
        return -1;
    }
    return stage;
}

std::string run_log_update_error(const std::string& log) {
    std::string first;
    bool in_update = false;
    for (const std::string& line : run_log_lines(log)) {
        // Stage 0 does not open the update; Error lines before stage 1 or higher only compete for
        // the fallback.
        if (run_log_stage_of_line(line) > 0) in_update = true;
        if (!run_log_is_error(line)) continue;
        if (in_update) return line;
        if (first.empty()) first = line;
    }
    return first;
}
