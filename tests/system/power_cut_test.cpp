// Power cuts and stops of bramble-sim: a run cut at an exact event ends as
// `cut` (exit status 5) and leaves its files as a real device would; the
// next runs on the same files are the device powering up again, and the
// update then ends exactly as a run that was never cut. Ctrl-C ends a run
// as `interrupted` with every result written.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFlashSize = 4u << 20;
constexpr size_t kPage = 8192;
constexpr int kExitCut = 5;
// Runs after a cut until the device resets or fails; each power-up starts
// the update again from the pointer file.
constexpr int kMaxPowerUps = 4;

ToolTestRun run(const std::string& command) { return tool_test_run(command + " 2>&1"); }

constexpr auto pattern = tool_test_pattern;

// Every file and folder under a root with its contents.
constexpr auto tree_of = tool_test_tree;

struct Json {
    cJSON* json = nullptr;
    explicit Json(const fs::path& path) { json = cJSON_Parse(tool_test_read_text(path).c_str()); }
    ~Json() { cJSON_Delete(json); }
    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(json, key); }
    std::string text(const char* key) const {
        const cJSON* item = get(key);
        return cJSON_IsString(item) ? item->valuestring : "<none>";
    }
};

// The names under which two trees differ (missing, extra or other contents).
std::vector<std::string> differing(
    const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    std::vector<std::string> out;
    for (const auto& [name, data] : got) {
        auto it = want.find(name);
        if (it == want.end() || it->second != data) out.push_back(name);
    }
    for (const auto& [name, data] : want) {
        if (!got.count(name)) out.push_back(name + " (missing)");
    }
    return out;
}

// What the device keeps between power cycles: flash, card, SiWx917 images.
struct DeviceState {
    std::string flash;
    std::map<std::string, std::string> card;
    std::map<std::string, std::string> chip;
};

struct PowerCut : testing::Test {
    fs::path dir;
    fs::path pkg;
    std::string firmware = pattern(20000, 1);

    void SetUp() override {
        dir = tool_test_dir("system");
        pkg = dir / "pkg";
        tool_test_write(dir / "in/fw.bin", firmware);
        tool_test_write(dir / "in/radio.rps", pattern(3000, 2));
        tool_test_write(dir / "in/m4.rps", pattern(2000, 3));
        tool_test_write(dir / "in/stage.bin", pattern(1000, 4));
        tool_test_write(dir / "in/res/apps_assets/updater/images/install_back_12x12.bin", pattern(588, 5));
        tool_test_write(dir / "in/res/docs/readme.txt", "resources\n");
        const ToolTestRun r =
            run(tool_test_program("bramble-pack") + " create --out " + pkg.string() + " --target " +
                std::to_string(BRAMBLE_HW_TARGET) + " --name test --timestamp 1 --firmware " +
                (dir / "in/fw.bin").string() + "@0x08000000 --radio " + (dir / "in/radio.rps").string() + " --m4 " +
                (dir / "in/m4.rps").string() + " --resources " + (dir / "in/res").string() + " --stage " +
                (dir / "in/stage.bin").string());
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // A device in its own folder: the package installed on a fresh card,
    // an erased flash, a blank backup domain, a SiWx917 without images.
    fs::path fresh_device(const std::string& name) {
        const fs::path d = dir / name;
        fs::remove_all(d);
        const ToolTestRun r = run(tool_test_program("bramble-pack") + " install --package " + pkg.string() +
                                  " --card " + (d / "card").string());
        EXPECT_EQ(r.status, 0) << r.out;
        return d;
    }

    // One power-up of the device in `d`.
    ToolTestRun power_up(const fs::path& d, const std::string& extra = "") {
        return run(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card " + (d / "card").string() +
                   " --flash " + (d / "flash.img").string() + " --backup " + (d / "backup.txt").string() +
                   " --siwx917-state " + (d / "chip").string() + " --out " + (d / "out").string() + " " + extra);
    }

    // The card of device `d` as a FAT32 card image (an MBR with "/bkp", FAT16,
    // 16 MiB, and "/ext", FAT32, the rest of 64 MiB) made with sfdisk and
    // mkfs.fat and filled with mcopy: `d`/card.img. False when a tool is
    // missing.
    bool make_card_image(const fs::path& d) {
        const std::string sbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
        for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "python3"}) {
            if (run(sbin + "command -v " + tool).status != 0) return false;
        }
        const fs::path image = d / "card.img";
        const ToolTestRun made =
            run(sbin + "truncate -s 64M '" + image.string() +
                "' && printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=96256, type=c\\n' | "
                "sfdisk -q --no-reread --no-tell-kernel '" +
                image.string() + "' && mkfs.fat -F 16 -n BKP --offset 2048 '" + image.string() +
                "' 16384 && mkfs.fat -F 32 -s 1 -n 'BRAMBLE SD' --offset 34816 '" + image.string() + "' 48128 && cd '" +
                (d / "card/ext").string() + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + image.string() + "@@" +
                std::to_string(34816 * 512) + "' .sys_update.txt .update_session.json pkg ::/");
        EXPECT_EQ(made.status, 0) << made.out;
        return made.status == 0;
    }

    DeviceState state_of(const fs::path& d) {
        return {tool_test_read_text(d / "flash.img"), tree_of(d / "card"), tree_of(d / "chip")};
    }
};

