// Whole updates: packages made by bramble-pack, installed on a card folder,
// applied by bramble-sim. Each case checks the outcome and exit status, the
// status text with its code (in result.json and on the back panel's last
// picture), the flash image, and the card afterwards.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "chromium_page.h"
#include "panel_text.h"
#include "tool_test_support.h"
#include "tests/test_out.h"

namespace fs = std::filesystem;

namespace {

// Commands with their error output, as a user sees them.
ToolTestRun run(const std::string& command) { return tool_test_run(command + " 2>&1"); }

constexpr size_t kFlashSize = 4u << 20;
constexpr int kBuildTarget = BRAMBLE_HW_TARGET;

constexpr auto pattern = tool_test_pattern;

// Every file under a folder with its contents, for before/after comparisons.
constexpr auto tree_of = tool_test_tree;

struct UpdateRun : testing::Test {
    fs::path dir;
    fs::path card;
    fs::path pkg;
    std::string firmware = pattern(20000, 1);
    std::string sim_args = " --quiet --time-limit 120";
    ToolTestRun result_run{};
    std::map<std::string, std::string> card_before;

    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        dir = bramble_test_out() / "system" / (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(dir);
        card = dir / "card";
        pkg = dir / "pkg";
        tool_test_write(dir / "in/fw.bin", firmware);
        tool_test_write(dir / "in/radio.rps", pattern(3000, 2));
        tool_test_write(dir / "in/m4.rps", pattern(2000, 3));
        tool_test_write(dir / "in/stage.bin", pattern(1000, 4));
        tool_test_write(dir / "in/res/apps_assets/updater/images/install_back_12x12.bin", pattern(588, 5));
        tool_test_write(dir / "in/res/readme.txt", "resources\n");
    }

    void create(int target = kBuildTarget) {
        const ToolTestRun r =
            run(tool_test_program("bramble-pack") + " create --out " + pkg.string() + " --target " +
                std::to_string(target) + " --name test --timestamp 1 --firmware " + (dir / "in/fw.bin").string() +
                "@0x08000000 --radio " + (dir / "in/radio.rps").string() + " --m4 " + (dir / "in/m4.rps").string() +
                " --resources " + (dir / "in/res").string() + " --stage " + (dir / "in/stage.bin").string());
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void install(const std::string& only = "") {
        const ToolTestRun r = run(tool_test_program("bramble-pack") + " install --package " + pkg.string() +
                                  " --card " + card.string() + (only.empty() ? "" : " --only " + only));
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Runs the device; the card's tree before the run is kept for comparison.
    void run_device() {
        card_before = tree_of(card);
        result_run = run(tool_test_program("bramble-sim") + sim_args + " --card " + card.string() + " --out " +
                         (dir / "out").string());
    }

    std::string log() const { return tool_test_read_text(dir / "out/log.txt"); }
    std::string flash() const { return tool_test_read_text(dir / "out/flash.bin"); }

    std::string result_string(const char* key) const {
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
        const std::string value = cJSON_IsString(item) ? item->valuestring : "<none>";
        cJSON_Delete(json);
        return value;
    }

    bool result_is_true(const char* key) const {
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const bool value = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json, key));
        cJSON_Delete(json);
        return value;
    }

    bool result_is_null(const char* key) const {
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const bool value = cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(json, key));
        cJSON_Delete(json);
        return value;
    }

