// Resource archives as people make them, through whole updates on the
// virtual device (bramble-sim over a card folder): GNU tar and bsdtar in each
// of their formats, with long names, "./" names and hard links, plain, gzip
// and heatshrink, replace the card's old tree with exactly the archive's
// tree (diff -r). Damaged, unsafe and inconsistent archives are refused at
// "Cleaning up files" with their code, and the card keeps everything it had,
// the old tree and its Manifest included. Every archive and every manifest
// digest comes from the independent tools (tar, bsdtar, gzip, md5sum, the
// npm heatshrink encoder), never from the device's own code.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "tool_test_support.h"

namespace fs = std::filesystem;
using archive_test::shell_quote;

namespace {

constexpr int kBuildTarget = BRAMBLE_HW_TARGET;

ToolTestRun sh(const std::string& command) { return tool_test_run(command + " 2>&1"); }

// Every file and folder under a folder with its contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        tree[fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "")] =
            e.is_directory() ? "" : tool_test_read_text(e.path());
    }
    return tree;
}

// Octal header fields, as an independent reader of the tar format sees them.
uint64_t octal_field(const std::string& tar, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = at; i < at + width && tar[i] >= '0' && tar[i] <= '7'; ++i) v = v * 8 + uint64_t(tar[i] - '0');
    return v;
}

void fix_checksum(std::string* tar, size_t header) {
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t((*tar)[header + i]);
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    memcpy(&(*tar)[header + 148], field, 7);
}

// Positions of every header block (extended headers included).
std::vector<size_t> headers_of(const std::string& tar) {
    std::vector<size_t> out;
    for (size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
        out.push_back(at);
        at += 512 + (octal_field(tar, at + 124, 12) + 511) / 512 * 512;
    }
    return out;
}

// The header whose name field holds `name` somewhere.
size_t header_named(const std::string& tar, const std::string& name) {
    for (size_t h : headers_of(tar)) {
        if (std::string(tar, h, 100).find(name) != std::string::npos) return h;
    }
    ADD_FAILURE() << "no header names " << name;
    return 0;
}

struct ResourceArchiveUpdate : testing::Test {
    fs::path dir;
    fs::path src;  // the new resource tree
    fs::path card; // the SD card: bkp/ and ext/
    ToolTestRun sim{};

    void SetUp() override {
        dir = tool_test_dir("archive");
        src = dir / "src";
        card = dir / "card";
    }

    // The new tree: long names in the ways tar stores them (over 100
    // characters in all, a component over 100 and a path of exactly 255,
    // the last two beyond what ustar can hold), an empty file, a big file
    // and a hard link.
    void make_tree(bool ustar_names) {
        tool_test_write(src / "icons/a.bin", tool_test_pattern(3000, 1));
        tool_test_write(src / "icons/empty.bin", "");
        tool_test_write(src / "fonts/big.fnt", tool_test_pattern(70000, 2));
        tool_test_write(src / "apps_assets/sample/picture.bin", tool_test_pattern(588, 3));
        tool_test_write(
            src / ("long/" + std::string(60, 'd') + "/" + std::string(80, 'f') + ".bin"), tool_test_pattern(700, 4));
        if (!ustar_names) {
            tool_test_write(src / ("long/" + std::string(150, 'c') + ".bin"), tool_test_pattern(10, 5));
            const std::string at_255 = "long/" + std::string(120, 'x') + "/" + std::string(125, 'y') + ".bin";
            ASSERT_EQ(at_255.size(), 255u);
            tool_test_write(src / at_255, tool_test_pattern(20, 6));
        }
        fs::create_hard_link(src / "icons/a.bin", src / "icons/a_copy.bin");
        ASSERT_TRUE(archive_test::write_resource_manifest(src));
    }

