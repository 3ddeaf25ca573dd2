// The device's log as the SlUpdater tests read it.
#pragma once

#include <string>

// The log without its colour sequences (ESC [ ... m).
inline std::string sl_updater_test_log_plain(const std::string& log) {
    std::string plain;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\x1b') {
            while (i < log.size() && log[i] != 'm') i++;
            continue;
        }
        plain += log[i];
    }
    return plain;
}