// Every kind of cut, at its first, a middle and its last event, and cuts at
// virtual times: each run ends as `cut`, and powering up again ends with the
// clean run's flash, card and SiWx917 images.
TEST_F(PowerCut, EveryKindOfCutRecoversToTheCleanRunsState) {
    const fs::path clean = fresh_device("clean");
    const ToolTestRun r = power_up(clean, "--count-cuts");
    ASSERT_EQ(r.status, 0) << r.out;
    const DeviceState expected = state_of(clean);
    ASSERT_EQ(expected.chip.size(), 2u) << "both SiWx917 images stored";
    std::map<std::string, uint64_t> counts;
    {
        const Json result(clean / "out/result.json");
        const cJSON* points = result.get("cut_points");
        for (const char* kind : {"flash", "card", "radio"}) {
            const cJSON* n = cJSON_GetObjectItemCaseSensitive(points, kind);
            ASSERT_TRUE(cJSON_IsNumber(n)) << kind;
            counts[kind] = uint64_t(n->valuedouble);
            EXPECT_GT(counts[kind], 2u) << kind;
        }
        // Flash: an erase and a program for each of the firmware's pages.
        EXPECT_EQ(counts["flash"], 2 * ((firmware.size() + kPage - 1) / kPage));
    }
    std::vector<std::string> cuts;
    for (const auto& [kind, n] : counts) {
        for (uint64_t at : {uint64_t(1), n / 2, n}) cuts.push_back(kind + ":" + std::to_string(at));
    }
    for (const char* t : {"time:1", "time:150000", "time:2500000", "time:6000000"}) cuts.push_back(t);
    for (const std::string& cut : cuts) {
        SCOPED_TRACE(cut);
        const fs::path d = fresh_device("cut");
        const ToolTestRun c = power_up(d, "--cut-at " + cut);
        ASSERT_EQ(c.status, kExitCut) << c.out;
        {
            const Json result(d / "out/result.json");
            EXPECT_EQ(result.text("outcome"), "cut");
            const cJSON* where = result.get("cut");
            EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(where, "at")->valuestring), cut);
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(where, "reached")));
        }
        int status = -1;
        for (int i = 0; i < kMaxPowerUps && status != 0 && status != 1; i++) status = power_up(d).status;
        ASSERT_EQ(status, 0) << "the device did not finish its update after the cut";
        const DeviceState got = state_of(d);
        EXPECT_TRUE(got.flash == expected.flash) << "flash differs";
        EXPECT_EQ(got.card, expected.card);
        EXPECT_EQ(got.chip, expected.chip);
    }
}

