// The resource manifest reader and the resource stage on the virtual device,
// with the storage service over a host card: line kinds, skipped and
// malformed lines, the backward walk, the cleanup of files then folders, and
// a whole resource stage that leaves exactly the new archive's tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "applications/system/updater/update_executor/update_executor_task.h"
#include "archive_test_support.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/update_lib/resources/resource_archive_check.h"
#include "lib/toolbox/update_lib/resources/resource_manifest.h"
#include "lib/toolbox/update_lib/resources/update_task_resources.h"
#include "sim/device/sim_fault.h"
#include "tests/storage/storage_service_fixture.h"

using archive_test::shell_quote;
namespace fs = std::filesystem;

// The stage reports its progress with the update task's stage numbers.
static_assert(int{UpdateTaskResourcesReportProgress} == int{UpdateExecutorTaskStageProgress});
static_assert(int{UpdateTaskResourcesReportFileCleanup} == int{UpdateExecutorTaskStageResourcesFileCleanup});
static_assert(int{UpdateTaskResourcesReportDirCleanup} == int{UpdateExecutorTaskStageResourcesDirCleanup});
static_assert(int{UpdateTaskResourcesReportFileUnpack} == int{UpdateExecutorTaskStageResourcesFileUnpack});

namespace {

// Thirty-two hex digits for a 16-byte digest, every byte different so that a swapped or dropped
// byte shows. The cleanup tests put it on files whose content it does not match, and those files
// are still removed: the cleanup goes by path, not by digest.
const std::string kHash = "00112233445566778899aabbccddeeff";

// A copy of one manifest entry that outlives the reader, since the tests compare entries after the
// reader is freed. The digest is left out; the four-kinds test checks it separately.
struct Seen {
    ResourceManifestEntryType type;
    std::string name;
    uint32_t size;
};

bool operator==(const Seen& a, const Seen& b) { return a.type == b.type && a.name == b.name && a.size == b.size; }
// gtest finds this by argument-dependent lookup and uses it to show the entries of two vectors
// that differ; it must stay in the same namespace as Seen.
void PrintTo(const Seen& s, std::ostream* os) { *os << int(s.type) << ":" << s.name << ":" << s.size; }

// Dereferences e at once, so callers pass only what the loops have already checked against
// nullptr.
Seen seen(const ResourceManifestEntry* e) { return {e->type, opal_string_get_cstr(e->name), e->size}; }

// A card with /ext from `ext` (files by relative path), booted with the
// storage service; body gets the service.
class ResourceCard : public ::testing::Test {
protected:
    void SetUp() override { card_.create(); }
    void TearDown() override { card_.remove_if_passed(); }
    fs::path ext() const { return card_.root() / "ext"; }
    // Writes straight to the host folder, not through the storage service, so a test can set up
    // the card before the device boots. The path is relative to /ext.
    void put(const std::string& rel, const std::string& content) {
        storage_test::write_host_file(ext() / rel, content);
    }
    // The body runs on the virtual device, and a crash there comes back in the DeviceRun. Tests
    // therefore check r.crashed before they look at anything the body filled in.
    DeviceRun run(const std::function<void(Storage*)>& body) { return storage_test::with_storage(body); }
    storage_test::HostCard card_;
};

// Walks a manifest forward to the end, then backward to the start.
void walk(Storage* storage, std::vector<Seen>* forward, std::vector<Seen>* backward) {
    ResourceManifestReader* r = resource_manifest_reader_alloc(storage);
    // ASSERT_TRUE returns from walk alone, which is why walk is void and hands its results out
    // through pointers. After a failed open both lists stay empty and the caller goes on to its
    // own comparison.
    ASSERT_TRUE(resource_manifest_reader_open(r, "/ext/Manifest"));
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(r)) != nullptr;) forward->push_back(seen(e));
    // Starts where the forward loop stopped, with no rewind between: the first call to previous
    // must give the last entry again, so a full walk back is the exact reverse of the walk
    // forward.
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_previous(r)) != nullptr;) backward->push_back(seen(e));
    resource_manifest_reader_free(r);
}

} // namespace

