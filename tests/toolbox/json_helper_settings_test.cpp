// JSON settings files through the storage service on a host card. The files
// left on the card are parsed again by cJSON on the host side, independently
// of the document the module kept.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <string>

#include "lib/toolbox/json_helper.h"
#include "sim/device/sim_fault.h"
#include "tests/storage/storage_service_fixture.h"

namespace {

using namespace storage_test;

class JsonSettings : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }

    // The card file as JSON (null when it is no valid JSON). Called after the
    // device has stopped: cJSON is put back on the host's allocator, as the
    // firmware's heap belongs to the device.
    cJSON* parse_card_file(const fs::path& path) {
        cJSON_InitHooks(nullptr);
        return cJSON_Parse(read_host_file(path).c_str());
    }

    HostCard card;
};

TEST_F(JsonSettings, MissingFileGetsTheDefaultAndIsCreated) {
    with_storage([&](Storage*) {
        run_as_app("front_display", [&] {
            int brightness = 0;
            const int fallback = 255;
            EXPECT_EQ(json_config_read_single_int("/data/config.json", "brightness", &brightness, &fallback),
                JsonConfigStatusMissing);
            EXPECT_EQ(brightness, 255);
            // Read again: now it is there.
            brightness = 0;
            EXPECT_EQ(json_config_read_single_int("/data/config.json", "brightness", &brightness, &fallback),
                JsonConfigStatusOk);
            EXPECT_EQ(brightness, 255);
        });
    });
    cJSON* doc = parse_card_file(card.ext() / "apps_data" / "front_display" / "config.json");
    ASSERT_TRUE(cJSON_IsObject(doc));
    EXPECT_EQ(cJSON_GetArraySize(doc), 1);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "brightness")->valueint, 255);
    cJSON_Delete(doc);
}

TEST_F(JsonSettings, ValuesOfTheWrongKindTakeTheDefault) {
    write_host_file(
        card.ext() / "s.json", R"({"frac": 12.7, "text": "12", "big": 1e12, "neg": -5, "flag": false, "num_flag": 1})");
    with_storage([&](Storage*) {
        JsonConfig* cfg = json_config_alloc();
        ASSERT_EQ(json_config_open(cfg, "/ext/s.json"), JsonConfigStatusOk);
        const int d = 7;
        const bool t = true;
        struct {
            const char* key;
            JsonConfigStatus status;
            int value;
        } ints[] = {
            {"frac", JsonConfigStatusOk, 12},
            {"text", JsonConfigStatusMissing, 7},
            {"big", JsonConfigStatusOk, INT_MAX},
            {"neg", JsonConfigStatusOk, -5},
            {"absent", JsonConfigStatusMissing, 7},
        };
        for (const auto& c : ints) {
            int v = 0;
            EXPECT_EQ(json_config_read_int(cfg, c.key, &v, &d), c.status) << c.key;
            EXPECT_EQ(v, c.value) << c.key;
        }
        bool b = true;
        EXPECT_EQ(json_config_read_bool(cfg, "flag", &b, &t), JsonConfigStatusOk);
        EXPECT_FALSE(b);
        EXPECT_EQ(json_config_read_bool(cfg, "num_flag", &b, &t), JsonConfigStatusMissing);
        EXPECT_TRUE(b);
        int untouched = 99;
        EXPECT_EQ(json_config_read_int(cfg, "nothing", &untouched, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(untouched, 99) << "without a default the value stays";
        EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
    });
    cJSON* doc = parse_card_file(card.ext() / "s.json");
    ASSERT_TRUE(cJSON_IsObject(doc));
    EXPECT_EQ(cJSON_GetObjectItem(doc, "text")->valueint, 7);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "num_flag")));
    EXPECT_EQ(cJSON_GetObjectItem(doc, "absent")->valueint, 7);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "nothing"), nullptr);
    cJSON_Delete(doc);
}

TEST_F(JsonSettings, WritingAKeyTwiceLeavesOneItemWithTheLastValue) {
    with_storage([&](Storage*) {
        JsonConfig* cfg = json_config_alloc();
        EXPECT_EQ(json_config_open(cfg, "/ext/w.json"), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_write_int(cfg, "a", 1), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_bool(cfg, "b", true), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(cfg, "a", 2), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_int("/ext/w.json", "c", 3), JsonConfigStatusOk);
    });
    cJSON* doc = parse_card_file(card.ext() / "w.json");
    ASSERT_TRUE(cJSON_IsObject(doc));
    ASSERT_EQ(cJSON_GetArraySize(doc), 3);
    // A rewritten key moves to the end.
    EXPECT_STREQ(cJSON_GetArrayItem(doc, 0)->string, "b");
    EXPECT_STREQ(cJSON_GetArrayItem(doc, 1)->string, "a");
    EXPECT_EQ(cJSON_GetArrayItem(doc, 1)->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "c")->valueint, 3);
    cJSON_Delete(doc);
}

// Text that is no JSON object, or a file too big to hold in memory, counts
// as an empty document and is replaced on the next write-back.
TEST_F(JsonSettings, UnusableFilesAreReplacedByAValidDocument) {
    struct {
        const char* name;
        std::string content;
    } files[] = {
        {"broken.json", R"({"brightness": 10)"},
        {"array.json", "[1, 2]"},
        {"huge.json", "{\"pad\": \"" + std::string(70 * 1024, 'x') + "\", \"brightness\": 10}"},
    };
    for (const auto& f : files) write_host_file(card.ext() / f.name, f.content);
    with_storage([&](Storage*) {
        for (const auto& f : files) {
            int v = 0;
            const int d = 128;
            const std::string path = std::string("/ext/") + f.name;
            EXPECT_EQ(json_config_read_single_int(path.c_str(), "brightness", &v, &d), JsonConfigStatusMissing)
                << f.name;
            EXPECT_EQ(v, 128) << f.name;
        }
    });
    for (const auto& f : files) {
        cJSON* doc = parse_card_file(card.ext() / f.name);
        ASSERT_TRUE(cJSON_IsObject(doc)) << f.name;
        EXPECT_EQ(cJSON_GetArraySize(doc), 1) << f.name;
        EXPECT_EQ(cJSON_GetObjectItem(doc, "brightness")->valueint, 128) << f.name;
        cJSON_Delete(doc);
    }
}