// What a cut leaves in the flash: an erase cut half way (first 4 KB erased,
// the rest as it was), a program cut in the page's first burst (its first
// 64 bytes written, the rest of the page erased).
TEST_F(PowerCut, FlashCutsLeaveTheDocumentedPage) {
    struct Case {
        const char* cut;
        size_t written;    // bytes of the firmware at the page's start
        size_t erased_end; // then erased up to here; the old contents after it
    };
    const Case cases[] = {
        {"flash:1", 0, kPage / 2}, {"flash:2", 64, kPage},
        {"flash:3", 0, kPage / 2}, // the second page's erase; the first page is whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        const fs::path d = fresh_device("flash");
        const std::string old(kFlashSize, '\x5a');
        tool_test_write(d / "flash.img", old);
        ASSERT_EQ(power_up(d, std::string("--cut-at ") + c.cut).status, kExitCut);
        const std::string flash = tool_test_read_text(d / "flash.img");
        ASSERT_EQ(flash.size(), kFlashSize);
        const size_t page = std::string(c.cut) == "flash:3" ? kPage : 0;
        if (page != 0) {
            EXPECT_TRUE(flash.substr(0, kPage) == firmware.substr(0, kPage)) << "page 0 not whole";
        }
        EXPECT_TRUE(flash.substr(page, c.written) == firmware.substr(page, c.written));
        EXPECT_EQ(
            flash.substr(page + c.written, c.erased_end - c.written), std::string(c.erased_end - c.written, '\xff'));
        EXPECT_TRUE(flash.substr(page + c.erased_end) == old.substr(page + c.erased_end)) << "beyond the cut changed";
        EXPECT_TRUE(tool_test_read_text(d / "out/flash.bin") == flash);
    }
}

// A cut in the middle of an upload leaves the image the chip had; the
// upload that is whole replaces it.
TEST_F(PowerCut, RadioCutKeepsTheChipsEarlierImage) {
    const fs::path d = fresh_device("radio");
    tool_test_write(d / "chip/siwx917_nwp_slot0.rps", "the image of an earlier update");
    ASSERT_EQ(power_up(d, "--cut-at radio:5").status, kExitCut);
    EXPECT_EQ(tool_test_read_text(d / "chip/siwx917_nwp_slot0.rps"), "the image of an earlier update");
    EXPECT_FALSE(fs::exists(d / "chip/siwx917_m4_slot1.rps"));
    ASSERT_EQ(power_up(d).status, 0);
    EXPECT_TRUE(tool_test_read_text(d / "chip/siwx917_nwp_slot0.rps") == pattern(3000, 2));
}

// The backup domain is read at boot and written when the run ends, a cut
// run included: a backup register set before is still there, and the clock
// goes on from where the last run left it.
TEST_F(PowerCut, BackupDomainIsKeptBetweenRuns) {
    const fs::path d = fresh_device("backup");
    auto seconds = [&]() {
        const std::string text = tool_test_read_text(d / "backup.txt");
        const size_t at = text.find("rtc.seconds = ");
        return at == std::string::npos ? 0ull : std::stoull(text.substr(at + 14));
    };
    ASSERT_EQ(power_up(d, "--cut-at time:100000").status, kExitCut);
    const std::string first = tool_test_read_text(d / "backup.txt");
    ASSERT_NE(first.find("tamp.bkp0 = 0x000010f1"), std::string::npos) << first;
    const unsigned long long after_cut = seconds();
    tool_test_write(d / "backup.txt", first + "tamp.bkp5 = 0x00001234\n");
    EXPECT_EQ(power_up(d).status, 0);
    const std::string second = tool_test_read_text(d / "backup.txt");
    EXPECT_NE(second.find("tamp.bkp5 = 0x00001234"), std::string::npos) << second;
    // The update takes some virtual seconds; the clock only runs while the
    // device does.
    EXPECT_GE(seconds(), after_cut + 5);
    EXPECT_LE(seconds(), after_cut + 30);
}

