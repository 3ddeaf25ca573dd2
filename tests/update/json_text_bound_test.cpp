// JSON texts from the card (the session file, the display settings, the
// package manifest) are parsed only within 1024 values and 8 levels of
// nesting: within the 64 KiB size cap, a file of small values made the
// parser ask for more than the whole heap. A text beyond the bounds is
// treated as one that is not JSON.
#include <gtest/gtest.h>

#include "applications/system/updater/session/updater_session_config.h"
#include "lib/opal/core/memmgr.h"
#include "lib/toolbox/json_helper.h"
#include "lib/toolbox/update_lib/update_config.h"
#include "tests/update/update_fixture.h"

using namespace update_test;

namespace {

constexpr size_t kHeapFloor = 1u << 20;

// An object of one array of `values` - 2 numbers: counted as `values` (one,
// the brace, the bracket and the commas between the numbers).
std::string object_of_values(size_t values) {
    std::string text = "{\"a\": [";
    for (size_t i = 0; i + 2 < values; i++) text += i == 0 ? "0" : ",0";
    return text + "]}";
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct TextCase {
    const char* name;
    std::string text;
    bool bounded;
};

TEST(JsonTextBound, CountsValuesAndNestingOutsideStrings) {
    // The count is an upper bound of the values: 1, plus every comma and
    // opening bracket or brace.
    const TextCase cases[] = {
        {"session file", R"({"do_update_u5_firmware": true, "do_update_resources": false})", true},
        {"1024 counted", object_of_values(1024), true},
        {"1025 counted", object_of_values(1025), false},
        {"8 levels", nested(8), true},
        {"9 levels", nested(9), false},
        {"brackets and commas inside a string", "{\"a\": \"" + std::string(5000, ',') + nested(20) + "\"}", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(2000, ',') + "\"]", true},
        {"closing brackets never go below the top", std::string(50, ']') + nested(8), true},
    };
    std::vector<bool> got;
    const DeviceRun run = run_firmware([&] {
        for (const TextCase& c : cases) got.push_back(json_text_is_bounded(c.text.c_str(), c.text.size()));
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].bounded) << cases[i].name;
}

// 64 KiB of "0," as the session file: read as an unusable file, every switch
// on, the file rewritten with the four switches.
TEST(JsonTextBound, ASessionFileOfManySmallValuesTakesTheDefaults) {
    std::string text = "{\"do_update_resources\": false, \"x\": [0";
    while (text.size() < JSON_CONFIG_FILE_SIZE_MAX - 4) text += ",0";
    write_file(card_ext() / ".update_session.json", text + "]}");
    UpdaterSessionConfig config = {false, false, false, false};
    size_t min_free = 0;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        updater_session_config_load(&config);
        min_free = xPortGetMinimumEverFreeHeapSize();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(config.do_update_u5_firmware && config.do_update_917_firmware && config.do_update_917_radio_stack &&
                config.do_update_resources);
    const std::string rewritten = read_file(card_ext() / ".update_session.json");
    EXPECT_NE(rewritten.find("\"do_update_resources\":\ttrue"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("\"x\""), std::string::npos) << rewritten;
    EXPECT_GT(min_free, kHeapFloor);
}

// A manifest beyond the bounds is an invalid manifest, like one that is not
// JSON; the same keys with a few more values are read.
TEST(JsonTextBound, AManifestBeyondTheBoundsIsInvalid) {
    const std::string keys = R"({"version": 1, "target": 255, "updater_stage": "stage.bin", "extra": )";
    struct ManifestCase {
        std::string extra;
        UpdateConfigValidation expected;
    };
    const ManifestCase cases[] = {
        {object_of_values(20), UpdateConfigValidationTargetMismatch}, // parsed: the target is checked next
        {object_of_values(1100), UpdateConfigValidationManifestInvalid},
        {nested(12), UpdateConfigValidationManifestInvalid},
    };
    std::vector<UpdateConfigValidation> got;
    size_t min_free = 0;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        for (const ManifestCase& c : cases) {
            write_file(card_ext() / "pkg/update.json", keys + c.extra + "}");
            UpdateConfig* config = update_config_alloc();
            got.push_back(update_config_load(config, "/ext/pkg/update.json"));
            update_config_free(config);
        }
        min_free = xPortGetMinimumEverFreeHeapSize();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].expected) << i;
    EXPECT_GT(min_free, kHeapFloor);
}

} // namespace
