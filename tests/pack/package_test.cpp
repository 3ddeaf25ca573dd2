// Packages: what create writes is read by GNU tar and md5sum as the device
// expects it; check gives the updater's own verdict and causes; install lays
// out the card.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#include "microtar.h"
#include "pack_package.h"
#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Sets up one valid set of inputs under in/ and options that name them all. A test calls create()
// to turn them into pkg/, alters files or options as it needs, and calls check() for the verdict.
// Both folders lie in the scratch folder of the running test.
struct PackageFixture : testing::Test {
    fs::path dir;
    PackCreateOptions options;

    void SetUp() override {
        dir = tool_test_dir("pack");
        tool_test_write(dir / "in/fw.bin", std::string(20000, 'f'));
        tool_test_write(dir / "in/radio.rps", "radio stack");
        tool_test_write(dir / "in/m4.rps", "m4 firmware");
        tool_test_write(dir / "in/stage.bin", "updater stage");
        tool_test_write(dir / "in/res/a.txt", "hello\n");
        // 700 bytes need two 512-byte tar blocks, the second one padded, and the path is two
        // folders deep. Together with the empty c.bin below, this covers the sizes where archive
        // padding goes wrong most easily.
        tool_test_write(dir / "in/res/icons/sub/b.bin", std::string(700, 'b'));
        tool_test_write(dir / "in/res/icons/c.bin", "");
        options.out_dir = (dir / "pkg").string();
        options.target = BRAMBLE_HW_TARGET;
        options.name = "demo";
        // The address is the start of flash and so on a page boundary; create refuses one inside a
        // page.
        options.firmware = {{(dir / "in/fw.bin").string(), 0x08000000}};
        options.radio = (dir / "in/radio.rps").string();
        options.m4 = (dir / "in/m4.rps").string();
        options.resources = (dir / "in/res").string();
        options.stage = (dir / "in/stage.bin").string();
        // A fixed time makes the resource manifest reproducible: it appears there as the line
        // T:1700000000.
        options.timestamp = 1700000000;
    }

    void create() {
        std::string error;
        ASSERT_TRUE(pack_create(options, &error)) << error;
    }

    // Reads the file anew at each call, so it reflects what set_manifest or a later create()
    // wrote.
    std::string manifest() const {
        const auto bytes = tool_test_read(dir / "pkg/update.json");
        return std::string(bytes.begin(), bytes.end());
    }

    void set_manifest(const std::string& text) const { tool_test_write(dir / "pkg/update.json", text); }

    // No target is given, so the package is judged for this build's own target, as the "other
    // target" fault below shows in its message.
    PackReport check() const { return pack_check((dir / "pkg").string(), std::nullopt); }
};

// Ends each line with a break, so one find can search all of them and a failure prints them
// readably. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

TEST_F(PackageFixture, ArchiveListsFoldersBeforeTheirFilesForGnuTar) {
    create();
    const ToolTestRun run = tool_test_run("tar -tf " + (dir / "pkg/resources.tar").string());
    ASSERT_EQ(run.status, 0);
    // The order matters to the device, which refuses a file whose folder has no entry before it.
    // Manifest comes first, and each folder, marked by its closing slash, precedes what it holds.
    EXPECT_EQ(run.out, "Manifest\na.txt\nicons/\nicons/c.bin\nicons/sub/\nicons/sub/b.bin\n");
    // GNU tar unpacks the same tree that went in.
    ASSERT_EQ(tool_test_run("mkdir -p " + (dir / "x").string() + " && tar -xf " + (dir / "pkg/resources.tar").string() +
                            " -C " + (dir / "x").string())
                  .status,
        0);
    EXPECT_EQ(tool_test_read(dir / "x/icons/sub/b.bin"), tool_test_read(dir / "in/res/icons/sub/b.bin"));
}