TEST_F(PowerCut, BadCutPointsAndFaultsAreUsageErrorsNamingTheOption) {
    const std::pair<const char*, const char*> bad[] = {
        {"--cut-at", "disk:3"},
        {"--cut-at", "flash:"},
        {"--cut-at", "flash:0"},
        {"--cut-at", "flash:x"},
        {"--cut-at", "flash:-1"},
        {"--cut-at", "12"},
        {"--cut-at", "time:"},
        {"--cut-at", "time:1.5"},
        {"--cut-at", "radio:99999999999999999999999"},
        {"--card-read-error", "0"},
        {"--card-write-error", "2x"},
        {"--card-removed-at", "-5"},
        {"--flash-error", "write:1"},
        {"--flash-error", "erase:0"},
        {"--usart2-noise", "2"},
        {"--usart2-noise", "0.1:x"},
        {"--siwx917-reset-at", ""},
    };
    const fs::path d = fresh_device("usage");
    for (const auto& [option, value] : bad) {
        SCOPED_TRACE(std::string(option) + " " + value);
        const ToolTestRun r = power_up(d, std::string(option) + " '" + value + "'");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(option), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(d / "out/result.json")) << "the device booted";
    }
    const ToolTestRun r = power_up(d, "--cut-at");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("--cut-at"), std::string::npos) << r.out;
}

TEST_F(PowerCut, CutPointNeverReachedEndsTheRunNormallyAndSaysSo) {
    const fs::path d = fresh_device("unreached");
    const ToolTestRun r = power_up(d, "--cut-at flash:100000");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("--cut-at flash:100000 was never reached"), std::string::npos) << r.out;
    const Json result(d / "out/result.json");
    EXPECT_EQ(result.text("outcome"), "reset");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(result.get("cut"), "reached")));
}

// SIGINT and SIGTERM end the run as `interrupted`, with the log, result.json
// and the flash image written. The log on a pseudo-terminal paces the run
// to real time, so the signal comes in the middle of the update.
TEST_F(PowerCut, SignalEndsTheRunAsInterruptedWithEveryResultWritten) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path d = fresh_device("interrupted");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string out = (d / "out").string(), card = (d / "card").string(),
                              flash = (d / "flash.img").string();
            freopen("/dev/null", "r", stdin);
            freopen((d / "stderr.txt").c_str(), "w", stderr);
            const std::string program = tool_test_program("bramble-sim");
            execl(program.c_str(), program.c_str(), "--quiet", "--log-pty", "--card", card.c_str(), "--flash",
                flash.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << tool_test_read_text(d / "stderr.txt");
        const Json result(d / "out/result.json");
        EXPECT_EQ(result.text("outcome"), "interrupted");
        EXPECT_NE(tool_test_read_text(d / "out/log.txt").find("Startup complete"), std::string::npos);
        EXPECT_EQ(fs::file_size(d / "out/flash.bin"), kFlashSize);
    }
}

