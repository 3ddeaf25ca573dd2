// TarArchive on the virtual device over a card folder: archives made by GNU
// tar (plain and through gzip) and heatshrink containers, the open modes and
// auto-detection, the filter and name converter, read progress, and the
// failures: missing folders (ten opens 25 ms apart), missing end block,
// corrupt headers, unsafe names (a full card: tar_archive_full_card_test.cpp).
// The archives are read and written through the storage service over card
// folders, as on the virtual device.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "applications/services/storage/storage_i.h"
#include "archive_test_support.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "microtar.h"
#include "sim/storage_host/storage_host.h"
#include "tests/core/device_fixture.h"
#include "tests/storage/storage_service_fixture.h"

using archive_test::Bytes;
using archive_test::shell_quote;
namespace fs = std::filesystem;

namespace {

// Unpacks archives inside a simulated device run and checks the resulting card folder from the
// host. A test builds its archive with GNU tar, with the ustar writer through ustar_of or as a
// heatshrink container, and places it below the card's ext folder. on_card mounts that folder and
// runs the test body with the storage service; unpack_on_card adds the open, unpack and free
// around one archive. Results come back in two ways: as files, compared with pattern data, and as
// run.log, searched for messages. The tests assert that the run did not crash before they search
// its log.
Bytes pattern(size_t size, uint8_t salt) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        // 7 is odd, so i * 7 runs through 256 different byte values and then repeats, which alone
        // would make 512-byte blocks identical. Adding i >> 10 raises the values by one for each
        // further KiB: with salt 1, b[0] is 1 and b[1024] is 7168 + 1 + 1, which is 2 after the
        // cut to a byte.
        b[i] = static_cast<uint8_t>(i * 7 + salt + (i >> 10));
    }
    return b;
}

// A source tree and the GNU tar archive of it (parents listed before children).
struct Tree {
    // Being a map, this hands the files to tar sorted by name, not in the order sample_tree lists
    // them: the fonts come before the icons.
    std::map<std::string, Bytes> files;
    // Passed to tar in this order, so a parent has to stand before its child, as icons does before
    // icons/small.
    std::vector<std::string> dirs;
};

// The sizes probe the copy loop: 0, 1, 16384, 16385 and 70000 bytes, the last needing five buffers
// of 16384. The name of 100 characters fills the ustar name field to its last byte and leaves no
// room for a closing NUL, so a reader relying on one would run on into the next field.
Tree sample_tree() {
    Tree t;
    t.dirs = {"icons", "icons/small", "fonts"};
    t.files = {
        {"icons/a.bin", pattern(1, 1)}, {"icons/small/b.bin", pattern(16384, 2)}, // exactly one copy buffer
        {"icons/small/c.bin", pattern(16385, 3)},                                 // one byte more
        {"fonts/empty.fnt", {}}, {"fonts/big.fnt", pattern(70000, 4)},
        {"fonts/" + std::string(94, 'L'), pattern(300, 5)}, // a 100-character name
    };
    return t;
}

// Creates the tree under src and packs it, folders first. --no-recursion is needed because the
// folders are named as members: without it tar would add their contents too, and the files would
// appear twice. A failing tar is recorded as a test failure, yet the path is still returned.
fs::path gnu_tar(const fs::path& src, const Tree& tree, const fs::path& out) {
    fs::create_directories(out.parent_path());
    for (const auto& d : tree.dirs) fs::create_directories(src / d);
    for (const auto& [name, data] : tree.files) archive_test::write_file(src / name, data);
    std::string cmd =
        "tar --format=ustar --no-recursion -cf " + shell_quote(out.string()) + " -C " + shell_quote(src.string());
    for (const auto& d : tree.dirs) cmd += " " + shell_quote(d);
    for (const auto& [name, data] : tree.files) cmd += " " + shell_quote(name);
    EXPECT_EQ(archive_test::run(cmd), 0) << cmd;
    return out;
}