    // The pictures one panel took, 1:1, in order, as result.json lists them.
    std::vector<fs::path> pictures(const std::string& panel) const {
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        std::vector<fs::path> out;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(json, "screens")) {
            const std::string name = item->valuestring;
            if (name.starts_with("screens/" + panel + "-") && !name.ends_with("-large.png")) {
                out.push_back(dir / "out" / name);
            }
        }
        cJSON_Delete(json);
        return out;
    }

    // The last picture a panel took, decoded, with its lit pixels.
    struct LastPicture {
        fs::path path;
        lvgl_test::Frame frame;
        panel_text::Ink ink;
    };
    bool last_picture(const std::string& panel, LastPicture* out) const {
        const std::vector<fs::path> all = pictures(panel);
        if (all.empty() || !lvgl_test::read_png(all.back().string(), &out->frame)) {
            return false;
        }
        out->path = all.back();
        out->ink = panel_text::ink_of(out->frame);
        return true;
    }

    // The failure screen as both panels show it at the end of the run:
    // "Update failed" on each in the panel's normal font (the back panel's
    // 6 x 10 font, the front panel's 5 x 8 one), and on the back panel,
    // below it, the status with its code in the small font and the
    // secondary grey.
    void expect_failure_screen(const std::string& status) {
        EXPECT_TRUE(result_is_true("failure_screen")) << "the run did not end on the settled failure screen";
        static panel_text::TextPainter painter; // the graphics library, once per process
        LastPicture back;
        ASSERT_TRUE(last_picture("back", &back)) << "no back panel picture";
        const panel_text::Ink title = painter.draw("Update failed", &lv_font_ark_regular_10);
        const panel_text::Ink reason = painter.draw(status, &lv_font_tiny5_8);
        const auto title_at = panel_text::find(back.ink, title);
        const auto reason_at = panel_text::find(back.ink, reason);
        ASSERT_TRUE(title_at.has_value()) << "\"Update failed\" is not on " << back.path;
        ASSERT_TRUE(reason_at.has_value()) << "\"" << status << "\" is not on " << back.path;
        EXPECT_GT(reason_at->second, title_at->second);
        EXPECT_LT(panel_text::brightest_under(back.frame, reason, reason_at->first, reason_at->second),
            panel_text::brightest_under(back.frame, title, title_at->first, title_at->second))
            << "the reason is not in the secondary grey";
        LastPicture front;
        ASSERT_TRUE(last_picture("front", &front)) << "no front panel picture";
        EXPECT_TRUE(panel_text::find(front.ink, painter.draw("Update failed", &lv_font_tiny5_8)).has_value())
            << "\"Update failed\" is not on " << front.path;
    }
};

// The run explains its failure: result.json's error holds where it stopped
// (the code on the screen), the screen's text and the update's first Error
// line (after the worker's first stage line),
// and bramble-sim's last line on standard error names both texts.
void expect_error_explained(const UpdateRun& u, const std::string& status, bool log_has_error) {
    cJSON* json = cJSON_Parse(tool_test_read_text(u.dir / "out/result.json").c_str());
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(json, "error");
    ASSERT_TRUE(cJSON_IsObject(error)) << "no error object in result.json";
    int stage = -1, percent = -1;
    ASSERT_EQ(sscanf(status.c_str() + status.find("#["), "#[%d-%d]", &stage, &percent), 2) << status;
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(error, "text");
    EXPECT_TRUE(cJSON_IsString(text) && text->valuestring == status);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(error, "stage")), stage);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(error, "percent")), percent);
    // The first line logged at Error level after the worker's first stage
    // line (else the log's first Error line), read off the raw log: the
    // level letter follows the colour escape.
    const std::string log = u.log();
    const auto error_line_from = [&log](size_t from) {
        const size_t at = log.find("m[E][", from);
        if (at == std::string::npos) return std::string();
        const size_t begin = log.rfind('\n', at) + 1; // npos + 1 is 0
        const std::string raw = log.substr(begin, log.find('\r', at) - begin);
        return std::regex_replace(raw, std::regex("\x1b\\[[0-9;]*m"), "");
    };
    const std::string first = error_line_from(0);
    const size_t update = log.find("[UpdExecWorker] \x1b[0mStage ");
    std::string first_since = update == std::string::npos ? std::string() : error_line_from(update);
    if (first_since.empty()) first_since = first;
    const cJSON* line = cJSON_GetObjectItemCaseSensitive(error, "log_line");
    if (log_has_error) {
        EXPECT_FALSE(first.empty()) << "the log has no Error line";
        EXPECT_TRUE(cJSON_IsString(line) && line->valuestring == first_since)
            << (cJSON_IsString(line) ? line->valuestring : "null") << " is not the update's first Error line "
            << first_since;
    } else {
        EXPECT_TRUE(cJSON_IsNull(line));
    }
    cJSON_Delete(json);
    std::string out = u.result_run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string last = out.substr(out.rfind('\n') + 1);
    std::string shown = status;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    EXPECT_NE(last.find("\"" + shown + "\""), std::string::npos) << last;
    if (log_has_error) {
        EXPECT_NE(last.find("\"" + first_since + "\""), std::string::npos) << last;
    }
}