// GNU gzip and tar read the compressed archive as the same entries; the
// device's check (which tells the forms apart by content) accepts both forms.
TEST_F(PackageFixture, CompressedArchivesHoldTheSameEntries) {
    create();
    // Kept now because the next create() writes into the same pkg folder.
    const std::string plain = tool_test_run("tar -tf " + (dir / "pkg/resources.tar").string()).out;
    options.compress = PackCompress::Gzip;
    create();
    const ToolTestRun gz = tool_test_run("gzip -dc " + (dir / "pkg/resources.tar.gz").string() + " | tar -tf -");
    ASSERT_EQ(gz.status, 0) << gz.out;
    EXPECT_EQ(gz.out, plain);
    // The manifest writer puts a tab after each colon, so the searched text must hold one too.
    EXPECT_NE(manifest().find("\"updater_resources\":\t\"resources.tar.gz\""), std::string::npos) << manifest();
    options.compress = PackCompress::Heatshrink;
    create();
    // No host tool unpacks this form here, so only its first four bytes are compared; the entries
    // are left to check() below.
    EXPECT_EQ(tool_test_read_text(dir / "pkg/resources.tar.hs").substr(0, 4), "HSDS");
    EXPECT_NE(manifest().find("\"updater_resources\":\t\"resources.tar.hs\""), std::string::npos) << manifest();
    const PackReport report = check();
    EXPECT_TRUE(report.ok()) << joined(report.problems);
}

TEST_F(PackageFixture, ResourceManifestHashesMatchMd5sum) {
    create();
    // Extracts only the Manifest, and only after create() has run: a file of that name among the
    // resources beforehand would make create() refuse them.
    ASSERT_EQ(tool_test_run("cd " + dir.string() + " && tar -xf pkg/resources.tar -C in/res Manifest").status, 0);
    const auto bytes = tool_test_read(dir / "in/res/Manifest");
    const std::string text(bytes.begin(), bytes.end());
    // The files are named in the order the archive lists them, so line n of the md5sum output
    // belongs to the nth F line of the manifest.
    const ToolTestRun sums =
        tool_test_run("cd " + (dir / "in/res").string() + " && md5sum a.txt icons/c.bin icons/sub/b.bin");
    ASSERT_EQ(sums.status, 0);
    // An F line is digest, size and path; a D line is a folder. The sizes are 6 for "hello\n", 0
    // and 700. Each md5sum line starts with 32 hex digits: the first at offset 0, the second after
    // the first line break. For the third, the backward search starts at size() - 2 to step over
    // the final break and stop at the one before the last line.
    const std::string expected =
        "V:1\nT:1700000000\n"
        "F:" +
        sums.out.substr(0, 32) +
        ":6:a.txt\n"
        "D:icons\n"
        "F:" +
        sums.out.substr(sums.out.find('\n') + 1, 32) +
        ":0:icons/c.bin\n"
        "D:icons/sub\n"
        "F:" +
        sums.out.substr(sums.out.rfind('\n', sums.out.size() - 2) + 1, 32) + ":700:icons/sub/b.bin\n";
    EXPECT_EQ(text, expected);
}

TEST_F(PackageFixture, ManifestNamesEveryComponentWithTheStageCrc) {
    create();
    const auto stage = tool_test_read(dir / "in/stage.bin");
    // zlib's CRC-32 starts from 0, and the manifest holds the result as a decimal number, hence
    // to_string.
    const std::string crc = std::to_string(crc32(0, stage.data(), uInt(stage.size())));
    const std::string text = manifest();
    // Each part includes the tab after the colon, exactly as the manifest has it.
    const std::vector<std::string> parts = {"\"version\":\t1", "\"target\":\t" + std::to_string(BRAMBLE_HW_TARGET),
        "\"update_name\":\t\"demo\"", "\"updater_stage\":\t\"stage.bin\"", "\"updater_dfu\":\t\"firmware.dfu\"",
        "\"updater_sil_radio_fw\":\t\"radio.rps\"", "\"updater_sil_fw\":\t\"m4.rps\"",
        "\"updater_resources\":\t\"resources.tar\""};
    for (const std::string& part : parts) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
    EXPECT_NE(text.find("\"updater_stage_crc32\":\t" + crc), std::string::npos) << text;
    const PackReport report = check();
    EXPECT_TRUE(report.ok()) << joined(report.problems);
    // The full package must pass without warnings too. An archive without its resource manifest,
    // for one, would still be ok() but would leave a warning.
    EXPECT_TRUE(report.warnings.empty()) << joined(report.warnings);
}

