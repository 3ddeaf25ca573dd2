// The package configuration on the virtual device: the pointer file, the
// manifest's fields and the checks of update_config_load in their order, the
// session file with its defaults and write-back.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "applications/system/updater/session/updater_session_config.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/update_lib/update_config.h"
#include "tests/update/update_fixture.h"

using namespace update_test;

namespace {

// Writes small package, pointer and session files to a card, loads them on the virtual device and
// compares results, parsed fields and log text with tables of expected values. Rows run inside
// run_with_storage and are judged after it returns, so the device body mostly copies values into
// vectors owned by the test. A crash check comes before the comparisons, because a stopped run
// would leave those vectors short. The stage image here is shared by the manifest builder, which
// takes its CRC, and by the tests that write it as stage.bin; the two must stay the same bytes for
// a load to succeed.
const std::string kStage = "updater stage image";

// Negative target or crc means "use the matching value": the build's hardware target and the real
// CRC of kStage. A row therefore spells out only the field it wants wrong. The text in extra is
// pasted before the closing brace, so it must begin with a comma, as in ', "updater_dfu": "x"'.
std::string manifest_json(const std::string& extra, int version = 1, long target = -1, long crc = -1) {
    const long t = target >= 0 ? target : sim_mcu_build_hw_target();
    const unsigned long c = crc >= 0 ? static_cast<unsigned long>(crc) : crc32(kStage);
    return "{\"version\": " + std::to_string(version) + ", \"target\": " + std::to_string(t) +
           ", \"updater_stage_crc32\": " + std::to_string(c) + ", \"updater_stage\": \"stage.bin\"" + extra + "}";
}

} // namespace

// Each row is a package in /ext/update/pkg; the result and the log line that
// names the cause.
TEST(UpdateConfigLoad, ChecksRunInOrderAndTheFirstFailureDecides) {
    struct Case {
        const char* name;
        std::string manifest; // empty: no manifest file at all
        bool stage_file;
        UpdateConfigValidation result;
        const char* log_line;
    };
    const Case cases[] = {
        {"ok", manifest_json(""), true, UpdateConfigValidationOK,
            "Updater stage from manifest: /ext/update/c0/stage.bin"},
        {"missing", "", false, UpdateConfigValidationManifestPathInvalid,
            "Failed to open manifest '/ext/update/c1/update.json'"},
        {"empty_file", "\x01", false, UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"not_json", "{\"version\": 1,", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"version_2", manifest_json("", 2), true, UpdateConfigValidationOutdatedManifestVersion,
            "Manifest version mismatch: expected 1, got 2"},
        // A string is not a number: version 0, and the version fails before the target.
        {"version_string", "{\"version\": \"1\", \"target\": 250}", true, UpdateConfigValidationOutdatedManifestVersion,
            "Manifest version mismatch: expected 1, got 0"},
        // Target before the stage file: its CRC would match.
        {"target", manifest_json("", 1, 3), true, UpdateConfigValidationTargetMismatch,
            "Target mismatch: manifest for '3', device is '7'"},
        {"no_stage_path", "{\"version\": 1, \"target\": 7}", false, UpdateConfigValidationStageMissing,
            "Stage path is empty in manifest"},
        {"no_stage_file", manifest_json(""), false, UpdateConfigValidationStageMissing,
            "Failed to open stage file /ext/update/c8/stage.bin"},
        {"stage_crc", manifest_json("", 1, -1, 1234), true, UpdateConfigValidationStageIntegrityError,
            "CRC mismatch: expected 000004D2, got "},
        // A manifest path that climbs out of the package folder.
        {"dotdot", manifest_json(", \"updater_dfu\": \"fw/../../../other/fw.dfu\""), true,
            UpdateConfigValidationManifestInvalid, "Manifest path leaves the package folder"},
    };
    ASSERT_EQ(sim_mcu_build_hw_target(), 7) << "the log lines above assume target 7";
    for (size_t i = 0; i < std::size(cases); i++) {
        const fs::path pkg = card_ext() / "update" / ("c" + std::to_string(i));
        fs::create_directories(pkg);
        // "\x01" stands for an empty file.
        if (!cases[i].manifest.empty())
            write_file(pkg / "update.json", cases[i].manifest == "\x01" ? "" : cases[i].manifest);
        if (cases[i].stage_file) write_file(pkg / "stage.bin", kStage);
    }
    std::vector<UpdateConfigValidation> results;
    std::vector<std::string> logs;
    DeviceRun run = run_with_storage({}, [&](Storage*) {
        for (size_t i = 0; i < std::size(cases); i++) {
            UpdateConfig* config = update_config_alloc();
            const std::string path = "/ext/update/c" + std::to_string(i) + "/update.json";
            results.push_back(update_config_load(config, path.c_str()));
            update_config_free(config);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i], cases[i].result) << cases[i].name;
        EXPECT_NE(run.log.find(cases[i].log_line), std::string::npos) << cases[i].name << ": " << cases[i].log_line;
    }
}