TEST_F(ResourceCard, ManifestReaderReadsTheFourKindsOfLine) {
    // One line of each kind. A file line has the digest, the size and the path after its letter,
    // split by colons.
    put("Manifest", "V:1\nT:1700000000\nD:icons\nF:" + kHash + ":1234:icons/a.bin\n");
    std::vector<Seen> forward, backward;
    uint8_t hash[16] = {};
    DeviceRun r = run([&](Storage* storage) {
        walk(storage, &forward, &backward);
        // walk has freed its own reader, so the digest needs a second one, opened afresh at the
        // start of the manifest.
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
        ResourceManifestEntry* e = nullptr;
        // The fourth call lands on the F: line, the one line here that carries a digest.
        for (int i = 0; i < 4; ++i) e = resource_manifest_reader_next(reader);
        ASSERT_NE(e, nullptr);
        // Copied out before the reader is freed, because the entry belongs to the reader.
        memcpy(hash, e->hash, sizeof(hash));
        resource_manifest_reader_free(reader);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    // For the version and timestamp lines the text after the colon is kept as the name, not turned
    // into a number, and size is 0 for every kind but the file.
    const std::vector<Seen> expected = {{ResourceManifestEntryTypeVersion, "1", 0},
        {ResourceManifestEntryTypeTimestamp, "1700000000", 0}, {ResourceManifestEntryTypeDirectory, "icons", 0},
        {ResourceManifestEntryTypeFile, "icons/a.bin", 1234}};
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<Seen>(expected.rbegin(), expected.rend()));
    // The digest is stored as bytes in the order of the text: "00" gives the first byte and "ff"
    // the sixteenth.
    const uint8_t expected_hash[16] = {
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(hash, expected_hash, 16), 0);
}

TEST_F(ResourceCard, ManifestReaderSkipsOddLinesInBothDirections) {
    // Each row: the manifest text and the entries it gives (forward order).
    // Where the walk ends early the backward walk is not checked.
    struct Case {
        const char* what;
        std::string text;
        std::vector<Seen> entries;
        // False for the two rows with a bad size, where next stops in the middle of the manifest
        // rather than at its end.
        bool walks_back = true;
    };
    // Two kinds of bad line are told apart. A digest of the wrong length only drops its line:
    // substr(1) leaves 31 digits, "short" is missing and the walk goes on to "a:b.txt". A bad size
    // stops the walk: after "x12" the entry "never" is not reached, and 99999999999 is above
    // 4294967295, the most a uint32_t holds. Spaces before a size are accepted, so "  7" reads as
    // 7, and only the first colons split the line, so the path keeps its own.
    const std::vector<Case> cases = {
        {"CR LF, blanks, spaces and an unknown kind", "\r\n  D:a \r\n\r\nX:ignored\n\tD:b\t\r\n\n\n",
            {{ResourceManifestEntryTypeDirectory, "a", 0}, {ResourceManifestEntryTypeDirectory, "b", 0}}},
        {"31-digit hash skipped, colons in the path kept",
            "F:" + kHash.substr(1) + ":5:short\nF:" + kHash + ":  7:a:b.txt\nD:c",
            {{ResourceManifestEntryTypeFile, "a:b.txt", 7}, {ResourceManifestEntryTypeDirectory, "c", 0}}},
        {"a letter for the size ends the walk", "D:a\nF:" + kHash + ":x12:f\nD:never\n",
            {{ResourceManifestEntryTypeDirectory, "a", 0}}, false},
        {"a size that overflows ends the walk", "D:a\nF:" + kHash + ":99999999999:f\n",
            {{ResourceManifestEntryTypeDirectory, "a", 0}}, false},
        {"no line feed at the end, one-letter lines", "D:a\nQ\nD:bb\nZ",
            {{ResourceManifestEntryTypeDirectory, "a", 0}, {ResourceManifestEntryTypeDirectory, "bb", 0}}},
        {"empty file", "", {}},
    };
    // Sized up front so the device body can fill each row by index; the comparisons wait until the
    // device has stopped.
    std::vector<std::vector<Seen>> forward(cases.size()), backward(cases.size());
    // Each case gets its own folder, m0, m1 and so on, so one boot serves the whole table.
    for (size_t i = 0; i < cases.size(); ++i) put("m" + std::to_string(i) + "/Manifest", cases[i].text);
    DeviceRun r = run([&](Storage* storage) {
        for (size_t i = 0; i < cases.size(); ++i) {
            ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
            // A failure here leaves the lambda, not only this round, so the later cases would show
            // up as empty lists too.
            ASSERT_TRUE(resource_manifest_reader_open(reader, ("/ext/m" + std::to_string(i) + "/Manifest").c_str()));
            for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(reader)) != nullptr;)
                forward[i].push_back(seen(e));
            if (cases[i].walks_back) {
                for (ResourceManifestEntry* e; (e = resource_manifest_reader_previous(reader)) != nullptr;)
                    backward[i].push_back(seen(e));
            }
            resource_manifest_reader_free(reader);
        }
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // For the empty file this checks that next gives nullptr on its first call, not an entry
        // with an empty name.
        EXPECT_EQ(forward[i], cases[i].entries);
        if (cases[i].walks_back) {
            EXPECT_EQ(backward[i], std::vector<Seen>(cases[i].entries.rbegin(), cases[i].entries.rend()));
        }
    }
}

