// Reading the device's log: colour escapes off, lines split, Error lines found.
#include "run_log.h"

#include <cctype>

std::string run_log_plain(const std::string& log) {
    std::string out;
    out.reserve(log.size());
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\x1b') {
            // ESC [ parameters, ending in a letter.
            size_t j = i + 1;
            if (j < log.size() && log[j] == '[') j++;
            while (j < log.size() && !std::isalpha(static_cast<unsigned char>(log[j]))) j++;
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

std::string run_log_first_error(const std::string& log) {
    for (const std::string& line : run_log_lines(log)) {
        if (run_log_is_error(line)) return line;
    }
    return "";
}
