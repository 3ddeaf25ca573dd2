// bramble-sim as a program: its outputs, its exit status, its refusal of bad
// inputs, and the same run twice giving the same log and flash.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Commands with their error output, as a user sees them.
ToolTestRun run(const std::string& command) { return tool_test_run(command + " 2>&1"); }

// Owns the parsed tree and frees it at the end of the scope, so pointers from get() must not
// outlive it. It must not be copied either, since both destructors would free the same tree. If
// the text is not JSON, json stays null, which is why tests assert on it before reading keys.
struct Result {
    cJSON* json = nullptr;
    explicit Result(const fs::path& path) {
        const std::string text = tool_test_read_text(path);
        json = cJSON_Parse(text.c_str());
    }
    ~Result() { cJSON_Delete(json); }
    // Returns null for a missing key, but an item for a key whose value is JSON null. A presence
    // check therefore passes for keys that are null in a given run.
    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(json, key); }
};

// Each outcome and the exit status it must come with.
const std::map<std::string, int> kOutcomeStatus = {
    {"reset", 0},
    {"failed", 1},
    {"crashed", 3},
    {"timeout", 4},
    {"idle", 4},
};

TEST(SimProgram, WritesEveryOutputWithTheResultKeys) {
    const fs::path dir = tool_test_dir("system");
    const ToolTestRun r =
        run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --out " + (dir / "out").string());
    const Result result(dir / "out/result.json");
    ASSERT_NE(result.json, nullptr) << r.out;
    for (const char* key : {"outcome", "virtual_ms", "stage", "status", "overall_progress", "hw_target", "build_target",
             "heap", "screens", "failure_screen", "timeline"}) {
        EXPECT_NE(result.get(key), nullptr) << key;
    }
    // valuestring may be read only once the item is known to be a string.
    ASSERT_TRUE(cJSON_IsString(result.get("outcome")));
    const std::string outcome = result.get("outcome")->valuestring;
    // An outcome outside the table stops the test here, before at() would throw on it.
    ASSERT_EQ(kOutcomeStatus.count(outcome), 1u) << outcome;
    EXPECT_EQ(r.status, kOutcomeStatus.at(outcome)) << r.out;
    const cJSON* heap = result.get("heap");
    for (const char* key : {"total", "free", "min_free"}) {
        ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(heap, key))) << key;
    }
    // The lowest free amount seen during the run can at most equal what is free at its end.
    EXPECT_LE(cJSON_GetObjectItemCaseSensitive(heap, "min_free")->valuedouble,
        cJSON_GetObjectItemCaseSensitive(heap, "free")->valuedouble);
    // Without --hw-target the device reports the same target the image was built for.
    EXPECT_EQ(result.get("hw_target")->valuedouble, result.get("build_target")->valuedouble);
    EXPECT_TRUE(fs::is_directory(dir / "out/screens"));
    EXPECT_EQ(fs::file_size(dir / "out/flash.bin"), 4u << 20);
    // The start-up lines, in order.
    const std::string log = tool_test_read_text(dir / "out/log.txt");
    // Each search starts where the previous line was found, which enforces the order. After a miss
    // the position is npos, so the next line is reported missing too.
    size_t at = 0;
    for (const char* line : {"[Bramble] \x1b[0mBoot mode 0\r\n", "[Bramble] \x1b[0mStartup complete\r\n"}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in\n" << log;
    }
}

