// The text format of the virtual hardware files: "key = value" lines, '#'
// starts a comment, blank lines are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

// Calls `apply` for every line; stops at the first line without '=' or that
// `apply` refuses, with "<path>:<line>: malformed <what> line: <text>" in
// `error`.
bool sim_mcu_read_settings(std::istream& in, const std::string& path, const char* what,
    const std::function<bool(const std::string& key, const std::string& value)>& apply, std::string* error);

// Hex bytes, colons and spaces between them allowed; at most `max`.
bool sim_mcu_parse_hex(const std::string& text, uint8_t* out, size_t max, size_t* count);
// A decimal, 0x-hexadecimal or 0-octal number up to `max`.
bool sim_mcu_parse_number(const std::string& text, uint64_t max, uint64_t* value);