// Faults that are not cuts, on a card folder and on a card image: each run
// ends on the failure screen with the reason and the code of where it
// stopped, or the firmware's retries carry it through to the clean run's
// flash, card and SiWx917 images; never a reset with anything else.
TEST_F(PowerCut, FaultsEndAsCodedFailuresOrRecoverByRetry) {
    struct Case {
        const char* options;
        bool image;
        const char* status; // the failure screen's reason and code; null: a reset like the clean run's
    };
    const Case cases[] = {
        // A card that fails under the pointer file is no fault of the file.
        {"--card-read-error 1", false, "SD I/O error\n#[1-95]"},
        {"--card-read-error 3", false, "Manifest load error\n#[1-30]"},
        {"--card-read-error 12", false, "DFU file read error\n#[2-15]"},
        {"--card-write-error 3", false, "SD I/O error\n#[11-7]"},
        {"--card-write-error 5", false, "SD I/O error\n#[11-76]"},
        // Gone before its volumes were mounted: as a card without them.
        {"--card-removed-at 1000", false, "Manifest pointer error\n#[1-20]"},
        {"--card-removed-at 200000", false, "Flash write error\n#[3-40]"},
        {"--card-removed-at 4950000", false, "SD I/O error\n#[11-0]"},
        // The first block is the MBR: the volumes never mount, which the
        // updater cannot tell from a card without them.
        {"--card-read-error 1", true, "Manifest pointer error\n#[1-20]"},
        {"--card-read-error 100", true, "DFU file read error\n#[2-17]"},
        {"--card-read-error 200", true, "Flash compare error\n#[4-62]"},
        {"--card-write-error 1", true, "SD I/O error\n#[1-95]"},
        {"--card-write-error 40", true, "SD I/O error\n#[11-23]"},
        // As the resource stage starts (reading the pointer file again): it
        // names itself before it can fail.
        {"--card-removed-at 4954000", true, "SD I/O error\n#[9-0]"},
        // The flash refuses a page: the firmware stage fails where it stood.
        {"--flash-error erase:1", false, "Flash write error\n#[3-0]"},
        {"--flash-error program:2", false, "Flash write error\n#[3-40]"},
        {"--flash-error erase:3", true, "Flash write error\n#[3-81]"},
        {"--usart2-noise 0.0002:2", false, nullptr},
        {"--usart2-noise 0.0005:4", false, "Stack install: wait failed\n#[5-99]"},
        {"--siwx917-reset-at 2", false, nullptr},
        {"--siwx917-reset-at 9", false, nullptr},
    };
    const fs::path clean = fresh_device("clean");
    ASSERT_EQ(power_up(clean).status, 0);
    const DeviceState expected = state_of(clean);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.image ? " on a card image" : " on a card folder"));
        const fs::path d = fresh_device("fault");
        std::string card = (d / "card").string();
        if (c.image) {
            if (!make_card_image(d)) GTEST_SKIP() << "sfdisk, mkfs.fat, mcopy or python3 is not installed";
            card = (d / "card.img").string();
        }
        const ToolTestRun r = run(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card " + card +
                                  " --flash " + (d / "flash.img").string() + " --siwx917-state " +
                                  (d / "chip").string() + " --out " + (d / "out").string() + " " + c.options);
        const Json result(d / "out/result.json");
        const cJSON* fault = cJSON_GetArrayItem(result.get("faults"), 0);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fault, "happened"))) << "the fault never came";
        if (c.status != nullptr) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(result.text("outcome"), "failed");
            EXPECT_EQ(result.text("status"), c.status);
            EXPECT_TRUE(cJSON_IsTrue(result.get("failure_screen")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(tool_test_read_text(d / "flash.img") == expected.flash) << "flash differs";
        EXPECT_EQ(state_of(d).chip, expected.chip);
        if (!c.image) {
            EXPECT_EQ(state_of(d).card, expected.card);
        }
    }
}

// A flash page whose program or erase ends with its error flag fails the
// firmware stage with "Flash write error" and one Error line naming the
// page, the address and the flags: never a crash or a reset, and the next
// power-up starts the update again and writes the whole firmware.
TEST_F(PowerCut, FlashErrorFailsNamingThePageAndTheNextPowerUpRecovers) {
    struct Case {
        const char* fault;
        const char* status;
        const char* error_line;
    };
    const Case cases[] = {
        {"--flash-error program:2", "Flash write error\n#[3-40]",
            "Flash write error on page 1 at address 0x08002000: PROGERR"},
        {"--flash-error erase:1", "Flash write error\n#[3-0]",
            "Flash erase error on page 0 at address 0x08000000: OPERR"},
        {"--flash-error program:3", "Flash write error\n#[3-81]",
            "Flash write error on page 2 at address 0x08004000: PROGERR"},
    };
    const fs::path clean = fresh_device("clean");
    ASSERT_EQ(power_up(clean).status, 0);
    const std::string expected = tool_test_read_text(clean / "flash.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const fs::path d = fresh_device("flash-error");
        const ToolTestRun r = power_up(d, c.fault);
        EXPECT_EQ(r.status, 1) << r.out;
        const Json result(d / "out/result.json");
        EXPECT_EQ(result.text("outcome"), "failed");
        EXPECT_EQ(result.text("status"), c.status);
        EXPECT_TRUE(cJSON_IsTrue(result.get("failure_screen")));
        const std::string log = tool_test_read_text(d / "out/log.txt");
        EXPECT_NE(log.find(c.error_line), std::string::npos) << log;
        EXPECT_EQ(log.find("opal_check failed"), std::string::npos) << log;
        ASSERT_EQ(power_up(d).status, 0);
        EXPECT_TRUE(tool_test_read_text(d / "flash.img") == expected) << "flash differs";
    }
}