    // The card before the update: an old tree with its manifest, and a
    // package of firmware, stage file and resources whose archive is
    // `archive`, selected for resources only.
    void make_card(const fs::path& archive) {
        tool_test_write(card / "ext/old/x.bin", "old");
        tool_test_write(card / "ext/icons/a.bin", "old");
        // "long" is a file here and a folder in the new tree: listed, so the
        // cleanup removes it first.
        tool_test_write(card / "ext/long", "old");
        tool_test_write(card / "ext/Manifest",
            "V:0\nD:old\nD:icons\nF:149603e6c03516362a8da23f624db945:3:old/x.bin\n"
            "F:149603e6c03516362a8da23f624db945:3:icons/a.bin\nF:149603e6c03516362a8da23f624db945:3:long\n");
        fs::create_directories(card / "bkp");
        tool_test_write(dir / "in/fw.bin", tool_test_pattern(9000, 7));
        tool_test_write(dir / "in/stage.bin", tool_test_pattern(1000, 8));
        tool_test_write(dir / "in/res/readme.txt", "placeholder\n");
        const fs::path pkg = dir / "pkg";
        fs::remove_all(pkg);
        const ToolTestRun r =
            sh(tool_test_program("bramble-pack") + " create --out " + pkg.string() + " --target " +
                std::to_string(kBuildTarget) + " --name t --timestamp 1 --firmware " + (dir / "in/fw.bin").string() +
                "@0x08000000 --stage " + (dir / "in/stage.bin").string() + " --resources " + (dir / "in/res").string());
        ASSERT_EQ(r.status, 0) << r.out;
        fs::copy_file(archive, pkg / "resources.tar", fs::copy_options::overwrite_existing);
        fs::copy(pkg, card / "ext/pkg", fs::copy_options::recursive);
        tool_test_write(card / "ext/.sys_update.txt", "/ext/pkg/update.json");
        tool_test_write(card / "ext/.update_session.json",
            "{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false,"
            " \"do_update_917_radio_stack\": false, \"do_update_resources\": true}");
    }

    void run_device() {
        sim = sh(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card " + card.string() + " --out " +
                 (dir / "out").string());
    }

    std::string result(const char* key) const {
        cJSON* json = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
        const std::string value = cJSON_IsString(item) ? item->valuestring : "<none>";
        cJSON_Delete(json);
        return value;
    }

    std::string log() const { return tool_test_read_text(dir / "out/log.txt"); }

    // The card without what the device's services add at their first start.
    std::map<std::string, std::string> card_tree() const {
        auto tree = tree_of(card);
        std::erase_if(tree, [](const auto& e) { return e.first.starts_with("ext/apps_data"); });
        return tree;
    }
};

// How each row makes its archive from SRC into OUT.
struct FormatCase {
    const char* what;
    const char* command;
    bool ustar_names;     // the format holds only names that fit ustar's fields
    const char* compress; // "", "gzip" or "heatshrink"
};

const FormatCase kFormats[] = {
    {"GNU tar, default format, ./ names", "tar -C SRC -cf OUT .", false, ""},
    {"GNU tar, ustar", "tar --format=ustar -C SRC -cf OUT Manifest apps_assets fonts icons long", true, ""},
    {"GNU tar, gnu, ./ names", "tar --format=gnu -C SRC -cf OUT .", false, ""},
    {"GNU tar, pax, ./ names", "tar --format=pax -C SRC -cf OUT .", false, ""},
    {"bsdtar, default format, ./ names", "bsdtar -C SRC -cf OUT .", false, ""},
    {"bsdtar, ustar, ./ names", "bsdtar --format ustar -C SRC -cf OUT .", true, ""},
    {"bsdtar, pax", "bsdtar --format pax -C SRC -cf OUT Manifest apps_assets fonts icons long", false, ""},
    {"GNU tar, pax, gzip", "tar --format=pax -C SRC -cf - . | gzip -9 > OUT", false, "gzip"},
    {"bsdtar, default format, heatshrink", "bsdtar -C SRC -cf OUT .", false, "heatshrink"},
};

std::string with_paths(std::string command, const fs::path& src, const fs::path& out) {
    for (const auto& [key, value] : {std::pair{"SRC", src.string()}, std::pair{"OUT", out.string()}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, 3, shell_quote(value));
    }
    return command;
}

} // namespace

TEST_F(ResourceArchiveUpdate, EveryFormatOfGnuTarAndBsdtarInstallsTheTreeByteForByte) {
    std::string why_not;
    fs::path modules;
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::remove_all(card);
        make_tree(c.ustar_names);
        const fs::path tar = dir / "resources.tar";
        ToolTestRun made = sh(with_paths(c.command, src, tar));
        ASSERT_EQ(made.status, 0) << made.out;
        if (std::string(c.compress) == "heatshrink") {
            if (modules.empty() && why_not.empty()) modules = archive_test::heatshrink_peer_modules(&why_not);
            if (modules.empty()) {
                std::printf(
                    "skipped \"%s\": independent heatshrink encoder unavailable: %s\n", c.what, why_not.c_str());
                continue;
            }
            const fs::path hs = dir / "hs";
            fs::remove_all(hs);
            ASSERT_EQ(archive_test::run_heatshrink_peer(
                          modules, "encode " + shell_quote(tar.string()) + " " + shell_quote(hs.string()) + " 10"),
                0);
            tool_test_write(tar, std::string("HSDS\x01\x0a\x05", 7) + tool_test_read_text(hs / "10_5.hs"));
        }
        make_card(tar);
        run_device();
        EXPECT_EQ(result("outcome"), "reset") << sim.out << log();
        // The card's /ext is the new tree exactly, besides the package, the
        // pointer file and the display services' settings.
        const ToolTestRun diff = sh("diff -r -x pkg -x .sys_update.txt -x apps_data " + shell_quote(src.string()) +
                                    " " + shell_quote((card / "ext").string()));
        EXPECT_EQ(diff.status, 0) << diff.out;
        if (std::string(c.compress).empty()) {
            EXPECT_EQ(log().find("[W][TarArch]"), std::string::npos) << "a plain archive is told by its content";
        }
    }
}

