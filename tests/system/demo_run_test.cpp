// The demo as a user runs it: bramble-demo makes a package of all four
// components, installs it on a fresh card and runs bramble-sim on it. The
// log of the whole boot and update is checked against the device's own
// lines, and report.html against the results it shows.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "panel_text.h"
#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStageCompleted = 12;
constexpr double kLongStageMs = 200;

struct Demo {
    fs::path out;
    ToolTestRun run;
};

Demo run_demo() {
    const fs::path root = tool_test_dir("system");
    Demo demo{
        root / "out/demo", tool_test_run(tool_test_program("bramble-demo") + " --root " + root.string() + " 2>&1")};
    return demo;
}

std::string outcome_of(const fs::path& out) {
    cJSON* json = cJSON_Parse(tool_test_read_text(out / "result.json").c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, "outcome");
    const std::string outcome = cJSON_IsString(item) ? item->valuestring : "<none>";
    cJSON_Delete(json);
    return outcome;
}

// A line as the logger sends it, without its tick and colour: level letter,
// tag, message. `prefix` compares only the start of the message, for
// numbers the device measures (baud rates, packet lengths).
struct Line {
    std::string level;
    std::string tag;
    std::string message;
    bool prefix = false;
};

std::string pattern_of(const Line& l) {
    return "[" + l.level + "][" + l.tag + "] \x1b[0m" + l.message + (l.prefix ? "" : "\r\n");
}

// One SiWx917 image through the chip's bootloader dialog and Kermit, at the
// first attempt.
std::vector<Line> bootloader_dialog(
    const std::string& label, const std::string& image_type, const std::string& slot, const std::string& path) {
    return {
        {"I", "UpdExecTask", "Starting " + label + " update from: " + path},
        {"I", "SlUpdater", "Starting"},
        {"I", "UpdExecTask", "Attempt 1/3 for " + label + " update (baud_throttle_ratio: 0)"},
        {"I", "SlUpdater", "Leader sent: U"},
        {"I", "SlUpdater", "UART Baud Rate change request sent: b"},
        {"I", "SlUpdater", "UART Baud Rate speed request sent: ", true},
        {"I", "SlUpdater", "Reference baud set ", true},
        {"I", "SlUpdater", "Baud rate auto set ", true},
        {"I", "SlUpdater", "New Leader sent: U"},
        {"I", "SlUpdater", "BL baud rate set to 921600"},
        {"I", "SlUpdater", "Image type set to: " + image_type},
        {"I", "SlUpdater", "Image slot set to: " + slot},
        {"W", "SlUpdater", "Kermit init"},
        {"I", "Kermit", "Established max len: ", true},
        {"I", "Kermit", "EOF packet"},
        {"I", "Kermit", "File transfer done"},
        {"I", "SlUpdater", "Kermit upload complete"},
    };
}

// The update of the demo package from boot to reset: the service start, the
// power service's start, then every stage in order with the lines of its
// body.
std::vector<Line> demo_lines() {
    std::vector<Line> lines = {
        {"I", "Bramble", "Boot mode 0"},
        {"I", "SvcStartup", "Starting 6 services"},
        {"I", "Power", "Configuring interrupt source"},
        {"I", "Power", "Initializing charger"},
        {"I", "bq25798", "ret: 1 pn: 3 rev: 1"},
        {"I", "Power", "Charger is ready"},
        {"I", "Power", "Battery is present"},
        {"I", "Power", "Running event loop"},
        // The worker's first report, then the manifest stage's own.
        {"I", "UpdExecWorker", "Stage 1, progress 0"},
        {"I", "UpdExecWorker", "Stage 1, progress 0"},
        {"I", "Updater", "Updater stage from manifest: /ext/package/updater_stage.bin"},
        {"I", "UpdExecWorker", "Stage 2, progress 0"},
        {"I", "UpdExecWorker", "Opening file: /ext/package/firmware.dfu"},
        {"I", "UpdExecTask", "DFU targets: 1"},
        {"I", "UpdExecWorker", "Stage 3, progress 0"},
        {"I", "UpdExecWorker", "Stage 4, progress 0"},
    };
    const struct {
        const char* label;
        const char* type;
        const char* slot;
        const char* path;
        const char* write_stage;
        const char* install_stage;
    } images[] = {
        {"917 NWP", "B", "0", "/ext/package/radio_stack.rps", "Stage 5, progress 0", "Stage 6, progress "},
        {"917 FW", "4", "1", "/ext/package/m4_firmware.rps", "Stage 7, progress 0", "Stage 8, progress "},
    };
    for (const auto& image : images) {
        std::vector<Line> dialog = bootloader_dialog(image.label, image.type, image.slot, image.path);
        // The write stage is reported after the "Starting" line.
        dialog.insert(dialog.begin() + 1, Line{"I", "UpdExecWorker", image.write_stage});
        lines.insert(lines.end(), dialog.begin(), dialog.end());
        lines.push_back({"I", "UpdExecWorker", image.install_stage, true});
        lines.push_back({"W", "SlUpdater", "Install success"});
        lines.push_back({"I", "SlUpdater", "Stopping event loop, state: ", true});
        lines.push_back({"I", "UpdExecTask", std::string(image.label) + " flashed"});
        lines.push_back({"I", "SlUpdater", "Stopped"});
    }
    // A fresh card has no resource manifest: the cleanup stages are skipped.
    lines.insert(lines.end(), {
                                  {"W", "UpdExecTask", "No existing manifest"},
                                  {"I", "UpdExecWorker", "Stage 11, progress 0"},
                                  {"I", "TarArch", "Restoring '/ext'"},
                                  {"I", "UpdExecWorker", "Stage 12, progress 100"},
                              });
    return lines;
}