// A device that has installed the fixture's package (its resource tree on
// the card, both SiWx917 images stored), with a second package written by an
// independent script (a DfuSe file laid out by hand, the archive by GNU tar)
// installed over it: `name`/ holds card, flash image, backup and chip state.
struct InstalledDevice {
    fs::path folder;
    std::map<std::string, std::string> old_tree; // the first package's resource files
};

// Every file under the card's /ext that the first package's resources put
// there.
std::map<std::string, std::string> resource_files(const fs::path& ext) {
    std::map<std::string, std::string> out;
    for (const char* name : {"apps_assets/updater/images/install_back_12x12.bin", "docs/readme.txt"}) {
        if (fs::exists(ext / name)) out[name] = tool_test_read_text(ext / name);
    }
    return out;
}

// The sweep's figures from sweep.json: cases per class for every kind.
std::map<std::string, std::map<std::string, int>> sweep_summary(const fs::path& out) {
    std::map<std::string, std::map<std::string, int>> table;
    const Json sweep(out / "sweep.json");
    const cJSON* kind = nullptr;
    cJSON_ArrayForEach(kind, sweep.get("summary")) {
        const cJSON* cls = nullptr;
        cJSON_ArrayForEach(cls, kind) { table[kind->string][cls->string] = int(cls->valuedouble); }
    }
    return table;
}

int sweep_cut_points(const fs::path& out) {
    const Json sweep(out / "sweep.json");
    int total = 0;
    const cJSON* n = nullptr;
    cJSON_ArrayForEach(n, sweep.get("cut_points")) { total += int(n->valuedouble); }
    return total;
}