// One way to spoil a good package. damage gets the fixture so that it can edit the manifest or the
// files in pkg/, and problem is a piece of text that must then appear among the reported problems.
struct ManifestFault {
    const char* what;
    std::function<void(PackageFixture&)> damage;
    std::string problem;
};

// Replaces the first match only. When from is not found the text comes back unchanged, so the
// package stays good, the expected problem is missing and the test fails instead of passing
// unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Built from the build's target because the manifest text differs from target to target; the tab
// must match for replaced() to find it.
std::string target_text() { return "\"target\":\t" + std::to_string(BRAMBLE_HW_TARGET); }

// Each cause as the device's log line names it.
const ManifestFault kManifestFaults[] = {
    {"version 2", [](auto& f) { f.set_manifest(replaced(f.manifest(), "\"version\":\t1", "\"version\": 2")); },
        "[Updater] Manifest version mismatch: expected 1, got 2"},
    {"version as a string",
        [](auto& f) { f.set_manifest(replaced(f.manifest(), "\"version\":\t1", "\"version\": \"1\"")); },
        "Manifest version mismatch: expected 1, got 0"},
    // The device keeps the low 8 bits of the number.
    {"other target",
        [](auto& f) {
            // 259 does not fit in 8 bits: 259 - 256 leaves 3, and 3 is the number the message
            // names.
            f.set_manifest(replaced(f.manifest(), target_text(), "\"target\": " + std::to_string(256 + 3)));
        },
        "Target mismatch: manifest for '3', device is '" + std::to_string(BRAMBLE_HW_TARGET) + "'"},
    {"stage CRC wrong",
        [](auto& f) { f.set_manifest(replaced(f.manifest(), "\"updater_stage_crc32\":", "\"x\": 1, \"y\":")); },
        "CRC mismatch: expected 00000000"},
    {"stage file gone", [](auto& f) { fs::remove(f.dir / "pkg/stage.bin"); },
        "Failed to open stage file /ext/pkg/stage.bin"},
    {"no stage", [](auto& f) { f.set_manifest(replaced(f.manifest(), "\"updater_stage\":", "\"x\":")); },
        "Stage path is empty in manifest"},
    {"DFU gone", [](auto& f) { fs::remove(f.dir / "pkg/firmware.dfu"); }, "No DFU file: /ext/pkg/firmware.dfu"},
    {"DFU damaged", [](auto& f) { tool_test_write(f.dir / "pkg/firmware.dfu", "DfuSe but short"); },
        "DFU file CRC mismatch"},
    {"radio image empty", [](auto& f) { tool_test_write(f.dir / "pkg/radio.rps", ""); },
        "SiWx917 radio stack is empty"},
    {"empty manifest", [](auto& f) { f.set_manifest(""); }, "Failed to read manifest"},
    {"not JSON", [](auto& f) { f.set_manifest("{\"version\": 1,"); }, "Failed to read manifest"},
    {"path leaves the package", [](auto& f) { f.set_manifest(replaced(f.manifest(), "\"m4.rps\"", "\"../m4.rps\"")); },
        "[Updater] Manifest path leaves the package folder"},
    {"archive cut short",
        [](auto& f) {
            // The first 2048 bytes are four tar blocks: header and data of Manifest, then header
            // and data of a.txt. The cut therefore falls between two entries, with the icons
            // folder and the end-of-archive blocks missing.
            auto bytes = tool_test_read(f.dir / "pkg/resources.tar");
            tool_test_write(f.dir / "pkg/resources.tar", std::string(bytes.begin(), bytes.begin() + 2048));
        },
        "Resource archive /ext/pkg/resources.tar refused"},
    {"archive header damaged",
        [](auto& f) {
            auto bytes = tool_test_read(f.dir / "pkg/resources.tar");
            // The Manifest here is 184 bytes, so it takes one header block and one data block, and
            // the next header starts at 2 * 512 = 1024. Flipping one bit there changes the sum of
            // the header bytes by 32, so the stored checksum no longer fits.
            bytes[1024 + 5] ^= 0x20; // the second entry's name, under its checksum
            tool_test_write(f.dir / "pkg/resources.tar", std::string(bytes.begin(), bytes.end()));
        },
        "Resource archive /ext/pkg/resources.tar refused"},
};