TEST_F(ResourceArchiveUpdate, AnArchiveWithoutManifestIsInstalledWithAWarning) {
    tool_test_write(src / "icons/a.bin", tool_test_pattern(100, 1));
    ASSERT_EQ(
        sh("tar -C " + shell_quote(src.string()) + " -cf " + shell_quote((dir / "r.tar").string()) + " .").status, 0);
    make_card(dir / "r.tar");
    run_device();
    EXPECT_EQ(result("outcome"), "reset") << sim.out << log();
    EXPECT_EQ(tool_test_read_text(card / "ext/icons/a.bin"), tool_test_pattern(100, 1));
    EXPECT_NE(log().find("[W][UpdExecTask] \x1b[0mResource archive /ext/pkg/resources.tar has no Manifest: nothing "
                         "checks its files"),
        std::string::npos)
        << log();
}

namespace {

// A damaged or refused archive: how it is made from a good tree, the status
// (text and code) the device shows, and a piece of its Error line.
struct RefusalCase {
    const char* what;
    std::function<void(const fs::path& src)> change_tree; // before the archive is made
    const char* command;                                  // as in kFormats
    std::function<void(std::string& tar)> damage;         // after
    const char* status;
    const char* reason;
    std::function<void(const fs::path& ext)> change_card = nullptr; // after the card is made
};

void no_change(const fs::path&) {}
void no_damage(std::string&) {}

const RefusalCase kRefusals[] = {
    {"archive cut short", no_change, "tar -C SRC -cf OUT .", [](std::string& t) { t.resize(t.size() / 2); },
        "Resources: cut short\n#[9-2]", "archive cut short"},
    {"header checksum error", no_change, "tar -C SRC -cf OUT .",
        [](std::string& t) { t[header_named(t, "fonts/big.fnt") + 3] ^= 0x01; }, "Resources: header error\n#[9-3]",
        "bad checksum"},
    {"one zeroed byte in a header", no_change, "tar -C SRC -cf OUT .",
        [](std::string& t) { t[header_named(t, "fonts/big.fnt") + 148] = '\0'; }, "Resources: header error\n#[9-3]",
        "bad checksum"},
    {"size field passing the end", no_change, "tar --format=ustar -C SRC -cf OUT Manifest icons",
        [](std::string& t) {
            const size_t last = headers_of(t).back();
            memcpy(&t[last + 124], "00000777777", 11);
            fix_checksum(&t, last);
        },
        "Resources: cut short\n#[9-2]", "archive cut short"},
    {"pax record with a bad length", no_change, "tar --format=pax -C SRC -cf OUT .",
        [](std::string& t) {
            const size_t path = t.find(" path=./long/");
            ASSERT_NE(path, std::string::npos);
            t[path - 1] = char(t[path - 1] == '9' ? '8' : t[path - 1] + 1); // the length's last digit
        },
        "Resources: extended header\n#[9-4]", "bad pax record"},
    {"long-name record with no entry after it", no_change, "tar --format=gnu -C SRC -cf OUT .",
        [](std::string& t) {
            size_t longlink = 0;
            for (size_t h : headers_of(t)) {
                if (t[h + 156] == 'L') {
                    longlink = h;
                    break;
                }
            }
            ASSERT_NE(longlink, 0u);
            t.resize(longlink + 512 + (octal_field(t, longlink + 124, 12) + 511) / 512 * 512);
            t.append(1024, '\0');
        },
        "Resources: extended header\n#[9-4]", "extended header without an entry"},
    {"name over 255 characters",
        [](const fs::path& s) {
            tool_test_write(s / ("long/" + std::string(120, 'x') + "/" + std::string(126, 'y') + ".bin"), "z");
        },
        "tar --format=gnu -C SRC -cf OUT .", no_damage, "Resources: name too long\n#[9-5]",
        "name longer than 255 characters"},
    {"a \"..\" component", [](const fs::path& s) { tool_test_write(s / "zz/b.txt", "b"); },
        "tar --format=ustar -C SRC -cf OUT Manifest zz",
        [](std::string& t) {
            const size_t h = header_named(t, "zz/b.txt");
            memcpy(&t[h], "../b.txt", 8);
            fix_checksum(&t, h);
        },
        "Resources: unsafe name\n#[9-6]", "unsafe name \"../b.txt\""},
    {"a name the card cannot store", [](const fs::path& s) { tool_test_write(s / "icons/what?.bin", "?"); },
        "tar -C SRC -cf OUT .", no_damage, "Resources: bad name\n#[9-7]", "name the card cannot store"},
    {"an entry naming the archive itself in other letters",
        [](const fs::path& s) { tool_test_write(s / "PKG/RESOURCES.TAR", "x"); }, "tar -C SRC -cf OUT .", no_damage,
        "Resources: name in use\n#[9-8]", "would replace /ext/pkg/resources.tar"},
    {"an entry naming the DfuSe file", [](const fs::path& s) { tool_test_write(s / "pkg/firmware.dfu", "x"); },
        "tar -C SRC -cf OUT .", no_damage, "Resources: name in use\n#[9-8]", "would replace /ext/pkg/firmware.dfu"},
    {"a file named as the package's folder", [](const fs::path& s) { tool_test_write(s / "Pkg", "x"); },
        "tar -C SRC -cf OUT .", no_damage, "Resources: name in use\n#[9-8]", "entry \"Pkg\" would replace /ext/pkg/"},
    {"a file before its folder", no_change, "tar --no-recursion -C SRC -cf OUT Manifest icons/a.bin icons", no_damage,
        "Resources: folder order\n#[9-9]", "\"icons/a.bin\" comes before its folder"},
    {"a hard link to no earlier file", no_change, "tar --format=ustar -C SRC -cf OUT Manifest icons",
        [](std::string& t) {
            for (size_t h : headers_of(t)) {
                if (t[h + 156] == '1') {
                    memset(&t[h + 157], 0, 100);
                    memcpy(&t[h + 157], "icons/none.bin", 14);
                    fix_checksum(&t, h);
                }
            }
        },
        "Resources: bad hard link\n#[9-10]", "to \"icons/none.bin\", which is not an earlier file"},
    {"more entries than the check holds",
        [](const fs::path& s) {
            for (int i = 0; i < 4100; ++i) tool_test_write(s / "many" / std::to_string(i), "");
        },
        "tar -C SRC -cf OUT .", no_damage, "Resources: too many files\n#[9-11]", "more than 4096 entries"},
    {"a manifest line longer than any entry needs",
        [](const fs::path& s) {
            tool_test_write(s / "Manifest", tool_test_read_text(s / "Manifest") + "F:" + std::string(600, 'f') + "\n");
        },
        "tar -C SRC -cf OUT .", no_damage, "Resources: manifest line\n#[9-12]", "is too long"},
    {"a file of another size than its F line",
        [](const fs::path& s) { tool_test_write(s / "icons/empty.bin", "now with bytes"); }, "tar -C SRC -cf OUT .",
        no_damage, "Resources: size mismatch\n#[9-14]", "\"icons/empty.bin\" has 14 bytes, Manifest says 0"},
    {"a file of the same size with other bytes",
        [](const fs::path& s) { tool_test_write(s / "icons/a.bin", tool_test_pattern(3000, 99)); },
        "tar -C SRC -cf OUT .", no_damage, "Resources: MD5 mismatch\n#[9-15]", "\"icons/a.bin\" differs from its MD5"},
    {"an F line naming no file", [](const fs::path& s) { fs::remove(s / "fonts/big.fnt"); }, "tar -C SRC -cf OUT .",
        no_damage, "Resources: file missing\n#[9-13]", "lists file \"fonts/big.fnt\""},
    {"a D line naming no folder", [](const fs::path& s) { fs::remove_all(s / "apps_assets"); }, "tar -C SRC -cf OUT .",
        no_damage, "Resources: folder missing\n#[9-16]", "lists folder \"apps_assets\""},
    {"a folder of the archive that is a file on the card", no_change, "tar -C SRC -cf OUT .", no_damage,
        "Resources: card conflict\n#[9-17]", "\"fonts\" is a folder in the archive but a file on the card",
        [](const fs::path& ext) { tool_test_write(ext / "fonts", "a user's file"); }},
    {"a file of the archive that is a folder on the card", no_change, "tar -C SRC -cf OUT .", no_damage,
        "Resources: card conflict\n#[9-17]", "\"icons/empty.bin\" is a file in the archive but a folder",
        [](const fs::path& ext) { fs::create_directories(ext / "icons/empty.bin"); }},
};

} // namespace