TEST(UpdateConfigLoad, PathsArePlacedInThePackageFolder) {
    write_file(card_ext() / "update" / "pkg" / "update.json",
        manifest_json(", \"updater_dfu\": \"firmware.dfu\", \"updater_resources\": \"/sub/res.tar/\", "
                      "\"updater_sil_fw\": \" fw.bin \", \"update_name\": \"/keep/\""));
    write_file(card_ext() / "update" / "pkg" / "stage.bin", kStage);
    std::vector<std::string> paths;
    std::string name;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        UpdateConfig* config = update_config_alloc();
        EXPECT_EQ(update_config_load(config, "/ext/update/pkg/update.json"), UpdateConfigValidationOK);
        const UpdateManifest* m = update_config_get_manifest(config);
        for (int p = 0; p < UpdateManifestPathCount; p++) {
            paths.push_back(opal_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath(p))));
        }
        EXPECT_EQ(updater_manifest_get_path(m, UpdateManifestPathCount), nullptr);
        name = opal_string_get_cstr(m->update_name);
        update_config_free(config);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(paths, (std::vector<std::string>{"/ext/update/pkg/stage.bin", "/ext/update/pkg/sub/res.tar",
                         "/ext/update/pkg/fw.bin", "", "/ext/update/pkg/firmware.dfu"}));
    EXPECT_EQ(name, "/keep/");
}