std::string erased_flash() { return std::string(kFlashSize, '\xff'); }

struct SuccessCase {
    const char* only; // --only of the install, empty: everything
    bool firmware;    // the flash gets the firmware
    bool resources;   // the card gets the resource tree
};

const SuccessCase kSuccessCases[] = {
    {"", true, true},
    {"firmware", true, false},
    {"resources", false, true},
    {"radio", false, false},
    {"m4", false, false},
};

TEST_F(UpdateRun, EachComponentAloneAndAllTogetherEndInAReset) {
    create();
    for (const SuccessCase& c : kSuccessCases) {
        SCOPED_TRACE(std::string("--only ") + c.only);
        fs::remove_all(card);
        install(c.only);
        run_device();
        EXPECT_EQ(result_string("outcome"), "reset") << result_run.out;
        EXPECT_EQ(result_run.status, 0);
        EXPECT_EQ(result_string("status"), "Restarting...");
        EXPECT_TRUE(result_is_null("error"));
        std::string expected_flash = erased_flash();
        if (c.firmware) {
            expected_flash.replace(0, firmware.size(), firmware);
        }
        EXPECT_TRUE(flash() == expected_flash) << "flash image differs";
        // The session file goes after success; the pointer and the package stay.
        EXPECT_FALSE(fs::exists(card / "ext/.update_session.json"));
        EXPECT_TRUE(fs::exists(card / "ext/.sys_update.txt"));
        EXPECT_EQ(tool_test_read_text(card / "ext/pkg/update.json"), tool_test_read_text(pkg / "update.json"));
        if (c.resources) {
            EXPECT_EQ(tool_test_read_text(card / "ext/readme.txt"), "resources\n");
            EXPECT_EQ(tool_test_read_text(card / "ext/apps_assets/updater/images/install_back_12x12.bin"),
                tool_test_read_text(dir / "in/res/apps_assets/updater/images/install_back_12x12.bin"));
            EXPECT_NE(tool_test_read_text(card / "ext/Manifest").find("F:"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(card / "ext/Manifest"));
        }
    }
}

TEST_F(UpdateRun, ASecondUpdateReplacesTheResourceTreeItListed) {
    create();
    install("resources");
    run_device();
    ASSERT_EQ(result_string("outcome"), "reset") << result_run.out;
    // The next package drops readme.txt: the old manifest removes it.
    fs::remove(dir / "in/res/readme.txt");
    tool_test_write(dir / "in/res/new.txt", "new\n");
    create();
    install("resources");
    run_device();
    ASSERT_EQ(result_string("outcome"), "reset") << result_run.out;
    EXPECT_FALSE(fs::exists(card / "ext/readme.txt"));
    EXPECT_EQ(tool_test_read_text(card / "ext/new.txt"), "new\n");
    EXPECT_TRUE(fs::exists(card / "ext/apps_assets/updater/images/install_back_12x12.bin"));
}

struct FailureCase {
    const char* what;
    std::function<void(UpdateRun&)> damage; // after install
    const char* status;                     // text and code on the failure screen
    bool flash_touched;
    bool log_has_error = true; // the log names the cause in an Error line
};

void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = tool_test_read_text(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    tool_test_write(path, text.replace(at, from.size(), to));
}

// Each check of the manifest stage fails at a percentage of its own row of
// the error table: the target at 13, the pointer file at 20, the manifest's
// loading at 30, its version at 40, its target at 50, then the DFU file at
// 60, the SiWx917 firmware at 70, the radio stack at 80 and the resource
// archive at 90.
const FailureCase kFailureCases[] = {
    {"device of another hardware target", [](UpdateRun& u) { u.sim_args += " --hw-target 9"; },
        "Wrong Updater HW\n#[1-13]", false},
    {"no pointer file", [](UpdateRun& u) { fs::remove(u.card / "ext/.sys_update.txt"); },
        "Manifest pointer error\n#[1-20]", false},
    {"empty pointer file", [](UpdateRun& u) { tool_test_write(u.card / "ext/.sys_update.txt", ""); },
        "Manifest pointer error\n#[1-20]", false},
    {"pointer to a missing manifest",
        [](UpdateRun& u) { tool_test_write(u.card / "ext/.sys_update.txt", "/ext/none/update.json"); },
        "Manifest load error\n#[1-30]", false},
    {"manifest that is not JSON",
        [](UpdateRun& u) { tool_test_write(u.card / "ext/pkg/update.json", "{\"version\": 1,"); },
        "Manifest load error\n#[1-30]", false},
    {"stage file changed", [](UpdateRun& u) { tool_test_write(u.card / "ext/pkg/stage.bin", "other stage"); },
        "Manifest load error\n#[1-30]", false},
    {"manifest version 2",
        [](UpdateRun& u) { replace_in(u.card / "ext/pkg/update.json", "\"version\":\t1", "\"version\": 2"); },
        "Wrong package version\n#[1-40]", false},
    {"package for another target",
        [](UpdateRun& u) { replace_in(u.card / "ext/pkg/update.json", "\"target\":\t7", "\"target\": 3"); },
        "HW Target mismatch\n#[1-50]", false},
    {"DFU file missing", [](UpdateRun& u) { fs::remove(u.card / "ext/pkg/firmware.dfu"); }, "No DFU file\n#[1-60]",
        false},
    {"SiWx917 firmware missing", [](UpdateRun& u) { fs::remove(u.card / "ext/pkg/m4.rps"); }, "No Radio file\n#[1-70]",
        false},
    {"radio stack missing", [](UpdateRun& u) { fs::remove(u.card / "ext/pkg/radio.rps"); }, "No Radio file\n#[1-80]",
        false},
    {"resource archive missing", [](UpdateRun& u) { fs::remove(u.card / "ext/pkg/resources.tar"); },
        "No resources file\n#[1-90]", false},
    // A CRC failure shows its own code, wherever the CRC pass stopped.
    {"DFU file with one byte changed",
        [](UpdateRun& u) {
            std::string dfu = tool_test_read_text(u.card / "ext/pkg/firmware.dfu");
            dfu[1000] ^= 0x01;
            tool_test_write(u.card / "ext/pkg/firmware.dfu", dfu);
        },
        "DFU file CRC mismatch\n#[2-100]", false},
};

TEST_F(UpdateRun, EachFailureShowsItsTextAndCodeAndKeepsTheSessionFile) {
    create();
    const std::string base_args = sim_args;
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(card);
        sim_args = base_args;
        install();
        c.damage(*this);
        run_device();
        EXPECT_EQ(result_string("outcome"), "failed") << result_run.out;
        EXPECT_EQ(result_run.status, 1);
        EXPECT_EQ(result_string("status"), c.status);
        expect_failure_screen(c.status);
        expect_error_explained(*this, c.status, c.log_has_error);
        if (!c.flash_touched) {
            EXPECT_TRUE(flash() == erased_flash()) << "flash was written";
        }
        // Nothing on the card changes: the session file stays for the next attempt.
        // The display services' settings files, created at their first start,
        // are not the update's.
        auto after = tree_of(card);
        std::erase_if(after,
            [&](const auto& e) { return e.first.starts_with("ext/apps_data/") && !card_before.contains(e.first); });
        EXPECT_TRUE(after == card_before) << "the card changed";
        EXPECT_TRUE(fs::exists(card / "ext/.update_session.json"));
    }
}

