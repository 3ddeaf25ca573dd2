// The linked image on the emulated Cortex-M33 against the host-compiled
// image, on the same package (the demo's and one an independent script
// writes) and the same card image: the same outcome,
// flash, card tree and SiWx917 images, the same log except for its time
// stamps and the build's own lines, and the same first and last picture on
// each panel. Failing packages end with the same status, code and
// result.json on both.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lvgl/support/lvgl_test_frame.h"
#include "tests/pack/tool_test_support.h"
#include "tests/system/panel_text.h"

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

// An MBR with "/bkp" (16 MiB) and "/ext" (the rest of 64 MiB), both FAT16,
// the card folder's ext/ copied in by mtools.
constexpr uint64_t kBkpStart = 2048, kBkpSectors = 32768, kExtStart = kBkpStart + kBkpSectors;
constexpr uint64_t kSectors = 131072, kExtSectors = kSectors - kExtStart;

std::string ext_of(const fs::path& image) {
    return "-i " + quote(image.string() + "@@" + std::to_string(kExtStart * 512));
}

ToolTestRun make_card_image(const fs::path& image, const fs::path& folder) {
    const std::string img = quote(image.string());
    return tool_test_run(
        "PATH=$PATH:/sbin:/usr/sbin; truncate -s " + std::to_string(kSectors * 512) + " " + img +
        " && printf 'label: dos\\nstart=" + std::to_string(kBkpStart) + ", size=" + std::to_string(kBkpSectors) +
        ", type=6\\nstart=" + std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) +
        ", type=6\\n' | sfdisk -q --no-reread --no-tell-kernel " + img + " && mkfs.fat -F 16 -n BKP --offset " +
        std::to_string(kBkpStart) + " " + img + " " + std::to_string(kBkpSectors / 2) +
        " >/dev/null && mkfs.fat -F 16 -n 'BRAMBLE SD' --offset " + std::to_string(kExtStart) + " " + img + " " +
        std::to_string(kExtSectors / 2) + " >/dev/null && cd " + quote((folder / "ext").string()) + " && mcopy -s " +
        ext_of(image) + " .sys_update.txt .update_session.json * :: 2>&1");
}

// The log's lines without their time stamps and without the lines that
// name the build (the device image may be built at another moment).
std::vector<std::string> log_lines(const fs::path& log) {
    std::istringstream in(tool_test_read_text(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Git Commit:") != std::string::npos || line.find("Build date:") != std::string::npos) continue;
        const size_t space = line.find(' ');
        if (space != std::string::npos && space > 0 &&
            std::all_of(line.begin(), line.begin() + long(space), [](char c) { return c >= '0' && c <= '9'; }))
            line = line.substr(space + 1);
        lines.push_back(line);
    }
    return lines;
}

// The card trees both cores left, file by file and content by content.
void expect_same_card(const std::map<std::string, std::string>& host, const std::map<std::string, std::string>& m33) {
    EXPECT_TRUE(host == m33);
    for (const auto& [name, content] : host) {
        auto it = m33.find(name);
        if (it == m33.end()) {
            ADD_FAILURE() << name << " only after the host run";
        } else if (it->second != content) {
            ADD_FAILURE() << name << " differs";
        }
    }
    for (const auto& [name, content] : m33)
        if (!host.count(name)) ADD_FAILURE() << name << " only after the emulated run";
}

// A panel picture: its file and its bytes.
struct Picture {
    fs::path path;
    std::string bytes;
    bool operator==(const Picture& other) const { return bytes == other.bytes; }
};

// Each panel's pictures in time order, a repeated picture once.
std::map<std::string, std::vector<Picture>> picture_sequences(const fs::path& screens) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(screens)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".png" && name.find("-large") == std::string::npos)
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, std::vector<Picture>> out;
    for (const auto& f : files) {
        const std::string panel = f.filename().string().substr(0, f.filename().string().find('-'));
        std::vector<uint8_t> bytes = tool_test_read(f);
        Picture picture{f, std::string(bytes.begin(), bytes.end())};
        auto& seq = out[panel];
        if (seq.empty() || !(seq.back() == picture)) seq.push_back(picture);
    }
    return out;
}

// What an install picture shows, read off it: the overall percentage and,
// on the back panel, which of the run's stage texts (its timeline's index).
struct InstallReading {
    int percent = -1; // -1: not an install picture
    int status = -1;  // index into the timeline; -1 on the front panel
};

