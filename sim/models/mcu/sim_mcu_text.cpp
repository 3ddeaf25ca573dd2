// The text format of the virtual hardware files.

#include "sim/models/mcu/sim_mcu_text.h"

#include <cstdlib>

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends parses the same. Text made of
// blanks alone gives an empty string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

bool sim_mcu_read_settings(std::istream& in, const std::string& path, const char* what,
    const std::function<bool(const std::string& key, const std::string& value)>& apply, std::string* error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        // The comment goes before the trim, so blanks in front of a '#' vanish too. Without a '#',
        // find gives npos and substr keeps the whole line. A value therefore cannot contain '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto equals = line.find('=');
        // The split is at the first '=', so a value may hold further ones.
        if (equals == std::string::npos || !apply(trim(line.substr(0, equals)), trim(line.substr(equals + 1)))) {
            *error = path + ":" + std::to_string(number) + ": malformed " + what + " line: " + line;
            return false;
        }
    }
    return true;
}

bool sim_mcu_parse_hex(const std::string& text, uint8_t* out, size_t max, size_t* count) {
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        digits += c;
    }
    // Both checks come before the first write to `out`; a bad digit is found later, when earlier
    // bytes are already stored.
    if (digits.size() % 2 != 0 || digits.size() / 2 > max) return false;
    for (size_t i = 0; i < digits.size() / 2; i++) {
        const char pair[3] = {digits[2 * i], digits[2 * i + 1], 0};
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair, &end, 16);
        if (*end != 0) return false;
        out[i] = uint8_t(v);
    }
    *count = digits.size() / 2;
    return true;
}

bool sim_mcu_parse_number(const std::string& text, uint64_t max, uint64_t* value) {
    // strtoull accepts a minus sign and wraps the result to a huge number.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || v > max) return false;
    *value = v;
    return true;
}