TEST_F(ResourceArchiveUpdate, EachRefusalShowsItsCodeAndLeavesTheCardAsItWas) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::remove_all(card);
        make_tree(false);
        // The Manifest is written for the tree first; a change after it is
        // what the manifest does not describe.
        c.change_tree(src);
        const fs::path tar = dir / "resources.tar";
        const ToolTestRun made = sh(with_paths(c.command, src, tar));
        ASSERT_EQ(made.status, 0) << made.out;
        std::string bytes = tool_test_read_text(tar);
        c.damage(bytes);
        tool_test_write(tar, bytes);
        make_card(tar);
        if (c.change_card) c.change_card(card / "ext");
        const auto before = card_tree();
        run_device();
        EXPECT_EQ(result("outcome"), "failed") << sim.out;
        EXPECT_EQ(result("status"), c.status) << log();
        const std::string text = log();
        const size_t error = text.find("[E][UpdExecTask] \x1b[0mResource archive /ext/pkg/resources.tar refused: ");
        ASSERT_NE(error, std::string::npos) << text;
        const std::string line = text.substr(error, text.find('\r', error) - error);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(text.find("[E]", error + 1), std::string::npos) << "one Error line:\n" << text;
        EXPECT_TRUE(card_tree() == before) << "the card changed";
    }
}