// Cards whose volumes the device cannot find: the pointer file is what it
// cannot read, and the screen says so.
TEST_F(UpdateRun, ACardWithoutAnMbrShowsThePointerError) {
    struct {
        const char* what;
        const char* sfdisk; // the partition table sfdisk writes; null: none at all
    } const cases[] = {
        {"no partition table", nullptr},
        {"a GPT", "label: gpt\n,\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "card.img";
        tool_test_write(image, std::string(8u << 20, '\0'));
        if (c.sfdisk != nullptr) {
            tool_test_write(dir / "table.sfdisk", c.sfdisk);
            const ToolTestRun r = run("sfdisk --quiet " + image.string() + " < " + (dir / "table.sfdisk").string());
            ASSERT_EQ(r.status, 0) << r.out;
        }
        result_run = run(tool_test_program("bramble-sim") + sim_args + " --card " + image.string() + " --out " +
                         (dir / "out").string());
        EXPECT_EQ(result_string("outcome"), "failed") << result_run.out;
        EXPECT_EQ(result_string("status"), "Manifest pointer error\n#[1-20]");
        expect_failure_screen("Manifest pointer error\n#[1-20]");
        expect_error_explained(*this, "Manifest pointer error\n#[1-20]", true);
    }
}

// The run's report as Chromium shows it: the outcome and its reason at the
// top in the outcome's colour, one timeline bar per stage, an anchor in the
// log for each stage, the log's Error lines marked, and both panels'
// filmstrips with every picture of the run decoded.
TEST_F(UpdateRun, ReportShowsOutcomeReasonTimelineAndBothPanelsInChromium) {
    std::string why;
    if (chromium_page::program(&why).empty()) GTEST_SKIP() << why;
    struct {
        const char* what;
        const char* only; // the install's --only
        std::function<void(UpdateRun&)> damage;
        const char* outcome;
        uint32_t colour;                // the top of the page
        std::vector<std::string> shown; // texts the top of the page shows
    } const cases[] = {
        {"failed: DFU file missing", "firmware", [](UpdateRun& u) { fs::remove(u.card / "ext/pkg/firmware.dfu"); },
            "failed", 0xb3261e, {"Run failed", "No DFU file\n#[1-60]", "No DFU file: /ext/pkg/firmware.dfu"}},
        {"reset after a firmware update", "firmware", [](UpdateRun&) {}, "reset", 0x1b7f3b,
            {"Run reset", "The update completed and the device reset."}},
        // The power goes at the fifth flash page erase or program.
        {"cut while writing the flash", "firmware", [](UpdateRun& u) { u.sim_args += " --cut-at flash:5"; }, "cut",
            0x1f5fa8, {"Run cut", "The power was cut."}},
    };
    create();
    const std::string base_args = sim_args;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_args = base_args;
        fs::remove_all(card);
        install(c.only);
        c.damage(*this);
        run_device();
        ASSERT_EQ(result_string("outcome"), c.outcome) << result_run.out;
        const fs::path page = dir / "out/report.html";
        ASSERT_TRUE(fs::exists(page));
        const std::string probe = chromium_page::probe(page, &why);
        ASSERT_FALSE(probe.empty()) << why;
        cJSON* seen = cJSON_Parse(probe.c_str());
        ASSERT_NE(seen, nullptr) << probe;
        const std::string header = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(seen, "header"));
        for (const std::string& text : c.shown) {
            EXPECT_NE(header.find(text), std::string::npos) << "\"" << text << "\" is not at the top:\n" << header;
        }
        // Every picture each panel took, decoded by the browser.
        const cJSON* strips = cJSON_GetObjectItemCaseSensitive(seen, "strips");
        for (const char* panel : {"back", "front"}) {
            const cJSON* strip = cJSON_GetObjectItemCaseSensitive(strips, (std::string("strip-") + panel).c_str());
            ASSERT_TRUE(cJSON_IsObject(strip)) << "no filmstrip of the " << panel << " panel";
            const double taken = double(pictures(panel).size());
            EXPECT_GT(taken, 0);
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(strip, "pictures")), taken) << panel;
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(strip, "decoded")), taken) << panel;
        }
        cJSON* result = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const int stages = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(result, "timeline"));
        cJSON_Delete(result);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(seen, "bars")), stages);
        EXPECT_GE(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(seen, "anchors")), 2);
        size_t error_lines = 0;
        const std::string text = log();
        for (size_t at = text.find("m[E]["); at != std::string::npos; at = text.find("m[E][", at + 1)) error_lines++;
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(seen, "errors")), double(error_lines));
        cJSON_Delete(seen);

        // The screenshot: the top of the page in the outcome's colour.
        const fs::path shot = dir / (std::string(c.outcome) + "-report.png");
        ASSERT_TRUE(chromium_page::screenshot(page, shot, 1280, 900, &why)) << why;
        lvgl_test::Frame picture;
        ASSERT_TRUE(lvgl_test::read_png(shot.string(), &picture)) << shot;
        EXPECT_EQ(picture.pixel(8, 8), c.colour) << shot;
        EXPECT_EQ(picture.pixel(picture.w - 8, 8), c.colour) << shot;
    }
}