InstallReading read_install_picture(
    const std::string& panel, const fs::path& path, const std::vector<std::string>& statuses) {
    static panel_text::TextPainter painter; // the graphics library, once per process
    lvgl_test::Frame frame;
    InstallReading r;
    if (!lvgl_test::read_png(path.string(), &frame)) return r;
    const panel_text::Ink ink = panel_text::ink_of(frame);
    const bool back = panel == "back";
    const lv_font_t* font = back ? &lv_font_ark_regular_10 : &lv_font_tiny5_8;
    if (!panel_text::find(ink, painter.draw("Installing", font))) return r;
    // Longest figures first: "2%" stands inside "92%" on the front panel.
    for (int n = 100; n >= 0 && r.percent < 0; n--) {
        const std::string text = (back ? "(" : "") + std::to_string(n) + (back ? "%)" : "%");
        if (panel_text::find(ink, painter.draw(text, font))) r.percent = n;
    }
    for (size_t i = 0; back && i < statuses.size() && r.status < 0; i++)
        if (panel_text::find(ink, painter.draw(statuses[i], &lv_font_tiny5_8))) r.status = int(i);
    return r;
}

std::string json_field(const fs::path& result, const std::string& key) {
    const std::string text = tool_test_read_text(result);
    const size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    size_t start = text.find_first_not_of(" \t", at + key.size() + 3);
    size_t end = text.find_first_of(",\n", start);
    return text.substr(start, end - start);
}