TEST_F(ResourceCard, ManifestReaderHasNothingBeforeTheStart) {
    put("Manifest", "D:a\nD:b\n");
    DeviceRun r = run([&](Storage* storage) {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        // A failed open leaves a reader that must still be freed, which happens at the end of the
        // body.
        EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/NoManifest"));
        ResourceManifestReader* good = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(good, "/ext/Manifest"));
        // Called before any next, so there is no entry behind the position. The call must return
        // nullptr without moving, or the next read would not give "a".
        EXPECT_EQ(resource_manifest_reader_previous(good), nullptr);
        ResourceManifestEntry* e = resource_manifest_reader_next(good);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(opal_string_get_cstr(e->name), "a") << "the position stayed at 0";
        // One entry has been read, so without the rewind the following next would give "b".
        EXPECT_TRUE(resource_manifest_rewind(good));
        e = resource_manifest_reader_next(good);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(opal_string_get_cstr(e->name), "a");
        resource_manifest_reader_free(good);
        resource_manifest_reader_free(reader);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
}

namespace {

// One call of the progress callback. A stage number with progress 0 opens a stage; the reports
// that follow carry stage 0 and a percentage, or an error code when the stage fails. So {9, 0},
// {0, 25} reads as file cleanup begun, then a quarter done.
struct Report {
    uint8_t stage;
    uint8_t progress;
};
bool operator==(const Report& a, const Report& b) { return a.stage == b.stage && a.progress == b.progress; }
void PrintTo(const Report& r, std::ostream* os) { *os << "(" << int(r.stage) << "," << int(r.progress) << ")"; }

// The callback gets back the first field of UpdateTaskResources untouched. Every task that names
// this function must therefore put the address of a std::vector<Report> there, or the cast is
// wrong.
void record_report(void* task, uint8_t stage, uint8_t progress) {
    static_cast<std::vector<Report>*>(task)->push_back({stage, progress});
}

// Lists everything below root but not root itself. Folders end in "/", so a folder never passes
// for a file of the same name, and the set makes the order of the host's listing irrelevant.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    return out;
}

} // namespace