// --no-report leaves the page out, and a page of an earlier run into the
// same folder does not stay to pass for this run's.
TEST_F(UpdateRun, NoReportLeavesThePageOut) {
    create();
    install("firmware");
    run_device();
    ASSERT_TRUE(fs::exists(dir / "out/report.html"));
    fs::remove_all(card);
    install("firmware");
    sim_args += " --no-report";
    run_device();
    EXPECT_EQ(result_string("outcome"), "reset") << result_run.out;
    EXPECT_TRUE(fs::exists(dir / "out/result.json"));
    EXPECT_FALSE(fs::exists(dir / "out/report.html"));
}

// --brightness sets both displays' own settings files before boot; the
// device runs at that brightness, result.json and the report say which, and
// the 1:1 pictures show it while the enlarged ones are stretched to full
// brightness either way.
TEST_F(UpdateRun, BrightnessOptionSetsBothDisplaysAndThePicturesShowIt) {
    struct {
        const char* option;  // empty: the card's settings as bramble-pack left them (none)
        const char* setting; // what result.json says both displays ran at
        int stored;          // "brightness" in the settings files afterwards
    } const cases[] = {
        {"", "auto", 255},
        {"auto", "auto", 255},
        {"100", "100", 100},
    };
    create();
    const std::string base_args = sim_args;
    std::map<std::string, int> brightest; // per case, the back panel's brightest level at 1:1
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--brightness ") + c.option);
        fs::remove_all(card);
        install("firmware");
        sim_args = base_args + (*c.option != '\0' ? std::string(" --brightness ") + c.option : "");
        run_device();
        ASSERT_EQ(result_string("outcome"), "reset") << result_run.out;
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const cJSON* ran = cJSON_GetObjectItemCaseSensitive(json, "brightness");
        for (const char* display : {"back_display", "front_display"}) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(ran, display);
            const std::string shown = cJSON_IsString(v) ? v->valuestring : std::to_string(int(cJSON_GetNumberValue(v)));
            EXPECT_EQ(shown, c.setting) << display;
            cJSON* file = cJSON_Parse(tool_test_read_text(card / "ext/apps_data" / display / "config.json").c_str());
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(file, "brightness")), c.stored) << display;
            cJSON_Delete(file);
        }
        cJSON_Delete(json);
        EXPECT_NE(tool_test_read_text(dir / "out/report.html").find("display brightness"), std::string::npos);
        // The back panel's last picture, and its enlarged view.
        LastPicture back;
        ASSERT_TRUE(last_picture("back", &back));
        int level = 0;
        for (int y = 0; y < back.frame.h; y++)
            for (int x = 0; x < back.frame.w; x++) level = std::max(level, int(back.frame.pixel(x, y) >> 16));
        brightest[c.setting] = std::max(brightest[c.setting], level);
        lvgl_test::Frame large;
        const std::string plain = back.path.string();
        ASSERT_TRUE(lvgl_test::read_png(plain.substr(0, plain.size() - 4) + "-large.png", &large));
        int large_level = 0;
        for (int y = 0; y < large.h; y++)
            for (int x = 0; x < large.w; x++) large_level = std::max(large_level, int(large.pixel(x, y) >> 16));
        EXPECT_EQ(large_level, 255) << "the enlarged picture is not stretched to full brightness";
    }
    // At the automatic level of a dark room the panel is dim; at 100 % it
    // is several times brighter.
    EXPECT_GT(brightest["100"], 3 * brightest["auto"]);
    EXPECT_GT(brightest["auto"], 0);
}

