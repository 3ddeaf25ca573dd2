// bramble-pack check against the virtual device: one package per row (good,
// and each fault the device refuses; DfuSe files and archives of the common
// tools), judged by `bramble-pack check` and then installed (--force) and run
// by bramble-sim. The verdicts must agree and the check must name the fault
// the device's failure screen shows. An installed package's resource tree
// equals the folder it was made from.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "pack_dfuse.h"
#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Flash start for the element addresses below. With 8192-byte pages, page n begins at kBase + n *
// 8192, so page 255 begins at 0x081FE000 and ends at 0x08200000.
constexpr uint32_t kBase = 0x08000000;

// Repeatable test data. The step 13 is odd, so the low byte takes 256 different values before it
// repeats, and i >> 9 adds one more for every 512 bytes, so that neighbouring blocks differ: with
// seed 1, byte 0 is 1 and byte 512 is 2. Data written to the wrong place therefore does not pass
// for the right data.
std::string bytes_of(size_t size, uint8_t seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) out[i] = char(uint8_t(seed + i * 13 + (i >> 9)));
    return out;
}

// Overwrites four bytes in place, lowest byte first; the file must already reach at + 4. In a
// DfuSe file this breaks the stored CRC, so an edit is followed by reseal().
void put32(std::string& file, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) file[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

// The suffix's CRC made right again, so that only the edited field is wrong.
void reseal(std::string& file) {
    // zlib inverts its result at the end, while the suffix stores the CRC without that last
    // inversion, hence the ~. The sum covers everything but the four CRC bytes, so this has to be
    // the last edit of a file.
    const uint32_t crc = ~uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data()), uInt(file.size() - 4)));
    put32(file, file.size() - 4, crc);
}

// Builds a whole DfuSe file with the tool's own writer, CRC included, so cases that need several
// elements or odd sizes use it without reseal().
std::string dfu_of(const std::vector<std::pair<uint32_t, std::string>>& elements) {
    std::vector<PackDfuElement> in;
    for (const auto& [address, data] : elements)
        in.push_back({address, std::vector<uint8_t>(data.begin(), data.end())});
    const std::vector<uint8_t> file = pack_dfuse_build(in);
    return std::string(file.begin(), file.end());
}

// Changes the first match only. Without a match the text comes back as it was, so a pattern that
// no longer fits the manifest leaves the package good, and the case then fails because the device
// installs it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A handle on the package folder that holds no file contents: each getter reads the disk again and
// each setter writes through at once. That is why the setters are const and a damage function can
// take a const Package.
struct Package {
    fs::path dir; // the package folder
    fs::path work;
    // Kept so that a case can run it again with options added, such as --compress gzip, into the
    // same folder.
    std::string create; // the bramble-pack create command that made it
    std::string dfu() const { return tool_test_read_text(dir / "firmware.dfu"); }
    void set_dfu(const std::string& bytes) const { tool_test_write(dir / "firmware.dfu", bytes); }
    std::string manifest() const { return tool_test_read_text(dir / "update.json"); }
    std::string archive() const { return tool_test_read_text(dir / "resources.tar"); }
    void set_archive(const std::string& bytes) const { tool_test_write(dir / "resources.tar", bytes); }
    // Replaces the resource archive with one GNU tar or bsdtar makes of the
    // resource folder; false when the tool is missing.
    bool archive_with(const char* tool, const std::string& args) const {
        // The false travels through the case's damage function to the test, which then skips the
        // case instead of failing it.
        if (!tool_test_has_program(tool)) return false;
        // Because of -C the entry names are relative to the resource folder. args carries both
        // format options and the names to pack, and reaches the shell unquoted so that it splits
        // into words. Naming only icons/b.bin gives an archive with no entry for icons itself.
        return tool_test_run(std::string(tool) + " -C '" + (work / "in/res").string() + "' -cf '" +
                             (dir / "resources.tar").string() + "' " + args)
                   .status == 0;
    }
    void set_manifest(const std::string& text) const { tool_test_write(dir / "update.json", text); }
};