TEST_F(PackageFixture, CheckFindsEachFaultOfTheManifestAndItsFiles) {
    create();
    const fs::path pristine = dir / "pristine";
    // A package folder is flat, so the plain copy, which does not enter subfolders, takes all of
    // it.
    fs::copy(dir / "pkg", pristine);
    for (const ManifestFault& fault : kManifestFaults) {
        // Each fault starts from the untouched copy, so faults cannot add up. The folder has to go
        // first: fs::copy without an overwrite option fails on files that already exist, and
        // leftovers of the last fault would stay.
        fs::remove_all(dir / "pkg");
        fs::copy(pristine, dir / "pkg");
        fault.damage(*this);
        const PackReport report = check();
        EXPECT_NE(joined(report.problems).find(fault.problem), std::string::npos) << fault.what << ":\n"
                                                                                  << joined(report.problems);
    }
}

// Archives written entry by entry, for layouts create never makes.
std::vector<uint8_t> archive_of(const std::vector<std::pair<std::string, bool>>& entries) {
    std::vector<uint8_t> out;
    // The archive is only ever appended to, so just the write callback does real work. Reading and
    // seeking return errors, so a use of them would not pass for success.
    static const mtar_ops_t ops = {[](void*, void*, unsigned) { return int(MTAR_EREADFAIL); },
        [](void* s, const void* d, unsigned n) {
            // s is the stream pointer given to mtar_init, here the address of out. Returning the
            // full count tells microtar that everything was written.
            auto* v = static_cast<std::vector<uint8_t>*>(s);
            v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
            return int(n);
        },
        [](void*, unsigned) { return int(MTAR_ESEEKFAIL); }, [](void*) { return 0; }};
    mtar_t tar;
    mtar_init(&tar, 'w', &ops, &out);
    for (const auto& [name, is_dir] : entries) {
        if (is_dir) {
            mtar_write_dir_header(&tar, name.c_str());
        } else {
            // The size in the header must match the data that follows, here a single byte.
            mtar_write_file_header(&tar, name.c_str(), 1);
            mtar_write_data(&tar, "x", 1);
        }
    }
    // Writes the empty records that mark the end of a tar archive; it has to come after the last
    // entry.
    mtar_finalize(&tar);
    return out;
}