// A bad value is refused before the device boots.
TEST_F(UpdateRun, BrightnessOutOfRangeIsBadUsage) {
    create();
    install("firmware");
    for (const char* value : {"101", "-1", "dim", "50%"}) {
        SCOPED_TRACE(value);
        sim_args = std::string(" --quiet --brightness ") + value;
        run_device();
        EXPECT_EQ(result_run.status, 2) << result_run.out;
        EXPECT_NE(result_run.out.find("--brightness"), std::string::npos) << result_run.out;
    }
}

// An archive cut short is refused by the check before anything is removed
// (code 2, "Resources: cut short"): the card keeps what it had, and the
// next update with a whole archive completes.
TEST_F(UpdateRun, ResourceArchiveCutShortIsRefusedAndTheNextUpdateCompletes) {
    create();
    install("resources");
    const std::string whole = tool_test_read_text(card / "ext/pkg/resources.tar");
    tool_test_write(card / "ext/pkg/resources.tar", whole.substr(0, 1536)); // Manifest and one header
    run_device();
    EXPECT_EQ(result_string("outcome"), "failed") << result_run.out;
    EXPECT_EQ(result_string("status"), "Resources: cut short\n#[9-2]");
    expect_failure_screen(result_string("status"));
    expect_error_explained(*this, result_string("status"), true);
    EXPECT_NE(log().find("[E][UpdExecTask] \x1b[0mResource archive /ext/pkg/resources.tar refused: archive cut short"),
        std::string::npos)
        << log();
    auto after = tree_of(card);
    std::erase_if(
        after, [&](const auto& e) { return e.first.starts_with("ext/apps_data/") && !card_before.contains(e.first); });
    EXPECT_TRUE(after == card_before) << "the card changed";
    tool_test_write(card / "ext/pkg/resources.tar", whole);
    run_device();
    EXPECT_EQ(result_string("outcome"), "reset") << result_run.out;
    EXPECT_EQ(tool_test_read_text(card / "ext/readme.txt"), "resources\n");
    EXPECT_FALSE(fs::exists(card / "ext/.update_session.json"));
}