// The same update on a FAT card image (sfdisk, mkfs.fat) through the FAT
// back end, the SD/MMC driver and the card model: names of up to 255
// characters and a hard link's copy arrive whole as mtools reads them back,
// and fsck.fat finds the volume clean.
TEST_F(ResourceArchiveUpdate, OnAFatCardImageTheTreeArrivesWholeAsMtoolsReadsIt) {
    const std::string sbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
    for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy"}) {
        if (sh(sbin + "command -v " + tool).status != 0) GTEST_SKIP() << tool << " is not installed";
    }
    make_tree(false);
    const fs::path tar = dir / "resources.tar";
    ASSERT_EQ(sh(with_paths("tar -C SRC -cf OUT .", src, tar)).status, 0);
    make_card(tar);
    // An MBR with "/bkp" (16 MiB) and "/ext" (the rest of 64 MiB), both FAT16.
    constexpr uint64_t kBkpStart = 2048, kBkpSectors = 32768, kExtStart = kBkpStart + kBkpSectors;
    constexpr uint64_t kSectors = 131072, kExtSectors = kSectors - kExtStart;
    const fs::path image = dir / "card.img";
    const std::string img = shell_quote(image.string());
    const std::string ext = "-i " + shell_quote(image.string() + "@@" + std::to_string(kExtStart * 512));
    ToolTestRun r =
        sh(sbin + "truncate -s " + std::to_string(kSectors * 512) + " " + img +
            " && printf 'label: dos\\nstart=" + std::to_string(kBkpStart) + ", size=" + std::to_string(kBkpSectors) +
            ", type=6\\nstart=" + std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) +
            ", type=6\\n' | sfdisk -q --no-reread --no-tell-kernel " + img + " && mkfs.fat -F 16 -n BKP --offset " +
            std::to_string(kBkpStart) + " " + img + " " + std::to_string(kBkpSectors / 2) +
            " && mkfs.fat -F 16 -n 'BRAMBLE SD' --offset " + std::to_string(kExtStart) + " " + img + " " +
            std::to_string(kExtSectors / 2));
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cd " + shell_quote((card / "ext").string()) + " && mcopy -s " + ext +
           " .sys_update.txt .update_session.json" + " Manifest old icons long pkg ::");
    ASSERT_EQ(r.status, 0) << r.out;
    sim = sh(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card " + img + " --out " +
             shell_quote((dir / "out").string()));
    EXPECT_EQ(result("outcome"), "reset") << sim.out << log();
    const fs::path back = dir / "read_back";
    fs::create_directories(back);
    r = sh("mcopy -s -n " + ext + " '::/*' " + shell_quote(back.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("diff -r -x pkg -x .sys_update.txt -x apps_data " + shell_quote(src.string()) + " " +
           shell_quote(back.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh(sbin + "dd if=" + img + " of=" + shell_quote((dir / "ext.img").string()) +
           " bs=512 skip=" + std::to_string(kExtStart) + " count=" + std::to_string(kExtSectors) +
           " status=none && fsck.fat -n " + shell_quote((dir / "ext.img").string()));
    EXPECT_EQ(r.status, 0) << r.out;
}