// Paths written from the package folder itself, as packing tools name
// archive members: a leading "./" is the folder. Every row's file exists
// under its expected name, and the stage row only loads when its file is
// found there.
TEST(UpdateConfigLoad, LeadingDotSlashIsThePackageFolder) {
    struct Case {
        const char* key;
        const char* value;
        const char* placed;
    };
    const Case cases[] = {
        {"updater_stage", "./stage.bin", "/ext/update/pkg/stage.bin"},
        {"updater_sil_radio_fw", "./m4.rps", "/ext/update/pkg/m4.rps"},
        {"updater_resources", "././sub/res.tar", "/ext/update/pkg/sub/res.tar"},
        {"updater_sil_fw", "/./fw.bin", "/ext/update/pkg/fw.bin"},
        {"updater_dfu", " ./.hidden.dfu", "/ext/update/pkg/.hidden.dfu"},
    };
    std::string manifest = "{\"version\": 1, \"target\": " + std::to_string(sim_mcu_build_hw_target()) +
                           ", \"updater_stage_crc32\": " + std::to_string(crc32(kStage));
    for (const Case& c : cases) {
        manifest += std::string(", \"") + c.key + "\": \"" + c.value + "\"";
        write_file(
            card_ext() / (std::string(c.placed).substr(5)), c.key == std::string("updater_stage") ? kStage : "x");
    }
    write_file(card_ext() / "update" / "pkg" / "update.json", manifest + "}");
    UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
    std::vector<std::string> placed;
    std::vector<bool> found;
    const DeviceRun run = run_with_storage({}, [&](Storage* storage) {
        UpdateConfig* config = update_config_alloc();
        result = update_config_load(config, "/ext/update/pkg/update.json");
        const UpdateManifest* m = update_config_get_manifest(config);
        for (const UpdateManifestPath p : {UpdateManifestPathStage, UpdateManifestPath917Radio,
                 UpdateManifestPathResources, UpdateManifestPath917, UpdateManifestPathDfu}) {
            placed.push_back(opal_string_get_cstr(updater_manifest_get_path(m, p)));
            found.push_back(storage_file_exists(storage, placed.back().c_str()));
        }
        update_config_free(config);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(result, UpdateConfigValidationOK) << run.log;
    ASSERT_EQ(placed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(placed[i], cases[i].placed) << cases[i].value;
        EXPECT_TRUE(found[i]) << cases[i].placed;
    }
}

TEST(UpdateManifestParse, NumbersAndTypesFallBackToDefaults) {
    struct Case {
        const char* json;
        bool ok;
        uint32_t version, crc;
        uint8_t target;
        const char* dfu;
    };
    const Case cases[] = {
        {"{\"version\": 1, \"target\": 7, \"updater_stage_crc32\": 4294967295, \"updater_dfu\": \"a.dfu\"}", true, 1,
            0xFFFFFFFFu, 7, "a.dfu"},
        // Truncation toward zero, saturation, low 8 bits of the target.
        {"{\"version\": 1.9, \"target\": 263, \"updater_stage_crc32\": 9e12}", true, 1, 0xFFFFFFFFu, 7, ""},
        {"{\"version\": -4, \"target\": -1, \"updater_stage_crc32\": -1}", true, 0, 0, 0, ""},
        // Wrong types take the defaults.
        {"{\"version\": true, \"target\": \"7\", \"updater_dfu\": 5}", true, 0, 0, 0, ""},
        {"[1, 2, 3]", true, 0, 0, 0, ""},
        {"{\"version\": 1,", false, 77, 77, 77, "kept"},
    };
    std::vector<UpdateManifest> got;
    std::vector<bool> oks;
    std::vector<std::string> dfus;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        for (const Case& c : cases) {
            UpdateManifest* m = updater_manifest_alloc();
            m->version = m->updater_stage_crc32 = m->target = 77;
            opal_string_set_str(m->updater_dfu, "kept");
            oks.push_back(updater_manifest_init_from_memory(m, c.json, strlen(c.json)));
            got.push_back(*m);
            dfus.push_back(opal_string_get_cstr(m->updater_dfu));
            updater_manifest_free(m);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(oks[i], cases[i].ok) << cases[i].json;
        EXPECT_EQ(got[i].version, cases[i].version) << cases[i].json;
        EXPECT_EQ(got[i].updater_stage_crc32, cases[i].crc) << cases[i].json;
        EXPECT_EQ(got[i].target, cases[i].target) << cases[i].json;
        EXPECT_EQ(dfus[i], cases[i].dfu) << cases[i].json;
    }
}

TEST(UpdatePointerFile, ReadsTheStoredBytesExactly) {
    struct Case {
        std::string content; // "<none>": no file
        bool ok;
        std::string path;
        const char* log_line;
    };
    const Case cases[] = {
        {"/ext/update/pkg/update.json", true, "/ext/update/pkg/update.json",
            "Update path read: '/ext/update/pkg/update.json'"},
        // A line break is kept: the manifest then fails to open.
        {"/ext/a.json\n", true, "/ext/a.json\n", nullptr},
        {"", false, "", "Ptr read failed: "},
        {std::string(300, 'x'), true, std::string(255, 'x'), nullptr},
        {"<none>", false, "", "Ptr open failed: /ext/.sys_update.txt, Err: "},
    };
    std::vector<bool> oks;
    std::vector<std::string> paths;
    std::vector<std::string> logs;
    const DeviceRun run = run_with_storage({}, [&](Storage* storage) {
        opal_log_set_level(OpalLogLevelDebug); // the path read is a Debug line
        for (const Case& c : cases) {
            // The test thread writes the pointer file as the preparing side would.
            storage_common_remove(storage, UPDATE_CONFIG_POINTER_PATH);
            if (c.content != "<none>") {
                File* f = storage_file_alloc(storage);
                storage_file_open(f, UPDATE_CONFIG_POINTER_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS);
                storage_file_write(f, c.content.data(), c.content.size());
                storage_file_free(f);
            }
            OpalString* out = opal_string_alloc_set_str("stale");
            oks.push_back(update_config_read_pointer_file(storage, out));
            paths.push_back(opal_string_get_cstr(out));
            opal_string_free(out);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(oks[i], cases[i].ok) << i;
        EXPECT_EQ(paths[i], cases[i].path) << i;
        if (cases[i].log_line) {
            EXPECT_NE(run.log.find(cases[i].log_line), std::string::npos) << cases[i].log_line;
        }
    }
    EXPECT_NE(run.log.find("Ptr read failed: OK, Bytes: 0"), std::string::npos) << run.log;
}

// The session file after loading: what the switches hold and what the file
// holds, read back with the host's own cJSON.
TEST(UpdaterSessionConfig, CompletesTheFileWithDefaults) {
    struct Case {
        std::string content; // "<none>": no file
        UpdaterSessionConfig expected;
    };
    const Case cases[] = {
        {"{\"do_update_resources\": false}", {true, true, true, false}},
        {"<none>", {true, true, true, true}},
        {"", {true, true, true, true}},
        {"not json", {true, true, true, true}},
        // 1 and "false" are not booleans: true, and rewritten as true.
        {"{\"do_update_u5_firmware\": 1, \"do_update_917_firmware\": \"false\", \"do_update_917_radio_stack\": false, "
         "\"do_update_resources\": true}",
            {true, true, false, true}},
    };
    const fs::path session = card_ext() / ".update_session.json";
    std::vector<UpdaterSessionConfig> got;
    std::vector<std::string> files;
    std::vector<bool> loads;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        for (const Case& c : cases) {
            fs::remove(session);
            if (c.content != "<none>") write_file(session, c.content);
            UpdaterSessionConfig config = {false, false, false, false};
            loads.push_back(updater_session_config_load(&config));
            got.push_back(config);
            files.push_back(read_file(session));
        }
        EXPECT_TRUE(updater_session_config_delete());
        EXPECT_FALSE(fs::exists(session));
        // Deleting a file that is not there succeeds.
        EXPECT_TRUE(updater_session_config_delete());
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    const char* keys[] = {
        "do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack", "do_update_resources"};
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_TRUE(loads[i]) << i;
        const bool want[] = {cases[i].expected.do_update_u5_firmware, cases[i].expected.do_update_917_firmware,
            cases[i].expected.do_update_917_radio_stack, cases[i].expected.do_update_resources};
        const bool have[] = {got[i].do_update_u5_firmware, got[i].do_update_917_firmware,
            got[i].do_update_917_radio_stack, got[i].do_update_resources};
        cJSON* root = cJSON_Parse(files[i].c_str());
        ASSERT_NE(root, nullptr) << "case " << i << ": " << files[i];
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(have[k], want[k]) << "case " << i << " " << keys[k];
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, keys[k]);
            ASSERT_TRUE(cJSON_IsBool(item)) << "case " << i << " " << keys[k] << ": " << files[i];
            EXPECT_EQ(cJSON_IsTrue(item) != 0, want[k]) << "case " << i << " " << keys[k];
        }
        cJSON_Delete(root);
    }
}