TEST_F(ResourceCard, CleanupRemovesListedFilesThenFoldersChildrenFirst) {
    // Parents are listed before their children, as in "icons" then "icons/small". A folder can be
    // removed only when it is empty, so the folder walk has to run backward, and only after the
    // files have gone.
    put("Manifest", "V:2\nD:icons\nD:icons/small\nD:fonts\nF:" + kHash + ":1:icons/a.bin\nF:" + kHash +
                        ":1:icons/small/gone.bin\nF:" + kHash + ":1:fonts/f.fnt\n");
    put("icons/a.bin", "a");
    put("icons/small/kept_by_user.txt", "mine"); // not listed: its folder stays
    put("fonts/f.fnt", "f");
    std::vector<Report> reports;
    DeviceRun r = run([&](Storage* storage) {
        // The order of removal is checked through the "Removing folder" log lines, so the level is
        // lowered to let them through.
        opal_log_set_level(OpalLogLevelDebug);
        // No archive is placed at /ext/none.tar: the cleanup works from the installed manifest
        // alone.
        const UpdateTaskResources task = {&reports, record_report, storage, "/ext/none.tar", true, {}};
        update_task_cleanup_resources(&task);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    // icons/small stays because of the user's file, and icons stays because icons/small is still
    // in it. The Manifest is not listed in itself, so it stays as well.
    EXPECT_EQ(
        tree_of(ext()), (std::set<std::string>{"Manifest", "icons/", "icons/small/", "icons/small/kept_by_user.txt"}));
    // Three files: 0, 25, 50 (the counts start at 1); three folders, last listed first.
    const std::vector<Report> expected = {{9, 0}, {0, 0}, {0, 25}, {0, 50}, {10, 0}, {0, 0}, {0, 25}, {0, 50}};
    // With three items and a count that starts at 1, the percentages are 0, 1 and 2 out of 4. A
    // folder that could not be removed still gets its report.
    EXPECT_EQ(reports, expected);
    const size_t fonts = r.log.find("Removing folder /ext/fonts");
    const size_t small = r.log.find("Removing folder /ext/icons/small");
    // The carriage return ends the match at the end of the log line. Without it the search would
    // stop at "/ext/icons/small", which begins with the same text.
    const size_t icons = r.log.find("Removing folder /ext/icons\r");
    EXPECT_TRUE(fonts < small && small < icons) << r.log;
    // A folder that is not empty is logged and passed over; it does not stop the walk, since icons
    // is still tried after it.
    EXPECT_NE(r.log.find("/ext/icons/small remove failed, cause "), std::string::npos);
    EXPECT_EQ(r.log.find("gone.bin remove failed"), std::string::npos) << "a missing file is silent";
}

// A card read error at every read of the cleanup's three walks over the
// installed manifest: the cleanup either succeeds having removed all that is
// listed, or fails saying it cannot read the manifest; a walk cut short never
// passes for a whole one. (The backward walk's last seek once cleared the
// read error, and its folders stayed on the card with the stage reporting
// success.)
TEST_F(ResourceCard, CleanupReadErrorAnywhereFailsOrRemovesAllThatIsListed) {
    // Folders nested three deep and a second branch. If the folder walk is cut short anywhere,
    // some listed folder is left behind and shows in the tree.
    const std::string manifest = "V:2\nD:a\nD:a/b\nD:a/b/c\nD:d\nF:" + kHash + ":1:a/one.bin\nF:" + kHash +
                                 ":1:a/b/two.bin\nF:" + kHash + ":1:d/three.bin\n";
    // What one round left behind, kept until the device has stopped and the rounds can be judged
    // together with the whole log.
    struct Outcome {
        bool ok;
        bool in_folder_walk; // the reports had reached the folder walk
        std::set<std::string> tree;
        bool logged;
    };
    std::vector<Outcome> outcomes;
    DeviceRun r = run([&](Storage* storage) {
        // Round n makes the nth card read fail. There is no upper bound here; the loop ends itself
        // once a round needs fewer than n reads.
        for (uint64_t n = 1;; n++) {
            // The round before has removed some or all of the tree, so the card is built again
            // each time, directly on the host.
            fs::remove_all(ext());
            put("Manifest", manifest);
            for (const char* file : {"a/one.bin", "a/b/two.bin", "d/three.bin"}) put(file, "x");
            // No file is put in a/b/c, so the folder has to be made by hand.
            fs::create_directories(ext() / "a/b/c");
            SimFaultPlan plan;
            plan.card_read_error = n;
            sim_fault_set_plan(plan);
            // Must come after the card is set up and the plan is in place, so that read 1 is the
            // first read of the cleanup.
            sim_fault_boot(); // counted from here
            std::vector<Report> reports;
            const UpdateTaskResources task = {&reports, record_report, storage, "/ext/none.tar", true, {}};
            opal_log_set_level(OpalLogLevelError);
            const bool ok = update_task_cleanup_resources(&task);
            const uint64_t reads = sim_fault_seen().card_reads;
            sim_fault_set_plan(SimFaultPlan{});
            // If a full cleanup takes 5 reads, rounds 1 to 5 each meet their error, while round 6
            // sees 5 reads and stops. That last round had no error and is not recorded.
            if (reads < n) break; // the walks needed fewer reads: each one has failed once
            // A report of {10, 0} opens the folder walk, so finding it means the file walk had
            // already finished.
            outcomes.push_back(
                {ok, std::find(reports.begin(), reports.end(), Report{10, 0}) != reports.end(), tree_of(ext()), false});
        }
    });
    // Repeated outside the body, and before the assertion that may return, so that no planned
    // error is left for the next test if the body ended early.
    sim_fault_set_plan(SimFaultPlan{});
    ASSERT_FALSE(r.crashed) << r.crash_message;
    int failed = 0, failed_in_folder_walk = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        SCOPED_TRACE("read error at read " + std::to_string(i + 1));
        const Outcome& o = outcomes[i];
        if (o.ok) {
            // Success is held to the strict meaning: not one listed file or folder is left, even
            // though a read failed on the way. What a failed round leaves on the card is not
            // checked.
            EXPECT_EQ(o.tree, (std::set<std::string>{"Manifest"}));
            continue;
        }
        failed++;
        failed_in_folder_walk += o.in_folder_walk;
    }
    // Every failure said why.
    size_t lines = 0;
    // The log covers all the rounds, so the message is counted over its whole length; at + 1 moves
    // past the match just found.
    for (size_t at = r.log.find("Cannot read the installed manifest /ext/Manifest"); at != std::string::npos;
         at = r.log.find("Cannot read the installed manifest /ext/Manifest", at + 1)) {
        lines++;
    }
    // One message for each failed round: more would mean a round that succeeded also complained,
    // fewer that one failed in silence.
    EXPECT_EQ(lines, size_t(failed)) << r.log;
    // Guards the test itself. If all the errors fell in the earlier walks, the checks above would
    // pass without ever trying the backward one.
    EXPECT_GT(failed_in_folder_walk, 0) << "no read error fell in the folder walk";
}

TEST_F(ResourceCard, CleanupWithoutManifestRemovesNothing) {
    put("icons/a.bin", "a");
    std::vector<Report> reports;
    DeviceRun r = run([&](Storage* storage) {
        const UpdateTaskResources task = {&reports, record_report, storage, "/ext/none.tar", true, {}};
        update_task_cleanup_resources(&task);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    // Not even the opening report of the file stage is sent, because the cleanup ends before its
    // first walk.
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(fs::exists(ext() / "icons" / "a.bin"));
    // The text includes the colour reset that the log writes between the tag and the message.
    // "[W]" shows that a card without a manifest is a warning and not an error.
    EXPECT_NE(r.log.find("[W][UpdExecTask] \x1b[0mNo existing manifest"), std::string::npos);
}

TEST_F(ResourceCard, CleanupSkipsLinesThatLeaveOrNameTheVolume) {
    // An empty name, names that climb out of /ext and a bare "/". Joined to /ext, "a/../.." climbs
    // one level above it, although it starts with an ordinary folder name. "keep" is a valid line
    // at the end, which the bad ones must not hide.
    put("Manifest", "D:\nD:..\nD:a/../..\nF:" + kHash + ":1:../bkp/x\nF:" + kHash + ":1:/\nD:keep\n");
    put("keep/file", "x");
    // bkp lies beside ext on the host card, just where "../bkp/x" would lead from /ext.
    storage_test::write_host_file(card_.root() / "bkp" / "x", "backup");
    DeviceRun r = run([&](Storage* storage) {
        // Both the callback and its argument are null: the cleanup also runs with nobody listening
        // for progress.
        const UpdateTaskResources task = {nullptr, nullptr, storage, "/ext/none.tar", true, {}};
        update_task_cleanup_resources(&task);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    EXPECT_TRUE(fs::exists(card_.root() / "bkp" / "x"));
    // The folder is listed but its file is not, so removing the folder fails and both stay.
    EXPECT_TRUE(fs::exists(ext() / "keep" / "file"));
    for (const char* line : {"\"\"", "\"..\"", "\"a/../..\"", "\"../bkp/x\"", "\"/\""}) {
        EXPECT_NE(r.log.find(std::string("Unsafe manifest path, skipping ") + line), std::string::npos) << line;
    }
}

TEST_F(ResourceCard, ResourceStageLeavesExactlyTheNewTreeAndUnlistedFiles) {
    // The installed tree and its manifest.
    put("Manifest", "V:1\nT:1700000000\nD:icons\nD:icons/old\nD:sounds\nF:" + kHash + ":3:icons/old/x.bin\nF:" + kHash +
                        ":3:icons/a.bin\nF:" + kHash + ":3:sounds/s.wav\n");
    put("icons/old/x.bin", "old");
    put("icons/a.bin", "old");
    put("sounds/s.wav", "old");
    put("user/notes.txt", "mine"); // never listed
    // The new archive, made by GNU tar, with its own manifest.
    const fs::path src = card_.root() / "src";
    storage_test::write_host_file(src / "icons" / "a.bin", "new a");
    // Neither b.bin nor f.fnt is in the new manifest. They must still be unpacked, since the
    // unpacking follows the archive's entries and not the manifest's lines.
    storage_test::write_host_file(src / "icons" / "b.bin", std::string(40000, 'b'));
    storage_test::write_host_file(src / "fonts" / "f.fnt", "font");
    // md5sum of "new a": the archive's manifest must hold the real digest.
    storage_test::write_host_file(
        src / "Manifest", "V:2\nD:icons\nD:fonts\nF:49746909ac6ede6a7a85f557a212a066:5:icons/a.bin\n");
    // tar does not create the folder for its output. The archive lies on the same card that is
    // being cleaned and lasts because the installed manifest does not list it.
    fs::create_directories(ext() / "pkg");
    // With --no-recursion the names give exactly six entries in this order: two folders first,
    // then three files and the Manifest.
    ASSERT_EQ(archive_test::run("tar --format=ustar --no-recursion -cf " +
                                shell_quote((ext() / "pkg" / "res.tar").string()) + " -C " + shell_quote(src.string()) +
                                " icons fonts icons/a.bin icons/b.bin fonts/f.fnt Manifest"),
        0);
    std::vector<Report> reports;
    bool ok = false;
    DeviceRun r = run([&](Storage* storage) {
        const UpdateTaskResources task = {&reports, record_report, storage, "/ext/pkg/res.tar", true, {}};
        ok = update_task_handle_resources(&task);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    EXPECT_TRUE(ok);
    // icons/old and sounds were listed only in the old manifest and must be gone, while the user's
    // file and the package were never listed and remain.
    EXPECT_EQ(tree_of(ext()), (std::set<std::string>{"Manifest", "icons/", "icons/a.bin", "icons/b.bin", "fonts/",
                                  "fonts/f.fnt", "user/", "user/notes.txt", "pkg/", "pkg/res.tar"}));
    EXPECT_EQ(storage_test::read_host_file(ext() / "icons" / "a.bin"), "new a");
    // The new manifest has replaced the old one, so the next cleanup will work from the new list.
    EXPECT_EQ(storage_test::read_host_file(ext() / "Manifest"), storage_test::read_host_file(src / "Manifest"));
    // Unpack progress: stage 11, then one report per entry, rising, below 100.
    auto unpack = std::find(reports.begin(), reports.end(), Report{11, 0});
    ASSERT_NE(unpack, reports.end());
    // The distance to the end counts the {11, 0} report too, hence the 1 taken off.
    EXPECT_EQ(reports.end() - unpack - 1, 6) << "one report per entry";
    // Each report is compared with the one before it. The first percentage has only the stage
    // report before it, so the comparison starts at the second.
    for (auto it = unpack + 2; it != reports.end(); ++it) {
        EXPECT_EQ(it->stage, 0);
        EXPECT_GT(it->progress, (it - 1)->progress);
        EXPECT_LT(it->progress, 100);
    }
}

TEST_F(ResourceCard, ResourceStageWithoutItsArchiveRemovesNothing) {
    put("Manifest", "D:icons\nF:" + kHash + ":1:icons/a.bin\n");
    put("icons/a.bin", "a");
    // Both start with the opposite of the expected result, so a call that never ran cannot pass
    // for a right answer.
    bool missing = true, unselected = false;
    std::vector<Report> reports;
    DeviceRun r = run([&](Storage* storage) {
        const UpdateTaskResources task = {&reports, record_report, storage, "/ext/pkg/missing.tar", true, {}};
        missing = update_task_handle_resources(&task);
        // The fifth field is false here, so the group is not selected, and the same missing
        // archive no longer matters. Both calls share one report list: the two reports expected
        // below come from the first call, so this one must send none.
        const UpdateTaskResources off = {&reports, record_report, storage, "/ext/pkg/missing.tar", false, {}};
        unselected = update_task_handle_resources(&off);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    EXPECT_FALSE(missing);
    EXPECT_TRUE(unselected) << "a group that is not selected succeeds";
    // The stage names itself before it fails, with the check's code for an
    // archive that cannot be opened.
    const std::vector<Report> expected = {{9, 0}, {0, uint8_t(ResourceArchiveCheckCannotOpen)}};
    EXPECT_EQ(reports, expected);
    // The archive is checked before the cleanup begins. In the other order a missing archive would
    // cost the card its installed files with nothing to put in their place.
    EXPECT_TRUE(fs::exists(ext() / "icons" / "a.bin"));
}

// The archive check over more entries than its record first holds, with
// hard links that take their target's size and digest, as every unit test
// runs, under the sanitizers too: every file and folder counted. Then held
// files compared as the card compares names, whatever the letters' case and
// doubled "/" of the path the package gives.
TEST_F(ResourceCard, ArchiveCheckCountsEveryEntryAndFindsHeldNamesInAnyCase) {
    const fs::path src = card_.root() / "src";
    // Sizes run from 0 to 3663 bytes (99 times 37), so an empty file and many partly filled tar
    // blocks are covered.
    for (int i = 0; i < 100; ++i) {
        storage_test::write_host_file(src / "many" / ("f" + std::to_string(i)), std::string(size_t(i) * 37, char(i)));
    }
    for (int i = 0; i < 10; ++i) {
        // tar stores the second name of a file as a link entry without data, so the check has to
        // look up the size and digest under the first name.
        fs::create_hard_link(src / "many" / ("f" + std::to_string(i)), src / "many" / ("link" + std::to_string(i)));
    }
    // Written after the links, so they are listed too, and before the archives, so that both
    // contain it.
    ASSERT_TRUE(archive_test::write_resource_manifest(src));
    fs::create_directories(ext() / "pkg");
    // Packs the whole of src as it is at the moment of the call. The order below matters: all.tar
    // is made before PKG/Other.Bin is added, held.tar after.
    const auto make = [&](const char* name) {
        ASSERT_EQ(archive_test::run("tar --format=pax -C " + shell_quote(src.string()) + " -cf " +
                                    shell_quote((ext() / "pkg" / name).string()) + " ."),
            0);
    };
    make("all.tar");
    storage_test::write_host_file(src / "PKG" / "Other.Bin", "x"); // not in the manifest: held names come first
    make("held.tar");
    ResourceArchiveCheck all = ResourceArchiveCheckOk, held = ResourceArchiveCheckOk;
    ResourceArchiveSummary summary = {};
    std::string held_reason;
    DeviceRun r = run([&](Storage* storage) {
        // The null in the list stands for a file that the update does not have; it counts towards
        // the 2 and must be passed over.
        const char* const paths[] = {nullptr, "/ext//pkg/other.bin"};
        const ResourceArchiveHeldFiles files = {paths, 2};
        OpalString* reason = opal_string_alloc();
        // No entry in all.tar bears the held name, so the list alone must not cause a refusal.
        all = resource_archive_check(storage, "/ext/pkg/all.tar", &files, reason, &summary);
        // The summary is optional. The reason string is used for both calls, and the text kept
        // below is that of this second one.
        held = resource_archive_check(storage, "/ext/pkg/held.tar", &files, reason, nullptr);
        held_reason = opal_string_get_cstr(reason);
        opal_string_free(reason);
    });
    ASSERT_FALSE(r.crashed) << r.crash_message;
    EXPECT_EQ(all, ResourceArchiveCheckOk);
    EXPECT_TRUE(summary.has_manifest);
    EXPECT_EQ(summary.files, 111u); // 100 files, 10 hard links, the Manifest
    // The archive also has an entry for "." itself, which is not counted; only "many" is.
    EXPECT_EQ(summary.folders, 1u);
    EXPECT_EQ(held, ResourceArchiveCheckHeldFile);
    // The entry is named as the archive spells it, without the leading "./", and the held file as
    // the package spells it, doubled slash included.
    EXPECT_EQ(held_reason, "entry \"PKG/Other.Bin\" would replace /ext//pkg/other.bin, which the update uses");
}