// Every line has the logger's form: tick, space, ESC and the level's
// colour, level letter and tag in brackets, a space, ESC "[0m", the message,
// CR LF. Only the version block's message runs over several lines, each
// starting with a tab.
TEST(DemoRun, EveryLogLineHasTheLoggersFormAndTicksNeverGoBack) {
    const Demo demo = run_demo();
    ASSERT_EQ(outcome_of(demo.out), "reset") << demo.run.out;
    const std::string log = tool_test_read_text(demo.out / "log.txt");
    const std::regex header(R"(^(\d+) \x1b\[(0;3[1-5])m\[([EWIDT])\]\[([^\]]+)\] \x1b\[0m)");
    const std::set<std::pair<std::string, std::string>> colours = {
        {"0;31", "E"}, {"0;33", "W"}, {"0;32", "I"}, {"0;34", "D"}, {"0;35", "T"}};
    unsigned long last_tick = 0;
    size_t lines = 0;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        if (lines > 0 && !line.empty() && line[0] == '\t') {
            continue; // a continued message
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, header)) << "line " << lines << ": " << line;
        EXPECT_TRUE(colours.contains({m[2].str(), m[3].str()})) << line;
        const unsigned long tick = std::stoul(m[1].str());
        EXPECT_GE(tick, last_tick) << line;
        last_tick = tick;
        lines++;
    }
    EXPECT_GT(lines, 50u);
}

