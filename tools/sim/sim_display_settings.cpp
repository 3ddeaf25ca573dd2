// The displays' settings files on a card folder.
#include "sim_display_settings.h"

#include <cjson/cJSON.h>

#include <fstream>
#include <iterator>

#include "applications/services/back_display/back_display_convert.h"
#include "applications/services/front_display/front_display_encode.h"

namespace fs = std::filesystem;

namespace {

struct DisplayService {
    const char* name; // the service's folder under apps_data
    int32_t automatic;
};

constexpr DisplayService kDisplays[] = {
    {"back_display", kBackDisplayBrightnessAuto},
    {"front_display", kFrontDisplayBrightnessAuto},
};

fs::path settings_of(const fs::path& card, const DisplayService& d) {
    return card / "ext/apps_data" / d.name / "config.json";
}

// Gives null both for a file that cannot be opened and for text that is not JSON. The caller owns
// the result and must pass it to cJSON_Delete, which accepts null.
cJSON* read_settings(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cJSON_Parse(text.c_str());
}

} // namespace

bool sim_display_settings_write(const fs::path& card, int percent, std::string* error) {
    for (const DisplayService& d : kDisplays) {
        const fs::path path = settings_of(card, d);
        cJSON* settings = read_settings(path);
        // Null and valid JSON of another kind, such as an array, are both replaced by a new
        // object.
        if (!cJSON_IsObject(settings)) {
            cJSON_Delete(settings);
            settings = cJSON_CreateObject();
        }
        // Adding a key does not replace one of the same name. Without the deletion the object
        // would hold two, and a lookup would find the old one first.
        cJSON_DeleteItemFromObjectCaseSensitive(settings, "brightness");
        cJSON_AddNumberToObject(settings, "brightness", percent < 0 ? d.automatic : percent);
        char* text = cJSON_Print(settings);
        cJSON_Delete(settings);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text << "\n";
        cJSON_free(text);
        out.close();
        // This one test covers the open, the write and the final flush. It also catches a folder
        // that could not be created, since the open then fails.
        if (!out) {
            *error = path.string() + ": cannot write the display's settings";
            return false;
        }
    }
    return true;
}

// The caller owns the returned object and must delete it.
cJSON* sim_display_settings_read(const fs::path& card) {
    cJSON* shown = cJSON_CreateObject();
    for (const DisplayService& d : kDisplays) {
        cJSON* settings = read_settings(settings_of(card, d));
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(settings, "brightness");
        // The last comparison refuses fractions: 50.5 has the integer value 50, which differs, so
        // it is shown as "auto". 255 is out of range and ends there too.
        const bool percent = cJSON_IsNumber(value) && value->valuedouble >= 0 && value->valuedouble <= 100 &&
                             value->valuedouble == double(value->valueint);
        if (percent) {
            cJSON_AddNumberToObject(shown, d.name, value->valueint);
        } else {
            cJSON_AddStringToObject(shown, d.name, "auto");
        }
        cJSON_Delete(settings);
    }
    return shown;
}