// A full sweep over every flash, card and radio cut point of an update, on a
// card folder and on a FAT32 card image made with sfdisk and mkfs.fat (read
// back with mtools): every case recovers to the clean run's state.
TEST_F(PowerCut, SweepOfEveryCutPointRecoversIdenticallyOnBothCardKinds) {
    const fs::path device = fresh_device("sweep-folder");
    if (!make_card_image(device)) GTEST_SKIP() << "sfdisk, mkfs.fat, mcopy or python3 is not installed";
    const fs::path folder = device / "card";
    const fs::path image = device / "card.img";
    for (const fs::path& card : {folder, image}) {
        SCOPED_TRACE(card);
        const fs::path out = dir / ("sweep-of-" + card.filename().string());
        const ToolTestRun r = run(tool_test_program("bramble-sweep") + " --quiet --card '" + card.string() +
                                  "' --out '" + out.string() + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        const auto table = sweep_summary(out);
        int swept = 0;
        for (const char* kind : {"flash", "card", "radio"}) {
            ASSERT_EQ(table.count(kind), 1u) << kind << "\n" << r.out;
            for (const auto& [cls, n] : table.at(kind)) {
                swept += n;
                if (cls != "identical") {
                    EXPECT_EQ(n, 0) << kind << " " << cls << "\n" << r.out;
                }
            }
        }
        EXPECT_EQ(swept, sweep_cut_points(out));
        EXPECT_GT(swept, 20) << r.out;
        EXPECT_NE(r.out.find("recovered identically"), std::string::npos) << r.out;
    }
}

// Every way a case can end is reported as what it is, with the command that
// reproduces it: a device that crashes, hangs, ends on the failure screen or
// ends with another state never counts as recovered. A stand-in for
// bramble-sim misbehaves on the first power-up after chosen cuts.
TEST_F(PowerCut, SweepReportsEveryCaseThatDoesNotRecoverAsWhatItIs) {
    const fs::path card = fresh_device("sweep-faults") / "card";
    const fs::path sim = dir / "sim.sh";
    tool_test_write(sim,
        "#!/bin/sh\n"
        "real='" +
            tool_test_program("bramble-sim") +
            "'\n"
            "out=; prev=\n"
            "for a in \"$@\"; do [ \"$prev\" = --out ] && out=$a; prev=$a; done\n"
            "case \"$out\" in\n"
            "*/flash-1/out-1) exec \"$real\" \"$@\" --siwx917 install-failure ;;\n"
            "*/flash-3/out-1) exit 3 ;;\n"
            "*/card-2/out-1) exec sleep 60 ;;\n"
            "*/radio-1/out-1) \"$real\" \"$@\"; s=$?; echo extra > \"${out%/*}/siwx917/extra.rps\"; exit $s ;;\n"
            "esac\n"
            "exec \"$real\" \"$@\"\n");
    fs::permissions(sim, fs::perms::owner_all);
    const fs::path out = dir / "sweep";
    const ToolTestRun r = run(tool_test_program("bramble-sweep") + " --quiet --timeout 5 --sim '" + sim.string() +
                              "' --card '" + card.string() + "' --out '" + out.string() +
                              "' --case flash:1 --case flash:2 --case flash:3 --case card:2 --case radio:1");
    EXPECT_EQ(r.status, 1) << r.out;
    const Json sweep(out / "sweep.json");
    std::map<std::string, std::string> classes;
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, sweep.get("cases")) {
        const std::string name = std::string(cJSON_GetObjectItemCaseSensitive(c, "kind")->valuestring) + ":" +
                                 std::to_string(int(cJSON_GetObjectItemCaseSensitive(c, "cut_point")->valuedouble));
        classes[name] = cJSON_GetObjectItemCaseSensitive(c, "class")->valuestring;
    }
    const std::map<std::string, std::string> expected = {{"flash:1", "failed"}, {"flash:2", "identical"},
        {"flash:3", "crashed"}, {"card:2", "hung"}, {"radio:1", "different"}};
    EXPECT_EQ(classes, expected) << r.out;
    for (const char* bad : {"flash:1", "flash:3", "card:2", "radio:1"}) {
        EXPECT_NE(r.out.find(std::string("--case ") + bad), std::string::npos) << bad << " has no reproducer\n"
                                                                               << r.out;
    }
    EXPECT_EQ(r.out.find("--case flash:2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SiWx917: extra.rps not in the clean run's state"), std::string::npos) << r.out;
    EXPECT_EQ(tool_test_read_text(out / "summary.txt"), r.out);
}