TEST(DemoRun, LogOfTheWholeBootAndUpdateHasTheDevicesLinesInOrder) {
    const Demo demo = run_demo();
    ASSERT_EQ(outcome_of(demo.out), "reset") << demo.run.out;
    const std::string log = tool_test_read_text(demo.out / "log.txt");
    // The log starts with the version block: the lines logged before
    // start-up has set up the log port go nowhere.
    const std::regex version(R"(^0 \x1b\[0;32m\[I\]\[Bramble\] \x1b\[0m\r\n)"
                             R"(\tFirmware version:\t[0-9]+\.[0-9]+\.[0-9]+\r\n)"
                             R"(\tBuild date:\t\t[0-9]{4}-[0-9]{2}-[0-9]{2}\r\n)"
                             R"(\tGit Commit:\t\t[0-9a-f]+ \([0-9]+\)( \(dirty\))?\r\n)"
                             R"(\tGit Branch:\t\t[^\r\n]*\r\n)");
    EXPECT_TRUE(std::regex_search(log, version, std::regex_constants::match_continuous)) << log.substr(0, 300);
    for (const char* early : {"[MPU] \x1b[0mInitialization successful", "[OpalHalOs] \x1b[0mInit OK"}) {
        EXPECT_EQ(log.find(early), std::string::npos) << early;
    }
    size_t at = 0;
    for (const Line& line : demo_lines()) {
        const std::string text = pattern_of(line);
        const size_t found = log.find(text, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << text;
        at = found == std::string::npos ? at : found + text.size();
    }
    // Start-up ends once every service has reached its first wait; the
    // worker may have gone on meanwhile.
    const size_t services = log.find("[SvcStartup] \x1b[0mStarting 6 services\r\n");
    const size_t complete = log.find("[Bramble] \x1b[0mStartup complete\r\n");
    EXPECT_NE(complete, std::string::npos);
    EXPECT_GT(complete, services);
    // Nothing went wrong on the way. Without a front panel on the virtual
    // device its service says that the panel's transfers never complete.
    const std::string no_front_panel =
        "[E][FrontDisplaySrv] \x1b[0mPanel transfers do not complete, panel stays off\r\n";
    const bool front_panel_modelled =
        tool_test_read_text(demo.out / "result.json").find("\"front panel") == std::string::npos;
    for (size_t e = log.find("[E]["); e != std::string::npos; e = log.find("[E][", e + 1)) {
        const std::string line = log.substr(e, log.find("\r\n", e) + 2 - e);
        EXPECT_TRUE(!front_panel_modelled && line == no_front_panel) << line;
    }
}

// The report is one page that needs nothing outside out/demo: every
// picture it shows is a relative link to a file there. It has a row for each
// stage change with the panels' pictures, and every enlarged picture of the
// run in its gallery.
TEST(DemoRun, ReportShowsEachStageWithThePanelsPicturesFromTheOutputFolder) {
    const Demo demo = run_demo();
    ASSERT_EQ(outcome_of(demo.out), "reset") << demo.run.out;
    const std::string html = tool_test_read_text(demo.out / "report.html");
    ASSERT_FALSE(html.empty());
    const std::regex link(R"re((src|href)="([^"]*)")re");
    std::set<std::string> linked;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[2].str();
        if (target.starts_with("#")) {
            EXPECT_NE(html.find("id=\"" + target.substr(1) + "\""), std::string::npos) << "no anchor " << target;
            continue;
        }
        EXPECT_TRUE(
            target.find(':') == std::string::npos && !target.starts_with("/") && target.find("..") == std::string::npos)
            << "not a link into the output folder: " << target;
        EXPECT_TRUE(fs::is_regular_file(demo.out / target)) << target;
        linked.insert(target);
    }
    size_t large = 0;
    for (const auto& e : fs::directory_iterator(demo.out / "screens")) {
        const std::string name = "screens/" + e.path().filename().string();
        if (name.ends_with("-large.png")) {
            large++;
            EXPECT_TRUE(linked.contains(name)) << name << " is not in the report";
        }
    }
    EXPECT_GT(large, 0u);

    // One timeline row per change of stage, with its status text.
    cJSON* json = cJSON_Parse(tool_test_read_text(demo.out / "result.json").c_str());
    const cJSON* timeline = cJSON_GetObjectItemCaseSensitive(json, "timeline");
    const int stages = cJSON_GetArraySize(timeline);
    EXPECT_GE(stages, 9); // stages 1 to 8, 11 and 12 of the demo package
    size_t rows = 0;
    for (size_t at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1)) {
        rows++;
    }
    EXPECT_EQ(rows, size_t(stages));
    // Each row's back panel picture shows that stage as it ended: the
    // install scene's stage text in the small font, the success scene's
    // "Restarting device..." in the large one; the front panel's shows the
    // install scene while the update runs. Stages shorter than a few
    // refreshes of the panel may end before it shows them.
    panel_text::TextPainter painter;
    std::vector<std::string> row_html;
    for (size_t at = html.find("<tr><td>"); at != std::string::npos;) {
        const size_t next = html.find("<tr><td>", at + 1);
        row_html.push_back(html.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    const std::regex back_picture(R"re(src="(screens/back-[0-9]+-[0-9]+us)-large\.png")re");
    const std::regex front_picture(R"re(src="(screens/front-[0-9]+-[0-9]+us)-large\.png")re");
    const panel_text::Ink installing = painter.draw("Installing", &lv_font_tiny5_8);
    int row = 0;
    int checked = 0;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, timeline) {
        const std::string status = cJSON_GetObjectItemCaseSensitive(entry, "status")->valuestring;
        const int stage = cJSON_GetObjectItemCaseSensitive(entry, "stage")->valueint;
        const double from = cJSON_GetObjectItemCaseSensitive(entry, "virtual_ms")->valuedouble;
        const cJSON* next = entry->next;
        const double until = next ? cJSON_GetObjectItemCaseSensitive(next, "virtual_ms")->valuedouble : from + 1e9;
        EXPECT_NE(html.find("<pre>" + status + "</pre>"), std::string::npos) << status;
        std::smatch m;
        if (size_t(row) < row_html.size() && until - from >= kLongStageMs &&
            std::regex_search(row_html[size_t(row)], m, back_picture)) {
            lvgl_test::Frame picture;
            ASSERT_TRUE(lvgl_test::read_png((demo.out / (m[1].str() + ".png")).string(), &picture)) << m[1];
            const bool success = stage == kStageCompleted;
            const panel_text::Ink text = success ? painter.draw("Restarting device...", &lv_font_ark_regular_10)
                                                 : painter.draw(status, &lv_font_tiny5_8);
            EXPECT_TRUE(panel_text::find(panel_text::ink_of(picture), text).has_value())
                << "stage " << stage << ": " << m[1] << " does not show " << (success ? "the success scene" : status);
            checked++;
        }
        // The front panel's install scene says "Installing" beside the percentage.
        std::smatch f;
        if (size_t(row) < row_html.size() && until - from >= kLongStageMs && stage != kStageCompleted &&
            std::regex_search(row_html[size_t(row)], f, front_picture)) {
            lvgl_test::Frame picture;
            ASSERT_TRUE(lvgl_test::read_png((demo.out / (f[1].str() + ".png")).string(), &picture)) << f[1];
            EXPECT_TRUE(panel_text::find(panel_text::ink_of(picture), installing).has_value())
                << "stage " << stage << ": " << f[1] << " does not show the install scene";
        }
        row++;
    }
    cJSON_Delete(json);
    EXPECT_GE(checked, 4);
}

} // namespace