// Both tests: the device image, the tools, and the independent package on a
// card folder (dir/card). An image linked from another commit than this
// bramble-sim would disagree for that reason alone: the test skips then.
class M33HostAgreement : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(elf)) GTEST_SKIP() << "no device image at " << elf << ": ./bramble device builds it";
        for (const char* tool : {"mcopy", "python3"})
            if (!tool_test_has_program(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string version = tool_test_run(tool_test_program("bramble-sim") + " --version").out;
        const size_t at = version.find("Git Commit:");
        ASSERT_NE(at, std::string::npos) << version;
        const std::string commit = version.substr(version.find_first_not_of(" \t", at + 11), 8);
        const std::vector<uint8_t> image = tool_test_read(elf);
        if (std::search(image.begin(), image.end(), commit.begin(), commit.end()) == image.end())
            GTEST_SKIP() << "the device image is not built from commit " << commit << ": ./bramble device";
        dir = tool_test_dir("m33");
        const ToolTestRun made =
            tool_test_run("python3 " INDEPENDENT_PACKAGE_SCRIPT " " + quote((dir / "work").string()) + " " +
                          quote((dir / "card").string()) + " " + std::to_string(BRAMBLE_HW_TARGET) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
    }
    const fs::path elf = fs::path(BRAMBLE_SOURCE_DIR) / "build/device/bramble-updater.elf";
    fs::path dir;
};

// The package installed on the card folder `card`, copied onto a card image
// per core and run there (runs in `runs`/host and `runs`/cortex-m33): both
// end in reset with the same flash, SiWx917 images, card tree, log (time
// stamps aside) and the pictures as described below.
void expect_same_update_on_both_cores(const fs::path& elf, const fs::path& card, const fs::path& runs) {
    const char* cores[] = {"host", "cortex-m33"};
    for (const char* core : cores) {
        const fs::path run = runs / core;
        fs::create_directories(run);
        const ToolTestRun image = make_card_image(run / "card.img", card);
        ASSERT_EQ(image.status, 0) << image.out;
        const ToolTestRun sim =
            tool_test_run(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --core " + core + " --elf " +
                          quote(elf.string()) + " --card " + quote((run / "card.img").string()) + " --out " +
                          quote((run / "out").string()) + " 2>&1");
        EXPECT_EQ(sim.status, 0) << core << ": " << sim.out;
        EXPECT_EQ(json_field(run / "out/result.json", "outcome"), "\"reset\"") << core;
        const fs::path back = run / "card-back";
        fs::create_directories(back);
        const ToolTestRun read =
            tool_test_run("mcopy -s -n " + ext_of(run / "card.img") + " '::/*' " + quote(back.string()) + " 2>&1");
        ASSERT_EQ(read.status, 0) << read.out;
    }
    const fs::path host = runs / "host", m33 = runs / "cortex-m33";
    EXPECT_EQ(json_field(m33 / "out/result.json", "core"), "\"cortex-m33\"");
    // The executor's reports, seen on the emulated core through its breakpoint.
    for (const char* key : {"stage", "status", "overall_progress"})
        EXPECT_EQ(json_field(host / "out/result.json", key), json_field(m33 / "out/result.json", key)) << key;
    EXPECT_TRUE(tool_test_read(host / "out/flash.bin") == tool_test_read(m33 / "out/flash.bin"));
    EXPECT_TRUE(tool_test_tree(host / "out/siwx917") == tool_test_tree(m33 / "out/siwx917"));
    EXPECT_FALSE(tool_test_tree(m33 / "out/siwx917").empty());
    expect_same_card(tool_test_tree(host / "card-back"), tool_test_tree(m33 / "card-back"));
    EXPECT_EQ(log_lines(host / "out/log.txt"), log_lines(m33 / "out/log.txt"));
    // The panels' pictures. The intermediate ones are the executor's
    // states as each core's frames catch them: the GUI draws the latest
    // report when its refresh falls due, and the emulated core spends time
    // on instructions where the host-compiled one spends none, so one core
    // shows "(1%)" where the other shows "(0%)" (every difference seen is of
    // that kind: the percentage and bar of a stage, caught at another
    // moment). So: the first and the last picture of each panel agree; the
    // pictures both show first appear in the same order; and every install picture
    // either shows reads as "Installing" with a percentage (and on the back
    // panel one of the run's stage texts, in the fonts the panels use,
    // pixel for pixel), in the order of the run: stage texts in the
    // timeline's order, the overall percentage never going back once the
    // manifest has chosen the stages. A rendering difference of the
    // emulated image (a percentage, text or font drawn otherwise) fails
    // the reading.
    std::vector<std::string> statuses;
    {
        cJSON* result = cJSON_Parse(tool_test_read_text(host / "out/result.json").c_str());
        ASSERT_NE(result, nullptr);
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(result, "timeline")) {
            const cJSON* status = cJSON_GetObjectItemCaseSensitive(entry, "status");
            if (cJSON_IsString(status)) statuses.push_back(status->valuestring);
        }
        cJSON_Delete(result);
    }
    ASSERT_FALSE(statuses.empty());
    const auto host_pictures = picture_sequences(host / "out/screens");
    const auto m33_pictures = picture_sequences(m33 / "out/screens");
    EXPECT_EQ(host_pictures.size(), 2u);
    for (const auto& [panel, seq] : host_pictures) {
        SCOPED_TRACE(panel);
        auto it = m33_pictures.find(panel);
        ASSERT_NE(it, m33_pictures.end());
        const std::vector<Picture>& other = it->second;
        ASSERT_FALSE(seq.empty());
        ASSERT_FALSE(other.empty());
        EXPECT_TRUE(seq.front() == other.front()) << "the first pictures differ";
        EXPECT_TRUE(seq.back() == other.back()) << "the last pictures differ";
        // The pictures both show, each where it first appears (an animation
        // shows its frames again and again, as many times as each core's
        // run lasts).
        const auto firsts = [](const std::vector<Picture>& pictures, const std::vector<Picture>& in) {
            std::vector<std::string> out;
            for (const Picture& p : pictures) {
                if (std::find(in.begin(), in.end(), p) != in.end() &&
                    std::find(out.begin(), out.end(), p.bytes) == out.end())
                    out.push_back(p.bytes);
            }
            return out;
        };
        const std::vector<std::string> shared = firsts(seq, other);
        EXPECT_TRUE(shared == firsts(other, seq)) << "the pictures both show first appear in another order";
        for (const auto* pictures : {&seq, &other}) {
            int last_status = -1, last_percent = -1;
            for (const Picture& picture : *pictures) {
                const InstallReading r = read_install_picture(panel, picture.path, statuses);
                const bool on_both = std::find(seq.begin(), seq.end(), picture) != seq.end() &&
                                     std::find(other.begin(), other.end(), picture) != other.end();
                if (r.percent < 0) {
                    // Not an install picture (start-up, the end): both show it.
                    EXPECT_TRUE(on_both) << picture.path << " is neither an install picture nor on both cores";
                    continue;
                }
                if (panel == "back") {
                    EXPECT_GE(r.status, 0) << picture.path << " shows none of the run's stage texts";
                    EXPECT_GE(r.status, last_status) << picture.path << " shows an earlier stage";
                    last_status = std::max(last_status, r.status);
                }
                if (r.status > 0 || (panel != "back" && last_percent > 0)) {
                    EXPECT_GE(r.percent, last_percent) << picture.path << ": the percentage went back";
                }
                if (r.status > 0 || panel != "back") last_percent = std::max(last_percent, r.percent);
            }
        }
        testing::Test::RecordProperty(
            panel + "_pictures_shared", std::to_string(shared.size()) + " of " + std::to_string(seq.size()) +
                                            " (emulated core: " + std::to_string(other.size()) + ")");
    }
}

