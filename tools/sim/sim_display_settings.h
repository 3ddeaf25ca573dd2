// Both displays' settings files on a card folder, as the display services
// keep them: <card>/ext/apps_data/<service>/config.json, one JSON object
// whose integer "brightness" is a percentage (0 to 100) or the services'
// value for automatic (255, the light level decides).
#pragma once

#include <filesystem>
#include <string>

struct cJSON;

// Sets "brightness" in both files (the other keys of a file stay): a
// percentage, or -1 for automatic. False, with the file named, when one
// cannot be read or written.
bool sim_display_settings_write(const std::filesystem::path& card, int percent, std::string* error);

// What each service reads at boot, for result.json: {"back_display": N or
// "auto", "front_display": ...}. A file without a valid value is automatic,
// as the services take it.
cJSON* sim_display_settings_read(const std::filesystem::path& card);