// One row of the table: damage() edits a freshly created package on disk, and shown decides which
// half of the test applies. With shown empty, check must pass and the install must succeed;
// otherwise both sides must report that fault.
struct AgreementCase {
    const char* name;
    std::function<bool(const Package&)> damage; // false: the case cannot run here (a tool is missing)
    std::string shown;                          // the device's failure screen, text and code; empty: it installs
    std::string cause;                          // part of a problem line of the check
};

// GoogleTest finds this by its name and prints the case name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

// Offsets in a one-target file: prefix 0..10 (image size at 6, targets at
// 10), target prefix 11..284 (element count at 281), first element header
// at 285 (address) and 289 (size), data from 293.
const AgreementCase kCases[] = {
    {"good", [](const Package&) { return true; }, "", ""},
    {"image_size_counts_suffix",
        [](const Package& p) {
            std::string f = p.dfu();
            // The created file is 11 + 274 + 8 + 20000 + 16 = 20309 bytes long. Its image size is
            // normally 20293, without the suffix; this case stores 20309 and expects it to be
            // accepted too.
            put32(f, 6, uint32_t(f.size()));
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "", ""},
    {"dfuse_pack_file",
        [](const Package& p) {
            if (!tool_test_has_program("dfuse-pack")) return false;
            tool_test_write(p.work / "fw.bin", bytes_of(20000, 1));
            tool_test_write(p.work / "hi.bin", bytes_of(300, 2));
            // Overwrites the DfuSe file that create made, so the rest of the package is unchanged
            // and only the writer of this file differs.
            return tool_test_run("dfuse-pack -b 0x08000000:'" + (p.work / "fw.bin").string() + "' -b 0x08020000:'" +
                                 (p.work / "hi.bin").string() + "' '" + (p.dir / "firmware.dfu").string() + "'")
                       .status == 0;
        },
        "", ""},
    {"ends_at_the_last_writable_page",
        [](const Package& p) {
            // 0x081FE000 + 8192 is exactly 0x08200000, the end of the writable range. The case
            // one_byte_past_the_writable_flash has one byte more at the same address and must be
            // refused.
            p.set_dfu(dfu_of({{kBase, bytes_of(100, 3)}, {0x081FE000, bytes_of(8192, 4)}}));
            return true;
        },
        "", ""},
    {"crc_mismatch",
        [](const Package& p) {
            std::string f = p.dfu();
            // Byte 1000 lies in the element's data, which starts at 293. There is no reseal() here
            // on purpose: the stale CRC is the fault under test.
            f[1000] ^= 0x01;
            p.set_dfu(f);
            return true;
        },
        "DFU file CRC mismatch #[2-100]", "DFU file CRC mismatch: the stored CRC"},
    {"image_size_off_by_one",
        [](const Package& p) {
            std::string f = p.dfu();
            // One more than the right value: 20309 - 15 = 20294, where 20309 - 16 = 20293 is
            // expected. It also differs from the full length 20309, which would be accepted.
            put32(f, 6, uint32_t(f.size() - 15));
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file size error #[2-90]", "DFU image size 20294, expected 20293"},
    {"dfu_version_0100",
        [](const Package& p) {
            std::string f = p.dfu();
            // The DFU version is stored low byte first, ten bytes before the end, so 0x00 and then
            // 0x01 read as 0x0100.
            f[f.size() - 10] = 0x00;
            f[f.size() - 9] = 0x01;
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file format error #[2-91]", "DFU version 0x0100"},
    {"vendor_not_st",
        [](const Package& p) {
            std::string f = p.dfu();
            // Low byte of the vendor id, twelve bytes before the end: 0x0483 becomes 0x0484, and
            // the product id stays DF11.
            f[f.size() - 12] = char(0x84);
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file for other device #[2-92]", "DFU ids 0484:DF11"},
    {"no_targets",
        [](const Package& p) {
            std::string f = p.dfu();
            f[10] = 0;
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file target error #[2-93]", "DFU file holds no targets"},
    {"more_targets_than_present",
        [](const Package& p) {
            std::string f = p.dfu();
            // Targets are counted from 0, so the extra one is target 1. Its 274-byte prefix would
            // begin at 20293, where only the 16-byte suffix is left.
            f[10] = 2;
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file target error #[2-93]", "declares 2 targets, target 1 passes the end"},
    {"element_size_past_the_end",
        [](const Package& p) {
            std::string f = p.dfu();
            // Only 20000 data bytes follow this header, so the declared size runs far past the
            // file's end.
            put32(f, 289, 0x7FFFFFFF);
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU file cut short #[2-94]", "size 2147483647, passes the end of the file"},
    {"element_not_on_a_page",
        [](const Package& p) {
            std::string f = p.dfu();
            // 0x08001000 is inside the flash but in the middle of an 8192-byte page, so alignment
            // is the one thing wrong with it.
            put32(f, 285, kBase + 0x1000);
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU element not aligned #[2-95]", "does not start on a 8192-byte page"},
    // A hex file converted from address 0.
    {"element_at_address_0",
        [](const Package& p) {
            std::string f = p.dfu();
            // 0 is a multiple of 8192, so the alignment rule has nothing to object to and the
            // fault left is the range.
            put32(f, 285, 0);
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU element outside flash #[2-96]", "at 0x00000000, size 20000, lies outside the writable flash"},
    {"element_in_sram",
        [](const Package& p) {
            std::string f = p.dfu();
            put32(f, 285, 0x20000000);
            reseal(f);
            p.set_dfu(f);
            return true;
        },
        "DFU element outside flash #[2-96]", "at 0x20000000"},
    // Page numbers are 8 bits: page 256 (2 MB in) cannot be named.
    {"element_past_page_255",
        [](const Package& p) {
            // The second element is on page (0x08200000 - 0x08000000) / 8192 = 256. Cut to 8 bits
            // that would be page 0, where the first element lies.
            p.set_dfu(dfu_of({{kBase, bytes_of(100, 3)}, {0x08200000, bytes_of(100, 4)}}));
            return true;
        },
        "DFU element outside flash #[2-96]", "at 0x08200000, size 100, lies outside the writable flash"},
    {"one_byte_past_the_writable_flash",
        [](const Package& p) {
            p.set_dfu(dfu_of({{0x081FE000, bytes_of(8193, 4)}}));
            return true;
        },
        "DFU element outside flash #[2-96]", "0x08000000 - 0x08200000"},
    {"dfu_file_missing",
        [](const Package& p) {
            fs::remove(p.dir / "firmware.dfu");
            return true;
        },
        "No DFU file #[1-60]", "No DFU file: /ext/pkg/firmware.dfu"},
    {"manifest_version_2",
        [](const Package& p) {
            // The pattern has a tab after the colon because that is how create writes the
            // manifest. The replacement may use a space, as JSON allows either.
            p.set_manifest(replaced(p.manifest(), "\"version\":\t1", "\"version\": 2"));
            return true;
        },
        "Wrong package version #[1-40]", "Manifest version mismatch: expected 1, got 2"},
    {"manifest_for_another_target",
        [](const Package& p) {
            // The case needs a BRAMBLE_HW_TARGET other than 3; with 3 the edit would change only
            // the white space.
            p.set_manifest(
                replaced(p.manifest(), "\"target\":\t" + std::to_string(BRAMBLE_HW_TARGET), "\"target\": 3"));
            return true;
        },
        "HW Target mismatch #[1-50]", "Target mismatch: manifest for '3'"},
    {"stage_crc_wrong",
        [](const Package& p) {
            // The manifest keeps the CRC of the stage file create was given, so the new contents
            // no longer match it.
            tool_test_write(p.dir / "stage.bin", "another stage");
            return true;
        },
        "Manifest load error #[1-30]", "CRC mismatch: expected"},
    // Archives of the common tools, as the device reads them.
    {"gnu_tar_default_format_with_dot_slash", [](const Package& p) { return p.archive_with("tar", "."); }, "", ""},
    {"gnu_tar_pax_format", [](const Package& p) { return p.archive_with("tar", "--format=pax a.txt icons"); }, "", ""},
    {"bsdtar_archive", [](const Package& p) { return p.archive_with("bsdtar", "a.txt icons"); }, "", ""},
    // Compressed archives, told apart by their content.
    {"gzip_archive_by_create",
        [](const Package& p) { return tool_test_run(p.create + " --compress gzip").status == 0; }, "", ""},
    {"heatshrink_archive_by_create",
        [](const Package& p) { return tool_test_run(p.create + " --compress heatshrink").status == 0; }, "", ""},
    {"gzip_archive_by_gzip",
        [](const Package& p) {
            const fs::path tar = p.dir / "resources.tar";
            // gzip replaces the file with one ending in .gz. Moving it back to resources.tar keeps
            // the name the package uses, so only the content tells that it is compressed.
            return tool_test_run(
                       "gzip -9 -n '" + tar.string() + "' && mv '" + tar.string() + ".gz' '" + tar.string() + "'")
                       .status == 0;
        },
        "", ""},
    {"file_before_its_folder", [](const Package& p) { return p.archive_with("tar", "icons/b.bin"); },
        "Resources: folder order #[9-9]", "icons/b.bin"},
    // The archive create made: "Manifest" (header at 0, text from 512), then
    // a.txt (header at 1024, data from 1536).
    {"archive_cut_short",
        [](const Package& p) {
            // 2048 is the end of a.txt's single data block (1536 + 512). The cut falls between
            // blocks, so what is missing is the entries that follow and the end of the archive.
            p.set_archive(p.archive().substr(0, 2048));
            return true;
        },
        "Resources: cut short #[9-2]", "Resource archive /ext/pkg/resources.tar refused"},
    {"archive_header_damaged",
        [](const Package& p) {
            std::string a = p.archive();
            // Second byte of the name field in a.txt's header. The header's own checksum is left
            // alone and no longer adds up.
            a[1024 + 1] ^= 0x20;
            p.set_archive(a);
            return true;
        },
        "Resources: header error #[9-3]", "Resource archive /ext/pkg/resources.tar refused"},
    {"file_differs_from_its_manifest_md5",
        [](const Package& p) {
            std::string a = p.archive();
            // Turns the "h" of "hello" into "i". A tar checksum covers the header only, so it
            // takes the MD5 in the archive's "Manifest" to notice.
            a[1536] ^= 0x01;
            p.set_archive(a);
            return true;
        },
        "Resources: MD5 mismatch #[9-15]", "a.txt"},
    // Valid JSON, but more than the device reads of a manifest.
    {"manifest_of_70_kb",
        [](const Package& p) {
            const std::string before = p.manifest();
            // The name grows to 71680 characters while the JSON stays well formed, so the size
            // alone makes the manifest unreadable for the device.
            p.set_manifest(replaced(
                before, "\"update_name\":\t\"test\"", "\"update_name\": \"" + std::string(70 * 1024, 'n') + "\""));
            return true;
        },
        "Manifest load error #[1-30]", "Failed to read manifest '/ext/pkg/update.json'"},
    {"manifest_not_json",
        [](const Package& p) {
            p.set_manifest("{\"version\": 1,");
            return true;
        },
        "Manifest load error #[1-30]", "Failed to read manifest"},
};

// A missing key, or a value that is not a string, gives an empty string, which then fails the
// comparison in the test. The result is a copy and outlives the cJSON tree.
std::string json_string(cJSON* json, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

class CheckAgreesWithDevice : public testing::TestWithParam<AgreementCase> {};

// Each case builds the same small package, damages it, and then asks two judges about the
// identical folder: check reads it in place, while install copies it to a card that the simulator
// boots from. The simulator's result.json supplies the device's verdict. The order matters, since
// the damage must come after create and before both judges.
TEST_P(CheckAgreesWithDevice, SameVerdictAndSameFault) {
    const AgreementCase& c = GetParam();
    const fs::path dir = tool_test_dir("pack");
    const std::string pack = tool_test_program("bramble-pack");
    tool_test_write(dir / "in/fw.bin", bytes_of(20000, 1));
    tool_test_write(dir / "in/stage.bin", bytes_of(1000, 5));
    tool_test_write(dir / "in/res/a.txt", "hello\n");
    tool_test_write(dir / "in/res/icons/b.bin", bytes_of(700, 6));
    const std::string create = pack + " create --out '" + (dir / "pkg").string() + "' --target " +
                               std::to_string(BRAMBLE_HW_TARGET) + " --name test --timestamp 1 --firmware '" +
                               (dir / "in/fw.bin").string() + "@0x08000000' --stage '" +
                               (dir / "in/stage.bin").string() + "' --resources '" + (dir / "in/res").string() + "'";
    const Package p{dir / "pkg", dir, create};
    ToolTestRun r = tool_test_run(create + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!c.damage(p)) GTEST_SKIP() << "a tool this case needs is missing";

    const ToolTestRun check = tool_test_run(pack + " check '" + p.dir.string() + "' 2>&1");
    // --force puts the package on the card even if check would refuse it; without it the device
    // would never get to judge the bad packages.
    const ToolTestRun install = tool_test_run(
        pack + " install --force --package '" + p.dir.string() + "' --card '" + (dir / "card").string() + "' 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    const ToolTestRun sim = tool_test_run(tool_test_program("bramble-sim") + " --quiet --time-limit 60 --card '" +
                                          (dir / "card").string() + "' --out '" + (dir / "out").string() + "' 2>&1");
    cJSON* result = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
    // A simulator that stopped without writing valid JSON ends the test here, with its output as
    // the message.
    ASSERT_NE(result, nullptr) << sim.out;
    const std::string outcome = json_string(result, "outcome");
    std::string shown = json_string(result, "status");
    cJSON_Delete(result);
    // The screen text has line breaks, whereas the table and check's problem line hold it on one
    // line, as in "DFU file CRC mismatch #[2-100]".
    for (char& ch : shown) {
        if (ch == '\n') ch = ' ';
    }

    if (c.shown.empty()) {
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(outcome, "reset") << tool_test_read_text(dir / "out/log.txt");
        // The two top-level entries are compared one by one because card/ext also holds the
        // package folder, which a diff of the whole tree would report.
        const ToolTestRun diff = tool_test_run(
            "diff -r '" + (dir / "in/res").string() + "/icons' '" + (dir / "card/ext/icons").string() + "' && cmp '" +
            (dir / "in/res/a.txt").string() + "' '" + (dir / "card/ext/a.txt").string() + "' 2>&1");
        EXPECT_EQ(diff.status, 0) << diff.out;
        return;
    }
    // Exactly 1, so that a crash or another error of the tool does not count as a refusal.
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(outcome, "failed");
    EXPECT_EQ(shown, c.shown) << tool_test_read_text(dir / "out/log.txt");
    // The screen text as the simulator really showed it, not the table's, has to be quoted in
    // check's output.
    EXPECT_NE(check.out.find("problem: the device stops with \"" + shown + "\""), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(c.cause), std::string::npos) << check.out;
    // The device's log has the check's cause too.
    EXPECT_NE(tool_test_read_text(dir / "out/log.txt").find(c.cause), std::string::npos);
}

// The case name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, CheckAgreesWithDevice, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<AgreementCase>& info) { return std::string(info.param.name); });

} // namespace