// Puts seven bytes in front of the encoded stream: the letters HSDS, a 1, then window and
// lookahead at offsets 5 and 6. The encoder gets the same two values, since a heatshrink stream
// does not carry them itself. The broken-archive cases overwrite offsets 5 and 6 afterwards.
Bytes heatshrink_container(const Bytes& data, uint8_t window, uint8_t lookahead) {
    Bytes out = {'H', 'S', 'D', 'S', 1, window, lookahead};
    const Bytes stream = archive_test::heatshrink_encode(data, window, lookahead);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Writes an archive of hand-made entries with the ustar writer.
struct RawEntry {
    std::string name;
    // The ustar type flag as a character: '0' is a regular file, '2' a symbolic link and '5' a
    // folder.
    char type;
    Bytes data;
};
// The write callback appends to sink.out and returns the count, while read and seek report
// failure, so an archive can be made here by writing forwards alone. With end_block false the
// mtar_finalize call is left out, and the archive simply stops after its last entry.
Bytes ustar_of(const std::vector<RawEntry>& entries, bool end_block = true) {
    struct Sink {
        Bytes out;
    } sink;
    // The callbacks stand in the order read, write, seek, close. Lambdas without captures convert
    // to plain function pointers, so the sink has to travel through the void pointer given to
    // mtar_init.
    static const mtar_ops_t ops = {[](void*, void*, unsigned) { return static_cast<int>(MTAR_EREADFAIL); },
        [](void* s, const void* d, unsigned n) {
            auto* b = static_cast<const uint8_t*>(d);
            static_cast<Sink*>(s)->out.insert(static_cast<Sink*>(s)->out.end(), b, b + n);
            return static_cast<int>(n);
        },
        [](void*, unsigned) { return static_cast<int>(MTAR_ESEEKFAIL); }, [](void*) { return 0; }};
    mtar_t tar;
    mtar_init(&tar, 'w', &ops, &sink);
    for (const RawEntry& e : entries) {
        mtar_header_t h = {};
        snprintf(h.name, sizeof(h.name), "%s", e.name.c_str());
        h.type = static_cast<unsigned char>(e.type);
        h.size = static_cast<uint32_t>(e.data.size());
        h.mode = 0644;
        EXPECT_EQ(mtar_write_header(&tar, &h), MTAR_ESUCCESS) << e.name;
        EXPECT_EQ(mtar_write_data(&tar, e.data.data(), static_cast<unsigned>(e.data.size())), MTAR_ESUCCESS);
    }
    if (end_block) mtar_finalize(&tar);
    return sink.out;
}

// Compares the extracted tree under dir with the source tree.
void expect_tree(const fs::path& dir, const Tree& tree) {
    for (const auto& d : tree.dirs) EXPECT_TRUE(fs::is_directory(dir / d)) << d;
    for (const auto& [name, data] : tree.files) {
        // Checked apart from the contents, so an empty file such as fonts/empty.fnt has to exist
        // and not merely read as no bytes. Files that the tree does not name go unnoticed here;
        // tests that care about them use count_files.
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
        EXPECT_TRUE(archive_test::read_file(dir / name) == data) << name;
    }
}

size_t count_files(const fs::path& dir) {
    size_t n = 0;
    // Adds the bool of each entry at every depth, so folders count as 0.
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

bool contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Handles the storage service still holds open on either volume.
int open_handles(Storage* storage) {
    int n = 0;
    for (const StorageData& volume : storage->storage) {
        // Follows the linked list of open files of one volume; on_card expects the sum over the
        // volumes to be 0 once the body is done.
        for (const StorageFile* f = volume.files; f != nullptr; f = f->next) n++;
    }
    return n;
}

// Boots with the storage service over the card folder `card` (its volumes in
// <card>/bkp and <card>/ext) and runs `body` with it; every handle must be
// closed by the end.
DeviceRun on_card(const fs::path& card, const std::function<void(Storage*)>& body) {
    fs::create_directories(card / "bkp");
    fs::create_directories(card / "ext");
    // Folders and volumes are set up before with_storage runs the body. Index 0 is the bkp volume
    // and index 1 is ext, which the tests reach through paths beginning with /ext.
    storage_host_reset();
    storage_host_set_volume(0, (card / "bkp").string(), STORAGE_HOST_BKP_SIZE_DEFAULT);
    storage_host_set_volume(1, (card / "ext").string(), STORAGE_HOST_EXT_SIZE_DEFAULT);
    return storage_test::with_storage([&](Storage* storage) {
        body(storage);
        // An ASSERT that fails inside the body returns from the body alone, so this check still
        // runs and may then also report the handle of an archive that was not freed.
        EXPECT_EQ(open_handles(storage), 0);
    });
}

// One device run that opens an archive on the card and unpacks it, expecting
// `expect_ok`; `prepare` runs before with the storage, `check` after.
DeviceRun unpack_on_card(const fs::path& card, const std::string& archive, TarOpenMode mode, const std::string& dest,
    bool expect_ok, const std::function<void(Storage*)>& prepare = nullptr,
    const std::function<void(Storage*)>& check = nullptr) {
    return on_card(card, [&](Storage* storage) {
        if (prepare) {
            prepare(storage);
        }
        TarArchive* tar = tar_archive_alloc(storage);
        // The open is expected to succeed whatever expect_ok says, which speaks about the unpack
        // alone. So a test with damaged contents also proves that opening did not refuse them.
        EXPECT_TRUE(tar_archive_open(tar, archive.c_str(), mode));
        EXPECT_EQ(tar_archive_unpack_to(tar, dest.c_str(), nullptr), expect_ok);
        // Freed before check runs, so check sees the card after the archive is done with it.
        tar_archive_free(tar);
        if (check) {
            check(storage);
        }
    });
}

} // namespace

// One tar file is used plain, through gzip and as heatshrink, and each form is opened once with
// its own mode and once by auto-detection. The cases unpack into separate folders, /ext/out0 to
// /ext/out5, so one result cannot hide files missing from another.
TEST(TarUnpack, ExtractsEveryFormAndOpenModeToTheSameTree) {
    struct Case {
        const char* file;
        TarOpenMode mode;
        // Null for the explicit modes, which skips the log search at the end.
        const char* detected; // the auto-detection's log line
    };
    const Case cases[] = {
        {"res.tar", TarOpenModeRead, nullptr},
        {"res.tar.gz", TarOpenModeReadGzip, nullptr},
        {"res.hs", TarOpenModeReadHeatshrink, nullptr},
        {"res.tar", TarOpenModeReadAuto, "Tarball detected"},
        {"res.tar.gz", TarOpenModeReadAuto, "Gzip detected"},
        {"res.hs", TarOpenModeReadAuto, "Heatshrink detected"},
    };
    const fs::path dir = archive_test::scratch_dir();
    const Tree tree = sample_tree();
    const fs::path pkg = dir / "card" / "ext" / "pkg";
    fs::create_directories(pkg);
    gnu_tar(dir / "src", tree, pkg / "res.tar");
    ASSERT_EQ(archive_test::run("gzip -c " + shell_quote((pkg / "res.tar").string()) + " > " +
                                shell_quote((pkg / "res.tar.gz").string())),
        0);
    DeviceRun run = on_card(dir / "card", [&](Storage* storage) {
        // Set before the first open, because the detection lines are searched for in the log after
        // the run.
        opal_log_set_level(OpalLogLevelDebug);
        // The encoder is firmware code: it runs on the device.
        archive_test::write_file(pkg / "res.hs", heatshrink_container(archive_test::read_file(pkg / "res.tar"), 12, 6));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(c.file) + " mode " + static_cast<char>(c.mode));
            const std::string out = "/ext/out" + std::to_string(i);
            ASSERT_TRUE(storage_simply_mkdir(storage, out.c_str()));
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, ("/ext/pkg/" + std::string(c.file)).c_str(), c.mode));
            EXPECT_TRUE(tar_archive_unpack_to(archive, out.c_str(), nullptr));
            tar_archive_free(archive);
            // substr(1) turns /ext/out0 into ext/out0. Joining a std::filesystem path with an
            // absolute one would discard the card folder and compare against the host's own /ext.
            expect_tree(dir / "card" / out.substr(1), tree);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    for (const Case& c : cases) {
        if (c.detected != nullptr) {
            EXPECT_TRUE(contains(run.log, c.detected)) << c.detected;
        }
    }
    // The log puts a terminal colour reset, ESC followed by [0m, between the tag and the text, so
    // the searched string has to contain it.
    EXPECT_TRUE(contains(run.log, "[I][TarArch] \x1b[0mRestoring '/ext/out0'"));
}