// Archives create never makes, judged by the device's own archive check.
TEST_F(PackageFixture, CheckRefusesArchivesTheDeviceCannotUnpackAsTheyAre) {
    // Only resources.tar is replaced in what follows. The manifest stays valid because it holds no
    // checksum of the archive, as the good archive at the end confirms.
    create();
    // The cases cover four refusals: a path that climbs out of the root, even by way of a folder
    // the archive does contain (9-6); a file whose folder has no entry before it (9-9); a
    // character FAT cannot store (9-7); and an entry on top of the package's own manifest (9-8).
    struct Case {
        std::vector<std::pair<std::string, bool>> entries;
        const char* shown; // the device's failure screen
        const char* cause; // part of its Error line
    } cases[] = {
        {{{"../escape.txt", false}}, "#[9-6]", "../escape.txt"},
        {{{"a/", true}, {"a/../../x", false}}, "#[9-6]", "a/../../x"},
        {{{"sub/file.txt", false}}, "#[9-9]", "sub/file.txt"},
        {{{"what?.txt", false}}, "#[9-7]", "what?.txt"},
        // The package's own manifest is held: no entry may replace it.
        {{{"pkg/", true}, {"pkg/update.json", false}}, "#[9-8]", "pkg/update.json"},
    };
    for (const Case& c : cases) {
        const auto archive = archive_of(c.entries);
        tool_test_write(dir / "pkg/resources.tar", std::string(archive.begin(), archive.end()));
        const PackReport report = check();
        const std::string problems = joined(report.problems);
        // The last entry is the offending one; an entry before it only supplies the folder it
        // needs.
        EXPECT_NE(report.device_status.find(c.shown), std::string::npos) << c.entries.back().first << ":\n" << problems;
        EXPECT_NE(problems.find("Resource archive /ext/pkg/resources.tar refused"), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.cause), std::string::npos) << problems;
    }
    // The counterpart to the refusals: an entry for the root itself is accepted, and a/ comes
    // before its file. Lacking a Manifest is only worth a warning, so ok() still holds.
    const auto fine = archive_of({{"/", true}, {"a/", true}, {"a/b.txt", false}});
    tool_test_write(dir / "pkg/resources.tar", std::string(fine.begin(), fine.end()));
    const PackReport report = check();
    EXPECT_TRUE(report.ok()) << joined(report.problems);
    EXPECT_NE(joined(report.warnings).find("has no Manifest: nothing checks its files"), std::string::npos)
        << joined(report.warnings);
}