// The second package: an independent script's, over an installed tree.
TEST_F(PowerCut, SweepOfAnIndependentPackageOverAnInstalledTreeRecoversIdentically) {
    const fs::path d = fresh_device("installed");
    ASSERT_EQ(power_up(d).status, 0);
    ASSERT_EQ(resource_files(d / "card/ext").size(), 2u);
    const ToolTestRun made = run("python3 " INDEPENDENT_PACKAGE_SCRIPT " '" + (dir / "work").string() + "' '" +
                                 (d / "card").string() + "' " + std::to_string(BRAMBLE_HW_TARGET));
    ASSERT_EQ(made.status, 0) << made.out;
    // The same package alone on a FAT32 card image.
    const fs::path alone = dir / "alone";
    ASSERT_EQ(run("python3 " INDEPENDENT_PACKAGE_SCRIPT " '" + (dir / "work").string() + "' '" +
                  (alone / "card").string() + "' " + std::to_string(BRAMBLE_HW_TARGET))
                  .status,
        0);
    fs::rename(alone / "card/ext/indep", alone / "card/ext/pkg"); // the name the image maker copies
    for (const char* file : {".sys_update.txt"}) {
        tool_test_write(alone / "card/ext" / file, "/ext/pkg/update.json");
    }
    if (!make_card_image(alone)) GTEST_SKIP() << "sfdisk, mkfs.fat, mcopy or python3 is not installed";
    struct Sweep {
        std::string card;
        std::string state; // --flash, --backup, --siwx917-state of the device
    };
    const Sweep sweeps[] = {
        {(d / "card").string(), " --flash '" + (d / "flash.img").string() + "' --backup '" +
                                    (d / "backup.txt").string() + "' --siwx917-state '" + (d / "chip").string() + "'"},
        {(alone / "card.img").string(), ""},
    };
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.card);
        const fs::path out = dir / ("sweep-" + fs::path(sweep.card).filename().string());
        const ToolTestRun r = run(tool_test_program("bramble-sweep") + " --quiet --card '" + sweep.card + "'" +
                                  sweep.state + " --out '" + out.string() + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        int swept = 0, identical = 0;
        for (const auto& [kind, classes] : sweep_summary(out)) {
            for (const auto& [cls, n] : classes) {
                swept += n;
                if (cls == "identical") identical += n;
            }
        }
        EXPECT_EQ(swept, sweep_cut_points(out)) << r.out;
        EXPECT_EQ(identical, swept) << r.out;
        EXPECT_GT(swept, 20) << r.out;
    }
}

// A card read error at every few reads of an update over an installed tree:
// each run ends on the failure screen with a code, or recovers by retry to
// the clean run's state; a failure while the archive is checked keeps the
// installed tree whole. (A read error during an upload to the SiWx917 was
// once sent as the image's end, and the chip installed the image cut short.)
TEST_F(PowerCut, CardReadErrorsAnywhereNeverEndInAResetWithAnotherState) {
    const fs::path d = fresh_device("installed");
    ASSERT_EQ(power_up(d).status, 0);
    const std::map<std::string, std::string> old_tree = resource_files(d / "card/ext");
    ASSERT_EQ(run("python3 " INDEPENDENT_PACKAGE_SCRIPT " '" + (dir / "work").string() + "' '" + (d / "card").string() +
                  "' " + std::to_string(BRAMBLE_HW_TARGET))
                  .status,
        0);
    const fs::path base = dir / "base";
    fs::copy(d, base, fs::copy_options::recursive);
    const fs::path clean = dir / "clean-second";
    fs::copy(base, clean, fs::copy_options::recursive);
    ASSERT_EQ(power_up(clean).status, 0);
    const DeviceState expected = state_of(clean);
    int failed = 0, recovered = 0;
    for (int n = 1;; n += 3) {
        SCOPED_TRACE("--card-read-error " + std::to_string(n));
        const fs::path f = dir / "fault";
        fs::remove_all(f);
        fs::copy(base, f, fs::copy_options::recursive);
        const ToolTestRun r = power_up(f, "--card-read-error " + std::to_string(n));
        const Json result(f / "out/result.json");
        if (cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(result.get("faults"), 0), "happened"))) {
            break;
        }
        if (r.status == 1) {
            failed++;
            const std::string status = result.text("status");
            EXPECT_NE(status.find("\n#["), std::string::npos) << status;
            EXPECT_TRUE(cJSON_IsTrue(result.get("failure_screen")));
            if (status.find("#[9-") != std::string::npos) {
                EXPECT_EQ(resource_files(f / "card/ext"), old_tree) << "the installed tree was touched: " << status;
            }
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        recovered++;
        const DeviceState got = state_of(f);
        EXPECT_TRUE(got.flash == expected.flash) << "flash differs";
        EXPECT_EQ(differing(got.card, expected.card), std::vector<std::string>{});
        EXPECT_EQ(differing(got.chip, expected.chip), std::vector<std::string>{});
    }
    EXPECT_GT(failed, 5);
    EXPECT_GT(recovered, 2);
}

} // namespace