TEST_F(M33HostAgreement, AnIndependentPackageOnACardImageEndsTheSameOnBothCores) {
    expect_same_update_on_both_cores(elf, dir / "card", dir);
}

// The demo's own package (bramble-demo makes it and runs it once on the
// host-compiled image), installed on a fresh card folder by bramble-pack.
TEST_F(M33HostAgreement, TheDemoPackageOnACardImageEndsTheSameOnBothCores) {
    const fs::path demo = dir / "demo";
    const ToolTestRun made = tool_test_run(tool_test_program("bramble-demo") + " --root " + quote(demo.string()) +
                                           " >/dev/null 2>&1 && " + tool_test_program("bramble-pack") +
                                           " install --package " + quote((demo / "out/demo/package").string()) +
                                           " --card " + quote((demo / "card").string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    expect_same_update_on_both_cores(elf, demo / "card", demo / "runs");
}

} // namespace

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json read_json(const fs::path& path) { return Json(cJSON_Parse(tool_test_read_text(path).c_str()), cJSON_Delete); }

// A member as compact JSON text ("" when missing), for comparing.
std::string member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == nullptr) return "";
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    return out;
}

// The timeline's stages and texts, without the times (each core takes its
// own).
std::vector<std::string> timeline(const cJSON* result) {
    std::vector<std::string> out;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(result, "timeline")) {
        out.push_back(member(entry, "stage") + " " + member(entry, "status"));
    }
    return out;
}