TEST_F(PackageFixture, CreateRefusesInputsThatMakeAnUninstallablePackage) {
    // The addresses work out as follows. 0x08001000 is 4096 bytes into flash, the middle of the
    // first 8192-byte page. 0x08200000 is 2 MB in, which is page 256, one more than 8 bits can
    // number.
    struct Case {
        const char* what;
        std::function<void(PackageFixture&)> change;
        const char* error;
    } cases[] = {
        {"firmware missing", [](auto& f) { f.options.firmware[0].path = (f.dir / "in/none.bin").string(); },
            "none.bin: cannot read"},
        {"firmware off a page", [](auto& f) { f.options.firmware[0].address = 0x08001000; },
            "does not start on a 8192-byte page"},
        {"firmware outside flash", [](auto& f) { f.options.firmware[0].address = 0x20000000; },
            "at 0x20000000, size 20000, lies outside the writable flash"},
        // Page numbers are 8 bits: the flash past 2 MB cannot be named.
        {"firmware past page 255", [](auto& f) { f.options.firmware[0].address = 0x08200000; },
            "lies outside the writable flash 0x08000000 - 0x08200000"},
        {"package for another target", [](auto& f) { f.options.target = BRAMBLE_HW_TARGET + 1; },
            "the device stops with \"HW Target mismatch"},
        {"resource name too long", [](auto& f) { tool_test_write(f.dir / "in/res" / std::string(101, 'n'), "x"); },
            "longer than the archive's 100"},
        // The device's own name rule, through the check of the finished package.
        {"resource with a colon", [](auto& f) { tool_test_write(f.dir / "in/res/a:b", "x"); },
            "the device stops with \"Resources: bad name #[9-7]\""},
        {"stage with a character the card cannot store",
            [](auto& f) {
                // The host file system accepts the asterisk, so the file can be read and packed;
                // it is the device's check of the finished package that cannot open it on the
                // card.
                tool_test_write(f.dir / "in/st*ge.bin", "updater stage");
                f.options.stage = (f.dir / "in/st*ge.bin").string();
            },
            "Failed to open stage file /ext/pkg/st*ge.bin"},
        {"resource named Manifest", [](auto& f) { tool_test_write(f.dir / "in/res/Manifest", "x"); },
            "taken by the resource manifest"},
        {"resources missing", [](auto& f) { f.options.resources = (f.dir / "in/nothing").string(); },
            "not a readable folder"},
        {"stage missing", [](auto& f) { f.options.stage = (f.dir / "in/nostage").string(); }, "nostage: cannot read"},
    };
    for (const Case& c : cases) {
        // Run by hand for each case: it empties the scratch folder and sets the options again.
        // Otherwise changes would carry over from case to case, and a package left by an earlier
        // one could spoil the checks that none exists.
        SetUp();
        c.change(*this);
        std::string error;
        EXPECT_FALSE(pack_create(options, &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // A refused package is not left behind.
        EXPECT_FALSE(fs::exists(dir / "pkg/update.json")) << c.what;
        // The DFU file is looked for as well as the manifest, since some refusals come only after
        // the package has been built and checked.
        EXPECT_FALSE(fs::exists(dir / "pkg/firmware.dfu")) << c.what;
    }
}

TEST_F(PackageFixture, InstallWritesPointerSessionAndPackageCopy) {
    create();
    const fs::path card = dir / "card";
    std::string error;
    // The second and fourth switches are off; in the session file they show up as the radio stack
    // and the resources being false.
    ASSERT_TRUE(pack_install((dir / "pkg").string(), card.string(), {true, false, true, false}, &error)) << error;
    // A card given as a folder holds one subfolder per volume, bkp and ext.
    EXPECT_TRUE(fs::is_directory(card / "bkp"));
    const auto pointer = tool_test_read(card / "ext/.sys_update.txt");
    EXPECT_EQ(std::string(pointer.begin(), pointer.end()), "/ext/pkg/update.json"); // no line break
    const auto session = tool_test_read(card / "ext/.update_session.json");
    EXPECT_EQ(std::string(session.begin(), session.end()),
        "{\n\t\"do_update_u5_firmware\":\ttrue,\n\t\"do_update_917_firmware\":\ttrue,\n"
        "\t\"do_update_917_radio_stack\":\tfalse,\n\t\"do_update_resources\":\tfalse\n}");
    // All files are copied, including radio.rps and resources.tar, whose components are switched
    // off above. The switches affect the session file, not the copy.
    for (const char* name : {"update.json", "firmware.dfu", "radio.rps", "m4.rps", "stage.bin", "resources.tar"}) {
        EXPECT_EQ(tool_test_read(card / "ext/pkg" / name), tool_test_read(dir / "pkg" / name)) << name;
    }
    // Installed again, a file dropped from the package does not linger.
    fs::remove(dir / "pkg/m4.rps");
    // Succeeds although the manifest still names m4.rps: pack_install itself does not insist on
    // the files being complete.
    ASSERT_TRUE(pack_install((dir / "pkg").string(), card.string(), {}, &error)) << error;
    EXPECT_FALSE(fs::exists(card / "ext/pkg/m4.rps"));
    // The copy on the card installed again stays as it is.
    ASSERT_TRUE(pack_install((card / "ext/pkg").string(), card.string(), {}, &error)) << error;
    EXPECT_EQ(tool_test_read(card / "ext/pkg/update.json"), tool_test_read(dir / "pkg/update.json"));
    // A card inside the package would copy the package into itself.
    EXPECT_FALSE(pack_install((dir / "pkg").string(), (dir / "pkg/card").string(), {}, &error));
    EXPECT_NE(error.find("inside one another"), std::string::npos) << error;
    // The refusal has to come before any folder is made, or the package would be left with a card
    // folder in it.
    EXPECT_FALSE(fs::exists(dir / "pkg/card"));
}

} // namespace