// screens/ holds this run's pictures only, in pairs (1:1 and enlarged) named
// by sequence and virtual time; result.json lists every file, sorted.
TEST(SimProgram, ScreensHoldThisRunsPicturesInPairsAndResultListsThemAll) {
    const fs::path dir = tool_test_dir("system");
    // Plants a leftover with a name that fits the pattern of this run's own pictures; it has to be
    // gone or overwritten afterwards.
    tool_test_write(dir / "out/screens/back-0001-1us.png", "from an earlier run");
    const ToolTestRun r =
        run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --out " + (dir / "out").string());
    const Result result(dir / "out/result.json");
    ASSERT_NE(result.json, nullptr) << r.out;
    std::vector<std::string> listed;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, result.get("screens")) { listed.push_back(item->valuestring); }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "out/screens")) {
        files.push_back("screens/" + e.path().filename().string());
    }
    // A directory is read in no fixed order, so the files are sorted here. The list from
    // result.json is not, which makes the comparison below check its order as well.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(listed, files);
    ASSERT_FALSE(files.empty());
    // The PNG header's size: 1:1 and four times enlarged.
    auto size_of = [&](const std::string& name) {
        const std::vector<uint8_t> png = tool_test_read(dir / "out" / name);
        // A PNG has 8 signature bytes and a 4-byte length before "IHDR" at byte 12, then the width
        // at 16 and the height at 20, so 24 bytes are needed. Anything else gives 0 x 0, which
        // matches no size in the table.
        if (png.size() < 24 || std::string(png.begin() + 12, png.begin() + 16) != "IHDR") return std::make_pair(0u, 0u);
        // PNG numbers are big-endian: the bytes 0, 0, 2, 128 make 2 * 256 + 128 = 640. The cast
        // keeps a first byte of 128 or more from overflowing int when shifted by 24.
        auto be32 = [&](size_t at) {
            return unsigned(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        };
        return std::make_pair(be32(16), be32(20));
    };
    // Picture sizes of each panel: the back panel enlarged four times, the
    // front one as LED dots 12 pixels apart.
    const std::map<std::string, std::pair<std::pair<unsigned, unsigned>, std::pair<unsigned, unsigned>>> sizes = {
        {"back", {{160, 80}, {640, 320}}},
        {"front", {{72, 16}, {864, 192}}},
    };
    // The groups are the panel, the four-digit sequence, the time in microseconds and the "-large"
    // mark, which is unmatched for a 1:1 picture.
    const std::regex name(R"(screens/(back|front)-(\d{4})-(\d+)us(-large)?\.png)");
    // A panel's first lookup creates {0, 0}, so its first picture must have sequence 1.
    std::map<std::string, std::pair<int, unsigned long>> last; // sequence and time per panel
    // The zero-padded sequence makes the sorted names follow the order in which each panel's
    // pictures were taken.
    for (const std::string& f : files) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f, m, name)) << f;
        const std::string panel = m[1].str();
        const bool large = m[4].matched;
        EXPECT_EQ(size_of(f), large ? sizes.at(panel).second : sizes.at(panel).first) << f;
        // Only 1:1 pictures move the sequence on, because the enlarged one carries the same
        // number. Dropping the 4 characters of ".png" gives the partner's name: back-0001-1us.png
        // needs back-0001-1us-large.png.
        if (!large) {
            EXPECT_EQ(std::stoi(m[2].str()), last[panel].first + 1) << f;
            EXPECT_GE(std::stoul(m[3].str()), last[panel].second) << f;
            EXPECT_NE(std::find(files.begin(), files.end(), f.substr(0, f.size() - 4) + "-large.png"), files.end())
                << f;
            last[panel] = {std::stoi(m[2].str()), std::stoul(m[3].str())};
        }
    }
    // This run may have used the planted name itself, so the contents are compared, not the file's
    // absence.
    EXPECT_NE(tool_test_read_text(dir / "out/screens/back-0001-1us.png"), "from an earlier run");
}

// log.txt is what went out on the log port: the bytes USART6 sent, which
// the virtual device also writes to the file BRAMBLE_LOG_PORT names.
TEST(SimProgram, LogIsWhatTheLogPortSent) {
    const fs::path dir = tool_test_dir("system");
    run("BRAMBLE_LOG_PORT=" + (dir / "wire.txt").string() + " " + tool_test_program("bramble-sim") +
        " --quiet --time-limit 30 --out " + (dir / "out").string());
    const std::string log = tool_test_read_text(dir / "out/log.txt");
    // Shows that the run got through its start-up, since two empty files would also compare equal.
    EXPECT_NE(log.find("Startup complete\r\n"), std::string::npos);
    // Compared inside EXPECT_TRUE so that a difference does not print both logs in full.
    EXPECT_TRUE(log == tool_test_read_text(dir / "wire.txt")) << "log.txt differs from the port's bytes";
}