// The files f0 to f2 each carry the ustar magic, so the first two cases prove that the leading
// bytes take precedence over it. Nothing is unpacked here: the open alone has to detect the form
// and log it.
TEST(TarOpen, AutoDetectionTriesHeatshrinkThenGzipThenUstar) {
    struct Case {
        const char* what;
        Bytes head; // the first bytes; a ustar magic is always put at 257
        const char* detected;
    };
    const Case cases[] = {
        {"heatshrink magic wins over ustar", {'H', 'S', 'D', 'S', 1, 8, 4}, "Heatshrink detected"},
        {"gzip bytes win over ustar", {0x1F, 0x8B, 0x08, 0x00}, "Gzip detected"},
        {"ustar magic alone", {'x'}, "Tarball detected"},
    };
    const fs::path dir = archive_test::scratch_dir();
    for (size_t i = 0; i < std::size(cases); ++i) {
        Bytes file(1024, 0);
        std::copy(cases[i].head.begin(), cases[i].head.end(), file.begin());
        // The literal is split because \0 followed directly by 00 would be read as one octal
        // escape, a single NUL. In two pieces it gives the eight bytes ustar, NUL, 0, 0, which
        // fill offsets 257 to 264.
        memcpy(file.data() + 257,
            "ustar\0"
            "00",
            8);
        archive_test::write_file(dir / "card" / "ext" / ("f" + std::to_string(i)), file);
    }
    // With 100 bytes the file ends before offset 257, so there is no magic to find. The open must
    // still succeed and fall back to plain TAR with a warning.
    archive_test::write_file(dir / "card" / "ext" / "plain", Bytes(100, 'z'));
    std::vector<std::string> logs;
    DeviceRun run = on_card(dir / "card", [&](Storage* storage) {
        opal_log_set_level(OpalLogLevelDebug);
        // The bound includes the number of cases itself, which adds a fourth round for the plain
        // file.
        for (size_t i = 0; i <= std::size(cases); ++i) {
            const std::string path = i < std::size(cases) ? "/ext/f" + std::to_string(i) : "/ext/plain";
            TarArchive* archive = tar_archive_alloc(storage);
            EXPECT_TRUE(tar_archive_open(archive, path.c_str(), TarOpenModeReadAuto)) << path;
            tar_archive_free(archive);
        }
        // One archive object takes four failing opens in a row, so a refused open must leave it
        // fit for another try and for the free. The handle check in on_card then shows that none
        // of them kept a file open.
        TarArchive* archive = tar_archive_alloc(storage);
        EXPECT_FALSE(tar_archive_open(archive, "/ext/missing", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/plain", static_cast<TarOpenMode>('x'))) << "unknown mode";
        // Missing HSDS letters are refused by the open itself, unlike a window or lookahead out of
        // range, which the broken-archive test meets while unpacking.
        EXPECT_FALSE(tar_archive_open(archive, "/ext/plain", TarOpenModeReadHeatshrink)) << "no HSDS header";
        EXPECT_FALSE(tar_archive_open(archive, "/ext/missing", TarOpenModeRead));
        tar_archive_free(archive);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The detections come in file order, one line each.
    size_t at = 0;
    for (const Case& c : cases) {
        // Searching from the previous match makes the order count. A line that is not found sets
        // at to npos, and the searches after it then fail as well.
        at = run.log.find(c.detected, at);
        EXPECT_NE(at, std::string::npos) << c.what << "\n" << run.log;
    }
    EXPECT_TRUE(contains(run.log, "[W][TarArch] \x1b[0mFile format cannot be recognized, assuming TAR"));
    EXPECT_TRUE(contains(run.log, "[E][TarArch] \x1b[0mCannot open file: /ext/missing"));
}

// Skipped entries do not make the unpack fail, hence the expected true. Taken literally,
// ../evil.txt and a/../../evil2.txt would land directly in /ext, which is still inside the card
// folder and so within reach of the file count below.
TEST(TarUnpack, NamesAreJoinedBelowTheDestinationAndUnsafeOnesSkipped) {
    const fs::path dir = archive_test::scratch_dir();
    const Bytes tar = ustar_of({
        {"/", '5', {}},                                      // the root entry is ignored
        {"a/", '5', {}}, {"/a/b.txt/", '0', pattern(10, 1)}, // leading and trailing "/" trimmed
        {"../evil.txt", '0', pattern(10, 2)},                // would leave the destination
        {"a/../../evil2.txt", '0', pattern(10, 3)}, {"a/ .. /evil3.txt", '0', pattern(10, 4)}, {"..", '5', {}},
        {"a/c..d.txt", '0', pattern(10, 5)},   // dots inside a name are fine
        {"a/link", '2', pattern(40, 6)},       // a symbolic link with data: skipped
        {"a/after.txt", '0', pattern(600, 7)}, // read correctly after the skipped data
    });
    archive_test::write_file(dir / "card" / "ext" / "pkg" / "n.tar", tar);
    fs::create_directories(dir / "card" / "ext" / "dest");
    DeviceRun run = unpack_on_card(dir / "card", "/ext/pkg/n.tar", TarOpenModeRead, "/ext/dest", true);
    ASSERT_FALSE(run.crashed) << run.crash_message;
    const fs::path dest = dir / "card" / "ext" / "dest";
    EXPECT_TRUE(archive_test::read_file(dest / "a" / "b.txt") == pattern(10, 1));
    EXPECT_TRUE(archive_test::read_file(dest / "a" / "c..d.txt") == pattern(10, 5));
    // This entry follows a link whose 40 data bytes take up a whole 512-byte block. Stepping over
    // 40 bytes instead of 512 would miss its header.
    EXPECT_TRUE(archive_test::read_file(dest / "a" / "after.txt") == pattern(600, 7));
    EXPECT_FALSE(fs::exists(dest / "a" / "link"));
    // The four are the archive n.tar itself, a/b.txt, a/c..d.txt and a/after.txt.
    EXPECT_EQ(count_files(dir / "card"), 4u) << "nothing written outside the destination";
    EXPECT_TRUE(contains(run.log, "not extracting unsupported type \"a/link\""));
    // The message shows the name as it stands in the header, with its dots and blanks.
    for (const char* name : {"../evil.txt", "a/../../evil2.txt", "a/ .. /evil3.txt"}) {
        EXPECT_TRUE(contains(run.log, std::string("unsafe path, skipping entry \"") + name + "\"")) << name;
    }
}

// The callback is asked about folders and files alike, and false skips that entry alone:
// skip/two.txt is asked about although its folder was refused before. It sees the names before the
// converter changes them, as the expected calls show.
TEST(TarUnpack, FilterSkipsEntriesAndConverterRenamesFiles) {
    const fs::path dir = archive_test::scratch_dir();
    const Bytes tar = ustar_of({
        {"keep/", '5', {}},
        {"keep/one.txt", '0', pattern(5, 1)},
        {"skip/", '5', {}},
        {"skip/two.txt", '0', pattern(5, 2)},
        {"keep/three.txt", '0', pattern(5, 3)},
    });
    archive_test::write_file(dir / "card" / "ext" / "f.tar", tar);
    struct Seen {
        std::vector<std::pair<std::string, bool>> calls;
    } seen;
    DeviceRun run = on_card(dir / "card", [&](Storage* storage) {
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/f.tar", TarOpenModeRead));
        tar_archive_set_file_callback(
            archive,
            [](const char* name, bool is_dir, void* ctx) {
                // seen lives outside the device run, so the recorded calls can be compared after
                // it.
                static_cast<Seen*>(ctx)->calls.push_back({name, is_dir});
                return strncmp(name, "skip", 4) != 0;
            },
            &seen);
        // Flattens file names: "keep/one.txt" becomes "keep_one.txt".
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext", [](OpalString* name) {
            for (size_t at; (at = opal_string_search_char(name, '/', 0)) != OPAL_STRING_FAILURE;) {
                opal_string_replace_at(name, at, 1, "_");
            }
        }));
        tar_archive_free(archive);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // Folder names come without their trailing "/".
    const std::vector<std::pair<std::string, bool>> expected = {
        {"keep", true}, {"keep/one.txt", false}, {"skip", true}, {"skip/two.txt", false}, {"keep/three.txt", false}};
    EXPECT_EQ(seen.calls, expected);
    // The converter applies to files only; folders keep their names.
    EXPECT_TRUE(fs::is_directory(dir / "card" / "ext" / "keep"));
    EXPECT_TRUE(archive_test::read_file(dir / "card" / "ext" / "keep_one.txt") == pattern(5, 1));
    EXPECT_TRUE(archive_test::read_file(dir / "card" / "ext" / "keep_three.txt") == pattern(5, 3));
    EXPECT_FALSE(fs::exists(dir / "card" / "ext" / "skip"));
    EXPECT_FALSE(fs::exists(dir / "card" / "ext" / "skip_two.txt"));
    EXPECT_TRUE(contains(run.log, "filter: skipping entry \"skip/two.txt\""));
}

// The archive has no entry for nofolder, and unpacking does not create missing parents by itself,
// so opening nofolder/a.txt keeps failing until the tries are used up.
TEST(TarUnpack, AFileWhoseFolderIsMissingFailsAfterTenOpens25msApart) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::write_file(dir / "card" / "ext" / "m.tar",
        ustar_of({{"first.txt", '0', pattern(3, 1)}, {"nofolder/a.txt", '0', pattern(3, 2)},
            {"never.txt", '0', pattern(3, 3)}}));
    DeviceRun run = unpack_on_card(dir / "card", "/ext/m.tar", TarOpenModeRead, "/ext", false);
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The tick of each failed open, from the warning that follows it at once
    // ("<tick> ...[W][TarArch] ...Failed to open ...").
    std::vector<uint32_t> ticks;
    std::istringstream lines(run.log);
    for (std::string line; std::getline(lines, line);) {
        // The search text has to match the log message letter for letter, including the spelling
        // "reties".
        if (contains(line, "Failed to open '/ext/nofolder/a.txt', reties: ")) {
            // stoul reads the digits at the start of the line and stops at the first other
            // character, which yields the tick in front of the log tags. It throws if the line
            // does not begin with a number.
            ticks.push_back(static_cast<uint32_t>(std::stoul(line)));
        }
    }
    ASSERT_EQ(ticks.size(), 10u);
    // Each wait is at least 25 whole milliseconds: the delay adds a tick for
    // the phase of the current one.
    for (size_t i = 1; i < ticks.size(); ++i) {
        // Ten opens give nine gaps of 25 or 26 ticks, so the whole wait comes to between 225 and
        // 234 ticks.
        EXPECT_GE(ticks[i] - ticks[i - 1], 25u) << "attempt " << i;
        EXPECT_LE(ticks[i] - ticks[i - 1], 26u) << "attempt " << i;
    }
    // The number in the message is the count of tries left after that failure, from 9 down to 0.
    for (int left = 9; left >= 0; --left) {
        EXPECT_TRUE(contains(run.log, "Failed to open '/ext/nofolder/a.txt', reties: " + std::to_string(left)));
    }
    EXPECT_TRUE(fs::exists(dir / "card" / "ext" / "first.txt"));
    EXPECT_FALSE(fs::exists(dir / "card" / "ext" / "never.txt")) << "the walk ends at the first failure";
}

// Opening succeeds in each case; the damage shows while unpacking, which has to return false and
// keep the files finished before it.
TEST(TarUnpack, BrokenArchivesFailCleanlyAfterWritingTheEntriesBefore) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        TarOpenMode mode;
        // Files expected out of the archive, not counting the archive file itself.
        size_t files_written;
    };
    // The offsets below rest on this layout: the header of a.txt at 0, its 700 bytes padded to
    // 1024 at 512, the header of b.txt at 1536 and its data at 2048.
    const Bytes two = ustar_of({{"a.txt", '0', pattern(700, 1)}, {"b.txt", '0', pattern(20, 2)}});
    auto with_size = [&](const char* octal) {
        Bytes t = ustar_of({{"a.txt", '0', pattern(700, 1)}, {"huge.bin", '0', pattern(1, 2)}});
        // Offset 124 of a ustar header is the size field, here that of the second entry; eleven
        // octal digits are replaced and the byte after them stays.
        memcpy(t.data() + 1536 + 124, octal, 11);
        unsigned sum = 0;
        // The checksum is the sum of the 512 header bytes with its own field, 148 to 155, counted
        // as spaces. Without a new one the header could be refused for its checksum, and the case
        // would say nothing about the size.
        for (size_t i = 1536; i < 2048; ++i) sum += (i >= 1536 + 148 && i < 1536 + 156) ? ' ' : t[i];
        snprintf(reinterpret_cast<char*>(t.data()) + 1536 + 148, 8, "%06o", sum);
        return t;
    };
    // Octal 77777777777 is 8 GiB - 1, more than 32 bits hold. Octal 37777775000 is 4294965760,
    // which does fit, but data starting at 2048 would end at 4294967808, 512 bytes past 4 GiB.
    // Both must be refused before huge.bin is created, so a.txt remains the one file written.
    const Case cases[] = {
        {"no end block",
            [&] {
                // Both files are complete, yet the unpack must fail because nothing marks the end
                // of the archive.
                return ustar_of({{"a.txt", '0', pattern(700, 1)}, {"b.txt", '0', pattern(20, 2)}}, false);
            },
            TarOpenModeRead, 2},
        {"cut inside the data", [&] { return Bytes(two.begin(), two.begin() + 1536 + 10); }, TarOpenModeRead, 1},
        {"bad checksum",
            [&] {
                Bytes t = two;
                // Turns the b of b.txt into c, which makes the byte sum one larger than the stored
                // checksum.
                t[1536] ^= 1;
                return t;
            },
            TarOpenModeRead, 1},
        {"size beyond 4 GiB", [&] { return with_size("77777777777"); }, TarOpenModeRead, 1},
        {"data ending at 4 GiB", [&] { return with_size("37777775000"); }, TarOpenModeRead, 1},
        {"heatshrink window out of range",
            [&] {
                Bytes t = heatshrink_container(two, 8, 4);
                // heatshrink windows go up to 15 bits, so 16 is the first value too large.
                t[5] = 16;
                return t;
            },
            TarOpenModeReadHeatshrink, 0},
        {"heatshrink lookahead out of range",
            [&] {
                Bytes t = heatshrink_container(two, 8, 4);
                // heatshrink needs a lookahead smaller than the window, and 8 equals the window
                // used here.
                t[6] = 8;
                return t;
            },
            TarOpenModeReadHeatshrink, 0},
        {"heatshrink stream cut inside the second entry",
            [&] {
                // The tar is cut before it is encoded, ten bytes into the second header. The
                // heatshrink stream itself is therefore complete, and the loss has to be noticed
                // from the tar data.
                const Bytes cut(two.begin(), two.begin() + 1536 + 10);
                return heatshrink_container(cut, 8, 4);
            },
            TarOpenModeReadHeatshrink, 1},
    };
    const fs::path dir = archive_test::scratch_dir();
    std::vector<Bytes> files;
    DeviceRun run = on_card(dir / "card", [&](Storage* storage) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.what);
            const fs::path out = dir / "card" / "ext" / ("out" + std::to_string(i));
            fs::create_directories(out);
            // make is called here, inside the device run, because some cases use the heatshrink
            // encoder, which is firmware code.
            archive_test::write_file(out / "archive", c.make());
            TarArchive* archive = tar_archive_alloc(storage);
            const std::string base = "/ext/out" + std::to_string(i);
            ASSERT_TRUE(tar_archive_open(archive, (base + "/archive").c_str(), c.mode));
            EXPECT_FALSE(tar_archive_unpack_to(archive, base.c_str(), nullptr));
            tar_archive_free(archive);
            // The archive lies in the same folder as its output, hence the - 1.
            EXPECT_EQ(count_files(out) - 1, c.files_written);
            if (c.files_written >= 1) {
                EXPECT_TRUE(archive_test::read_file(out / "a.txt") == pattern(700, 1));
            }
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
}