TEST_F(JsonSettings, UnopenablePathGivesTheDefaultAndWritesNothing) {
    with_storage([&](Storage*) {
        int v = 0;
        const int d = 42;
        // The backup volume is read-only, and /nowhere is on no volume.
        EXPECT_EQ(json_config_read_single_int("/bkp/config.json", "k", &v, &d), JsonConfigStatusError);
        EXPECT_EQ(v, 42);
        EXPECT_EQ(json_config_read_single_int("/nowhere/config.json", "k", &v, nullptr), JsonConfigStatusError);
        EXPECT_EQ(json_config_write_single_int("/bkp/config.json", "k", 1), JsonConfigStatusError);
    });
    EXPECT_FALSE(std::filesystem::exists(card.bkp() / "config.json"));
}

// A file that cannot be read gives no document; a write-back that cannot
// open its file is reported, and the file keeps its old content.
TEST_F(JsonSettings, StorageFailuresAreErrors) {
    write_host_file(card.ext() / "c.json", R"({"k": 1})");
    with_storage([&](Storage*) {
        int v = 0;
        const int d = 5;
        storage_host_inject_error(EIO); // the open itself
        EXPECT_EQ(json_config_read_single_int("/ext/c.json", "k", &v, &d), JsonConfigStatusError);
        EXPECT_EQ(v, 5);

        JsonConfig* cfg = json_config_alloc();
        ASSERT_EQ(json_config_open(cfg, "/ext/c.json"), JsonConfigStatusOk);
        json_config_write_int(cfg, "k", 2);
        storage_host_inject_error(EIO); // the write-back's open
        EXPECT_EQ(json_config_free(cfg), JsonConfigStatusError);
    });
    EXPECT_EQ(read_host_file(card.ext() / "c.json"), R"({"k": 1})");
}

// A write-back that fails says so in one Error line naming the file and the
// cause, and what became of the old settings: kept when the file could not
// be opened for writing, lost when the write failed after the truncation.
TEST_F(JsonSettings, FailedWriteBackIsLoggedWithWhatBecameOfTheFile) {
    struct Case {
        const char* file;
        bool fail_open; // else the write after the open fails
        const char* line;
        bool old_kept;
    };
    const Case cases[] = {
        {"c.json", true, "Settings /ext/c.json not written, cause internal error: the old file is kept", true},
        {"d.json", false,
            "Settings /ext/d.json not written, cause internal error: 0 of 11 bytes, the old settings are lost", false},
    };
    JsonConfigStatus status[2] = {JsonConfigStatusOk, JsonConfigStatusOk};
    for (const Case& c : cases) write_host_file(card.ext() / c.file, R"({"k": 1})");
    const DeviceRun run = with_storage([&](Storage*) {
        for (size_t i = 0; i < 2; i++) {
            const Case& c = cases[i];
            JsonConfig* cfg = json_config_alloc();
            ASSERT_EQ(json_config_open(cfg, (std::string("/ext/") + c.file).c_str()), JsonConfigStatusOk);
            json_config_write_int(cfg, "k", 2);
            if (c.fail_open) {
                storage_host_inject_error(EIO);
            } else {
                SimFaultPlan plan;
                plan.card_write_error = 1;
                sim_fault_set_plan(plan);
                sim_fault_boot(); // counted from here
            }
            status[i] = json_config_free(cfg);
            sim_fault_set_plan(SimFaultPlan{});
        }
    });
    sim_fault_set_plan(SimFaultPlan{});
    ASSERT_FALSE(run.crashed) << run.crash_message;
    size_t errors = 0;
    for (size_t at = run.log.find("[E]"); at != std::string::npos; at = run.log.find("[E]", at + 1)) errors++;
    EXPECT_EQ(errors, 2u) << "one line for each failure\n" << run.log;
    for (size_t i = 0; i < 2; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(status[i], JsonConfigStatusError);
        EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
        EXPECT_EQ(read_host_file(card.ext() / c.file) == R"({"k": 1})", c.old_kept);
    }
}

// The update worker's session file: four switches, each true unless stored
// as a JSON boolean; the file is rewritten with all four when any was missing.
TEST_F(JsonSettings, SessionFileSwitchesDefaultToTrue) {
    write_host_file(
        card.ext() / ".update_session.json", R"({"do_update_u5_firmware": false, "do_update_resources": "no"})");
    with_storage([&](Storage*) {
        JsonConfig* cfg = json_config_alloc();
        ASSERT_EQ(json_config_open(cfg, "/ext/.update_session.json"), JsonConfigStatusOk);
        const bool yes = true;
        const char* keys[] = {
            "do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack", "do_update_resources"};
        const bool expected[] = {false, true, true, true};
        for (int i = 0; i < 4; i++) {
            bool v = false;
            json_config_read_bool(cfg, keys[i], &v, &yes);
            EXPECT_EQ(v, expected[i]) << keys[i];
        }
        EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
    });
    cJSON* doc = parse_card_file(card.ext() / ".update_session.json");
    ASSERT_TRUE(cJSON_IsObject(doc));
    EXPECT_EQ(cJSON_GetArraySize(doc), 4);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(doc, "do_update_u5_firmware")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "do_update_resources")));
    cJSON_Delete(doc);
}

} // namespace