// A SiWx917 that fails: the run ends in the radio stack's stage where the
// chip let it down, with that row's text.
TEST_F(UpdateRun, AFailingSiwx917EndsTheRunAtItsStage) {
    struct {
        const char* behaviour;
        const char* status_start; // the text and the code up to the percentage
    } const cases[] = {
        // It reports a failed install at every attempt.
        {"install-failure", "Failed to start C2\n#[6-"},
        // It never answers its bootloader's prompts: nothing was written.
        {"silent", "Stack write: error\n#[5-0]"},
    };
    create();
    const std::string base_args = sim_args;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fs::remove_all(card);
        install("radio");
        sim_args = base_args + " --siwx917 " + c.behaviour;
        run_device();
        EXPECT_EQ(result_string("outcome"), "failed") << result_run.out;
        EXPECT_EQ(result_string("status").rfind(c.status_start, 0), 0u) << result_string("status");
        expect_failure_screen(result_string("status"));
        expect_error_explained(*this, result_string("status"), true);
        EXPECT_NE(log().find("917 NWP update failed after all retries"), std::string::npos);
    }
}

// The lines of a firmware and resource update, in order, from boot to reset
// (tag and message; the tick and colour before them are not compared).
TEST_F(UpdateRun, LogOfBootAndUpdateHasTheDevicesLinesInOrder) {
    create();
    install("firmware,resources");
    run_device();
    ASSERT_EQ(result_string("outcome"), "reset") << result_run.out;
    const std::string text = log();
    const char* const lines[] = {
        "[Bramble] \x1b[0mBoot mode 0\r\n",
        "[SvcStartup] \x1b[0mStarting 6 services\r\n",
        "[UpdExecWorker] \x1b[0mStage 1, progress 0\r\n",
        "[Updater] \x1b[0mUpdater stage from manifest: /ext/pkg/stage.bin\r\n",
        "[UpdExecWorker] \x1b[0mStage 2, progress 0\r\n",
        "[UpdExecWorker] \x1b[0mOpening file: /ext/pkg/firmware.dfu\r\n",
        "[UpdExecTask] \x1b[0mDFU targets: 1\r\n",
        "[UpdExecWorker] \x1b[0mStage 3, progress 0\r\n",
        "[UpdExecWorker] \x1b[0mStage 4, progress 0\r\n",
        "[UpdExecTask] \x1b[0mNo existing manifest\r\n",
        "[UpdExecWorker] \x1b[0mStage 11, progress 0\r\n",
        "[UpdExecWorker] \x1b[0mStage 12, progress 100\r\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found == std::string::npos ? at : found + 1;
    }
    EXPECT_NE(text.find("[Bramble] \x1b[0mStartup complete\r\n"), std::string::npos);
}