std::string without_time_stamp(const std::string& line) {
    const size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

// The same package made to fail in three ways, each run on both cores:
// the DFU file's CRC broken (a refusal before the flash is touched), a
// SiWx917 that never answers its bootloader's prompts (the retries run out
// on the device's own timeouts), a flash page that fails to program (a
// fault the flash model injects), a device of another hardware target.
// Both cores end "failed" on the standing
// failure screen with the same stage, status text, code, first Error line,
// timeline and log, and the flash the failure left.
TEST_F(M33HostAgreement, AFailingPackageEndsWithTheSameStatusAndCodeOnBothCores) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& card)> change; // of the card folder
        std::string options;
        const char* code; // the failure screen's code
    };
    const Case cases[] = {
        {"dfu-crc",
            [](const fs::path& card) {
                std::vector<uint8_t> dfu = tool_test_read(card / "ext/indep/fw.dfu");
                dfu.back() ^= 0xFF;
                tool_test_write(card / "ext/indep/fw.dfu", std::string(dfu.begin(), dfu.end()));
            },
            "", "#[2-100]"},
        {"siwx917-silent", [](const fs::path&) {}, "--siwx917 silent", "#[5-0]"},
        {"flash-program-error", [](const fs::path&) {}, "--flash-error program:3", "#[3-"},
        {"other-target", [](const fs::path&) {}, "--hw-target 9", "#[1-13]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path case_dir = dir / c.name;
        fs::remove_all(case_dir);
        fs::create_directories(case_dir);
        fs::copy(dir / "card", case_dir / "card", fs::copy_options::recursive);
        c.change(case_dir / "card");
        std::map<std::string, Json> results;
        std::map<std::string, int> statuses;
        for (const char* core : {"host", "cortex-m33"}) {
            const fs::path run = case_dir / core;
            fs::create_directories(run);
            const ToolTestRun image = make_card_image(run / "card.img", case_dir / "card");
            ASSERT_EQ(image.status, 0) << image.out;
            // The log port goes to a file too: the same bytes as log.txt.
            const std::string port = "BRAMBLE_LOG_PORT=" + quote((run / "log-port.txt").string()) + " ";
            const ToolTestRun sim =
                tool_test_run(port + tool_test_program("bramble-sim") + " --quiet --time-limit 60 --core " + core +
                              " --elf " + quote(elf.string()) + " --card " + quote((run / "card.img").string()) + " " +
                              c.options + " --out " + quote((run / "out").string()) + " 2>&1");
            statuses[core] = sim.status;
            EXPECT_EQ(sim.status, 1) << core << ": " << sim.out;
            results.emplace(core, read_json(run / "out/result.json"));
            ASSERT_TRUE(results.at(core)) << core;
        }
        const cJSON* host = results.at("host").get();
        const cJSON* m33 = results.at("cortex-m33").get();
        EXPECT_EQ(statuses["host"], statuses["cortex-m33"]);
        EXPECT_EQ(member(host, "outcome"), "\"failed\"");
        EXPECT_EQ(member(host, "failure_screen"), "true");
        EXPECT_NE(member(host, "status").find(c.code), std::string::npos) << member(host, "status");
        for (const char* key : {"outcome", "stage", "status", "overall_progress", "failure_screen", "hw_target"})
            EXPECT_EQ(member(host, key), member(m33, key)) << key;
        const cJSON* host_error = cJSON_GetObjectItemCaseSensitive(host, "error");
        const cJSON* m33_error = cJSON_GetObjectItemCaseSensitive(m33, "error");
        ASSERT_TRUE(cJSON_IsObject(host_error) && cJSON_IsObject(m33_error));
        for (const char* key : {"stage", "percent", "text"})
            EXPECT_EQ(member(host_error, key), member(m33_error, key)) << "error." << key;
        const cJSON* host_line = cJSON_GetObjectItemCaseSensitive(host_error, "log_line");
        const cJSON* m33_line = cJSON_GetObjectItemCaseSensitive(m33_error, "log_line");
        ASSERT_TRUE(cJSON_IsString(host_line) && cJSON_IsString(m33_line));
        EXPECT_EQ(without_time_stamp(host_line->valuestring), without_time_stamp(m33_line->valuestring));
        // The card's bring-up logs Error lines of its own (the MMC probe):
        // the line that explains the failure comes from the update.
        EXPECT_EQ(std::string(host_line->valuestring).find("[OpalHalSDMMC]"), std::string::npos)
            << host_line->valuestring;
        EXPECT_EQ(timeline(host), timeline(m33));
        EXPECT_FALSE(timeline(m33).empty());
        // The emulated image's heap, read from its own variables.
        const cJSON* heap = cJSON_GetObjectItemCaseSensitive(m33, "heap");
        EXPECT_EQ(member(heap, "total"), member(cJSON_GetObjectItemCaseSensitive(host, "heap"), "total"));
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(heap, "min_free"))) << member(m33, "heap");
        EXPECT_EQ(log_lines(case_dir / "host/out/log.txt"), log_lines(case_dir / "cortex-m33/out/log.txt"));
        for (const char* core : {"host", "cortex-m33"})
            EXPECT_EQ(tool_test_read_text(case_dir / core / "log-port.txt"),
                tool_test_read_text(case_dir / core / "out/log.txt"))
                << core;
        EXPECT_TRUE(
            tool_test_read(case_dir / "host/out/flash.bin") == tool_test_read(case_dir / "cortex-m33/out/flash.bin"));
    }
}