TEST(TarUnpack, TruncatedGzipArchiveFails) {
    const fs::path dir = archive_test::scratch_dir();
    const Tree tree = sample_tree();
    const fs::path tar = gnu_tar(dir / "src", tree, dir / "t.tar");
    const fs::path gz = dir / "card" / "ext" / "t.tar.gz";
    fs::create_directories(gz.parent_path());
    ASSERT_EQ(archive_test::run("gzip -c " + shell_quote(tar.string()) + " > " + shell_quote(gz.string())), 0);
    // Half of the file still holds the gzip header, so the open succeeds, but the rest of the
    // compressed data and the trailer with checksum and length are gone. How many files come out
    // before the failure is left open.
    fs::resize_file(gz, fs::file_size(gz) / 2);
    DeviceRun run = unpack_on_card(dir / "card", "/ext/t.tar.gz", TarOpenModeReadGzip, "/ext", false);
    ASSERT_FALSE(run.crashed) << run.crash_message;
}

TEST(TarProgress, CountsArchiveBytesReadForReadingOnly) {
    const fs::path dir = archive_test::scratch_dir();
    const Tree tree = sample_tree();
    gnu_tar(dir / "src", tree, dir / "card" / "ext" / "p.tar");
    const auto size = static_cast<int32_t>(fs::file_size(dir / "card" / "ext" / "p.tar"));
    struct Seen {
        // The callback gets a single context pointer, so the archive to ask travels together with
        // the samples.
        TarArchive* archive;
        std::vector<int32_t> processed;
        std::vector<int32_t> totals;
    } seen{};
    DeviceRun run = on_card(dir / "card", [&](Storage* storage) {
        seen.archive = tar_archive_alloc(storage);
        int32_t p = -1;
        // Progress needs an archive opened for reading: the call returns false before an open and,
        // further down, on a writer.
        EXPECT_FALSE(tar_archive_get_read_progress(seen.archive, &p, nullptr)) << "not open";
        ASSERT_TRUE(tar_archive_open(seen.archive, "/ext/p.tar", TarOpenModeRead));
        tar_archive_set_file_callback(
            seen.archive,
            [](const char*, bool, void* ctx) {
                auto* s = static_cast<Seen*>(ctx);
                int32_t processed = 0, total = 0;
                EXPECT_TRUE(tar_archive_get_read_progress(s->archive, &processed, &total));
                // Both outputs may be null; the call then just tells whether progress is
                // available.
                EXPECT_TRUE(tar_archive_get_read_progress(s->archive, nullptr, nullptr));
                s->processed.push_back(processed);
                s->totals.push_back(total);
                return true;
            },
            &seen);
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/x"));
        EXPECT_TRUE(tar_archive_unpack_to(seen.archive, "/ext/x", nullptr));
        tar_archive_free(seen.archive);

        TarArchive* writer = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(writer, "/ext/new.tar", TarOpenModeWrite));
        EXPECT_FALSE(tar_archive_get_read_progress(writer, &p, &p)) << "open for writing";
        tar_archive_free(writer);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The callback runs once per entry, so three folders and six files give nine samples.
    ASSERT_EQ(seen.processed.size(), tree.dirs.size() + tree.files.size());
    for (size_t i = 0; i < seen.processed.size(); ++i) {
        EXPECT_EQ(seen.totals[i], size);
        // At sample i the reader has taken i + 1 headers of 512 bytes, so the count is at least
        // 512, then 1024 and so on, plus the data in between. It grows even after an empty file,
        // since the next entry brings a header of its own.
        EXPECT_GE(seen.processed[i], static_cast<int32_t>(512 * (i + 1))) << "after header " << i;
        if (i > 0) {
            EXPECT_GT(seen.processed[i], seen.processed[i - 1]);
        }
    }
}

// Decodes a stream that the firmware's own encoder did not make, so a mistake shared by that
// encoder and the decoder would show. The test is skipped where the other encoder cannot be found.
TEST(TarUnpack, ReadsAHeatshrinkContainerOfTheIndependentEncoder) {
    std::string why_not;
    const fs::path modules = archive_test::heatshrink_peer_modules(&why_not);
    if (modules.empty()) {
        GTEST_SKIP() << "independent heatshrink encoder unavailable: " << why_not;
    }
    const fs::path dir = archive_test::scratch_dir();
    Tree tree = sample_tree();
    tree.files.erase("fonts/big.fnt"); // keeps the slow encoder quick
    const fs::path tar = gnu_tar(dir / "src", tree, dir / "t.tar");
    ASSERT_EQ(archive_test::run_heatshrink_peer(
                  modules, "encode " + shell_quote(tar.string()) + " " + shell_quote((dir / "node").string()) + " 9"),
        0);
    // The header has to repeat the window 9 and lookahead 4 of the stream in 9_4.hs. Its fifth
    // byte is 0 where heatshrink_container writes 1, and both must be accepted.
    Bytes container = {'H', 'S', 'D', 'S', 0, 9, 4};
    const Bytes stream = archive_test::read_file(dir / "node" / "9_4.hs");
    container.insert(container.end(), stream.begin(), stream.end());
    archive_test::write_file(dir / "card" / "ext" / "res.hs", container);
    DeviceRun run = unpack_on_card(dir / "card", "/ext/res.hs", TarOpenModeReadAuto, "/ext", true);
    ASSERT_FALSE(run.crashed) << run.crash_message;
    expect_tree(dir / "card" / "ext", tree);
}