TEST(SimProgram, SameInputsGiveTheSameLogAndFlash) {
    const fs::path dir = tool_test_dir("system");
    for (const char* name : {"a", "b"}) {
        run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --out " + (dir / name).string());
    }
    // Two runs that logged nothing would also be equal, so the log must have content.
    EXPECT_FALSE(tool_test_read_text(dir / "a/log.txt").empty());
    EXPECT_EQ(tool_test_read_text(dir / "a/log.txt"), tool_test_read_text(dir / "b/log.txt"));
    EXPECT_EQ(tool_test_read_text(dir / "a/flash.bin"), tool_test_read_text(dir / "b/flash.bin"));
}

TEST(SimProgram, BootRecordAndIdentityOptionsReachTheDevice) {
    const fs::path dir = tool_test_dir("system");
    // A flash image given by the user is what the device starts from.
    std::string flash(4u << 20, '\xff');
    // Puts a marker at 1 MiB into an image of 0xFF bytes. Five bytes replace five, so the size
    // stays at the 4 MiB the device's flash holds.
    flash.replace(0x100000, 5, "BRMBL");
    tool_test_write(dir / "flash.img", flash);
    run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --boot-mode 3 --hw-target 9 --flash " +
        (dir / "flash.img").string() + " --out " + (dir / "out").string());
    EXPECT_NE(tool_test_read_text(dir / "out/log.txt").find("Boot mode 3\r\n"), std::string::npos);
    const Result result(dir / "out/result.json");
    ASSERT_NE(result.json, nullptr);
    EXPECT_EQ(result.get("hw_target")->valuedouble, 9);
    EXPECT_EQ(tool_test_read_text(dir / "out/flash.bin"), tool_test_read_text(dir / "flash.img"));
    // Equality alone would also hold if both files had been changed alike; the marker shows that
    // the user's contents survived.
    EXPECT_EQ(tool_test_read_text(dir / "out/flash.bin").substr(0x100000, 5), "BRMBL");
    // The baseline for the --debug run below: without the flag the log has no Debug line at all.
    EXPECT_EQ(tool_test_read_text(dir / "out/log.txt").find("[D]["), std::string::npos);
    // The boot record's debug flag turns on the Debug lines.
    run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --debug --out " + (dir / "debug").string());
    EXPECT_NE(tool_test_read_text(dir / "debug/log.txt").find("[D][SvcStartup] \x1b[0mStarting service StorageSrv\r\n"),
        std::string::npos);
}

TEST(SimProgram, BadInputsStopBeforeTheDeviceBootsWithOneLineNamingThem) {
    const fs::path dir = tool_test_dir("system");
    tool_test_write(dir / "bad_identity.txt", "uid = nothex\n");
    tool_test_write(dir / "card_with_file_volume/ext", "not a folder");
    // The cases share one output folder, which stays without a log.txt as long as each of them is
    // refused before the boot.
    const std::string out = " --out " + (dir / "out").string();
    struct Case {
        std::string args;
        std::string names; // part of the one line
    } cases[] = {
        {"--card " + (dir / "nocard").string(), (dir / "nocard").string() + ": no such card folder"},
        {"--card " + (dir / "card_with_file_volume").string(), "ext: a volume must be a folder"},
        {"--identity " + (dir / "none.txt").string(), (dir / "none.txt").string()},
        {"--identity " + (dir / "bad_identity.txt").string(), (dir / "bad_identity.txt").string()},
        {"--flash " + (dir / "no/such/dir/flash.bin").string(), "flash.bin: flash image cannot be read or created"},
        {"--flash " + (dir / "bad_identity.txt").string(), "bytes, the device's flash holds 4194304"},
        {"--boot-mode 300", "--boot-mode: not a number from 0 to 255"},
        {"--time-limit 0", "--time-limit: not a number of seconds"},
        {"--siwx917 explode", "--siwx917: unknown behaviour \"explode\""},
        {"--frobnicate", "unknown option --frobnicate"},
        {"--card", "--card needs a value"},
    };
    for (const Case& c : cases) {
        // The case's arguments come last so that a lone "--card" really ends the command line;
        // placed earlier, it would have "--out" after it.
        const ToolTestRun r = run(tool_test_program("bramble-sim") + out + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        // Both output streams are captured together, so an extra line on either one fails the
        // count.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.names), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(dir / "out/log.txt")) << c.args;
    }
}

} // namespace