TEST_F(UpdateRun, SameUpdateTwiceGivesTheSameLogFlashAndPictures) {
    create();
    std::string logs[2];
    std::string flashes[2];
    std::map<std::string, std::string> screens[2];
    for (int i = 0; i < 2; i++) {
        fs::remove_all(card);
        install("firmware,resources");
        run_device();
        logs[i] = log();
        flashes[i] = flash();
        screens[i] = tree_of(dir / "out/screens");
    }
    EXPECT_FALSE(logs[0].empty());
    EXPECT_FALSE(screens[0].empty());
    EXPECT_TRUE(logs[0] == logs[1]) << "logs differ";
    EXPECT_TRUE(flashes[0] == flashes[1]) << "flash images differ";
    EXPECT_TRUE(screens[0] == screens[1]) << "pictures differ";
}

// A failed run too: the failure screen is the same picture every time.
TEST_F(UpdateRun, SameFailureTwiceGivesTheSameLogAndPictures) {
    create();
    std::string logs[2];
    std::map<std::string, std::string> screens[2];
    for (int i = 0; i < 2; i++) {
        fs::remove_all(card);
        install("firmware");
        fs::remove(card / "ext/pkg/firmware.dfu");
        run_device();
        ASSERT_EQ(result_string("outcome"), "failed") << result_run.out;
        logs[i] = log();
        screens[i] = tree_of(dir / "out/screens");
    }
    EXPECT_TRUE(logs[0] == logs[1]) << "logs differ";
    EXPECT_FALSE(screens[0].empty());
    EXPECT_TRUE(screens[0] == screens[1]) << "pictures differ";
}

} // namespace