// A card folder on both cores: the emulated core carries it on a card image
// for the run and brings the result back, so the folder ends as the
// host-compiled run leaves it, file by file, after an update and after a
// failing one. A file the update leaves alone keeps its time stamp, and a
// name with brackets comes back as itself.
TEST_F(M33HostAgreement, ACardFolderEndsWithTheSameTreeOnBothCores) {
    struct Case {
        const char* name;
        bool corrupt_dfu;
        int status;
        const char* outcome;
    };
    const Case cases[] = {{"folder-update", false, 0, "\"reset\""}, {"folder-dfu-crc", true, 1, "\"failed\""}};
    const fs::path untouched = "ext/indep/update.json";
    const auto stamp = fs::file_time_type::clock::from_sys(
        std::chrono::sys_days{std::chrono::year{2020} / 1 / 1} + std::chrono::seconds{2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::map<std::string, std::string>> trees;
        for (const char* core : {"host", "cortex-m33"}) {
            const fs::path run = dir / c.name / core;
            fs::create_directories(run);
            fs::copy(dir / "card", run / "card", fs::copy_options::recursive);
            ASSERT_TRUE(fs::exists(run / "card" / untouched));
            fs::last_write_time(run / "card" / untouched, stamp);
            // Names mtools would take for patterns, next to what they match.
            tool_test_write(run / "card/ext/a[1].txt", "bracket");
            tool_test_write(run / "card/ext/a1.txt", "plain");
            if (c.corrupt_dfu) {
                std::vector<uint8_t> dfu = tool_test_read(run / "card/ext/indep/fw.dfu");
                dfu.back() ^= 0xFF;
                tool_test_write(run / "card/ext/indep/fw.dfu", std::string(dfu.begin(), dfu.end()));
            }
            const ToolTestRun sim =
                tool_test_run(tool_test_program("bramble-sim") + " --quiet --time-limit 60 --core " + core + " --elf " +
                              quote(elf.string()) + " --card " + quote((run / "card").string()) + " --out " +
                              quote((run / "out").string()) + " 2>&1");
            EXPECT_EQ(sim.status, c.status) << core << ": " << sim.out;
            EXPECT_EQ(json_field(run / "out/result.json", "outcome"), c.outcome) << core;
            trees[core] = tool_test_tree(run / "card");
            EXPECT_EQ(fs::last_write_time(run / "card" / untouched), stamp) << core;
            // Nothing of the way there and back stays behind.
            std::vector<std::string> top;
            for (const auto& e : fs::directory_iterator(run / "card")) top.push_back(e.path().filename().string());
            std::sort(top.begin(), top.end());
            EXPECT_EQ(top, (std::vector<std::string>{"bkp", "ext"})) << core;
            EXPECT_FALSE(fs::exists(run / "out/card-folder.img")) << core;
        }
        const auto& host = trees["host"];
        const auto& m33 = trees["cortex-m33"];
        // The update changed the card: a new resource tree, the session file gone.
        if (c.status == 0) {
            EXPECT_NE(host, tool_test_tree(dir / "card"));
            EXPECT_EQ(host.count("ext/.update_session.json"), 0u);
            EXPECT_EQ(host.count("ext/docs/notes.txt"), 1u);
            EXPECT_EQ(m33.count("ext/a[1].txt"), 1u);
        }
        expect_same_card(host, m33);
    }
}

// What a FAT card cannot hold, or could not bring back as it was, is refused
// on the emulated core before anything runs: exit 2, one line naming the
// entry, the folder as it was.
TEST_F(M33HostAgreement, ACardFolderAFatCardCannotHoldIsRefusedBeforeTheRun) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& card)> change;
        const char* says;
    };
    const Case cases[] = {
        {"case", [](const fs::path& card) { tool_test_write(card / "ext/indep/Update.JSON", "other"); },
            "differs only in case"},
        {"link", [](const fs::path& card) { fs::create_directory_symlink("indep", card / "ext/link"); },
            "ext/link: a symbolic link"},
        {"trailing-dot", [](const fs::path& card) { tool_test_write(card / "ext/name.", "x"); },
            "trailing dots and spaces"},
        {"forbidden", [](const fs::path& card) { tool_test_write(card / "ext/a:b", "x"); }, "ext/a:b: a FAT card"},
        {"not-ascii", [](const fs::path& card) { tool_test_write(card / "ext/caf\xc3\xa9", "x"); }, "not ASCII"},
        {"too-big",
            [](const fs::path& card) {
                tool_test_write(card / "bkp/big.bin", "");
                fs::resize_file(card / "bkp/big.bin", 300ull << 20); // sparse: nothing is written
            },
            "more data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = dir / "refused" / c.name;
        fs::create_directories(run);
        fs::copy(dir / "card", run / "card", fs::copy_options::recursive);
        c.change(run / "card");
        std::vector<std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(run / "card")) before.push_back(e.path().string());
        std::sort(before.begin(), before.end());
        const ToolTestRun sim = tool_test_run(tool_test_program("bramble-sim") + " --quiet --core cortex-m33 --elf " +
                                              quote(elf.string()) + " --card " + quote((run / "card").string()) +
                                              " --out " + quote((run / "out").string()) + " 2>&1");
        EXPECT_EQ(sim.status, 2) << sim.out;
        EXPECT_EQ(std::count(sim.out.begin(), sim.out.end(), '\n'), 1) << sim.out;
        EXPECT_EQ(sim.out.rfind("bramble-sim: ", 0), 0u) << sim.out;
        EXPECT_NE(sim.out.find(c.says), std::string::npos) << sim.out;
        EXPECT_FALSE(fs::exists(run / "out/log.txt"));
        EXPECT_FALSE(fs::exists(run / "out/card-folder.img"));
        std::vector<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(run / "card")) after.push_back(e.path().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
    }
}

} // namespace
