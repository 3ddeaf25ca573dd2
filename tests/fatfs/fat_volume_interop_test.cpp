// The FAT file system against the Debian tools: volumes made by mkfs.fat and
// filled by mtools read back as the tools wrote them; volumes written (and
// made) by our code pass fsck.fat and list and read back through mtools;
// partition tables written by f_fdisk read back through sfdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fat_test_disk.h"
#include "fat_test_files.h"
#include "ff.h"

namespace {

// Lets FatFs and the Debian tools work on the same images and compares what they see, in both
// directions. For each case a volume is made by mkfs.fat or f_mkfs, one side fills it, and the
// other lists and reads it back. The tools write to an image while it is not mounted, because a
// mounted FATFS keeps volume state in memory that would go stale. Two further tests split a disk
// with f_fdisk; one compares the partitions with sfdisk's reading and formats them, the other asks
// for too much.
struct VolumeCase {
    const char* name;
    int fat_bits;     // mkfs.fat -F
    uint64_t sectors; // image size
    BYTE fs_type;     // what our mount must find
};

// One row per FAT width, each just above the smallest size mkfs.fat allows.
const VolumeCase volume_cases[] = {
    {"fat12", 12, 4096, FS_FAT12},   // 2 MiB
    {"fat16", 16, 65536, FS_FAT16},  // 32 MiB
    {"fat32", 32, 139264, FS_FAT32}, // 68 MiB
    // mkfs.fat -F 32 gives a 256 MiB volume fewer clusters than FAT32 should
    // have; its FAT32 boot sector still decides.
    {"fat32_few_clusters", 32, 524288, FS_FAT32},
};

// GoogleTest adds this to the test's name, so names must be unique and free of spaces.
std::string case_name(const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; }

std::string write_local(const std::string& dir, const std::string& name, const std::string& data) {
    const std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // a tool opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The long names mdir lists for a directory (its -b form gives full paths).
std::set<std::string> list_mtools(const std::string& image, const std::string& dir, uint64_t offset = 0) {
    const ToolResult r = fat_test_run("mdir -b " + fat_test_mtools_image(image, offset) + " '::" + dir + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    std::set<std::string> names;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // mdir ends a directory with a slash, which has to go before the last part is taken:
        // "::/dir/sub/" becomes "::/dir/sub" and then "sub".
        if (line.back() == '/') line.pop_back();
        const size_t slash = line.rfind('/');
        names.insert(line.substr(slash + 1));
    }
    return names;
}

std::string mtype(const std::string& image, const std::string& path, uint64_t offset = 0) {
    const ToolResult r = fat_test_run("mtype " + fat_test_mtools_image(image, offset) + " '::" + path + "'");
    EXPECT_EQ(r.status, 0) << path << ": " << r.output;
    // The output includes stderr, so a warning from mtype also makes the comparison with the
    // file's data fail.
    return r.output;
}

void expect_fsck_clean(const std::string& image) {
    const ToolResult r = fat_test_run("fsck.fat -n -V '" + image + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // Looks at the text as well as the exit status, so a report of differences fails the test even
    // when fsck.fat returns 0.
    EXPECT_EQ(r.output.find("differences"), std::string::npos) << r.output;
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class FatVolumeInterop : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override { fat_test_disk_reset(); }
    void TearDown() override {
        // fs belongs to the fixture, so FatFs has to let go of it before the fixture is destroyed.
        f_mount(nullptr, "0:", 0);
        fat_test_disk_reset();
    }

    std::string make_with_mkfs() {
        const VolumeCase& c = GetParam();
        const std::string image = fat_test_dir() + "/volume.img";
        // With -C mkfs.fat creates the file itself and refuses one that exists, hence the rm. It
        // takes the size in 1 KiB blocks, so 4096 sectors are passed as 2048.
        const ToolResult r = fat_test_run("rm -f '" + image + "' && mkfs.fat -C -F " + std::to_string(c.fat_bits) +
                                          " -n TOOLVOL '" + image + "' " + std::to_string(c.sectors / 2));
        EXPECT_EQ(r.status, 0) << r.output;
        return image;
    }

    void mount(const std::string& image) {
        // The image from make_with_mkfs is not attached to a drive until here, which leaves the
        // tools free to fill it first.
        fat_test_disk_attach(0, image);
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        EXPECT_EQ(fs.fs_type, GetParam().fs_type);
    }

    FATFS fs = {};
};

TEST_P(FatVolumeInterop, ReadsWhatMtoolsWrote) {
    const std::string image = make_with_mkfs();
    const std::string local = fat_test_dir();
    std::map<std::string, std::string> contents;
    std::set<std::string> dirs_made;
    for (const FileCase& fc : fat_test_file_cases) {
        const std::string path = fc.path;
        std::string parent = parent_of(path);
        // The set holds paths without the leading slash, so partial loses its first character
        // before it goes in. For "dir/sub" the loop makes "/dir" and then "/dir/sub", leaving out
        // those already made.
        if (!parent.empty() && !dirs_made.count(parent)) {
            std::string partial;
            std::istringstream segs(parent);
            std::string seg;
            while (std::getline(segs, seg, '/')) {
                partial += "/" + seg;
                if (dirs_made.insert(partial.substr(1)).second) {
                    fat_test_run("mmd " + fat_test_mtools_image(image) + " '::" + partial + "'");
                }
            }
        }
        const std::string data = fat_test_random_bytes(fc.size, uint32_t(fc.size));
        // The same local file is rewritten for each row, and mcopy gives it its name on the
        // volume.
        const std::string src = write_local(local, "src.bin", data);
        const ToolResult r = fat_test_run("mcopy " + fat_test_mtools_image(image) + " '" + src + "' '::/" + path + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        contents[path] = data;
    }
    // Mounted after the last mcopy, so FatFs reads the finished volume.
    mount(image);

    for (const auto& [path, data] : contents) {
        EXPECT_EQ(fat_test_read_file("0:/" + path), data) << path;
        FILINFO fi;
        ASSERT_EQ(f_stat(("0:/" + path).c_str(), &fi), FR_OK) << path;
        EXPECT_EQ(fi.fsize, data.size());
        EXPECT_EQ(std::string(fi.fname), name_of(path));
        EXPECT_FALSE(fi.fattrib & AM_DIR);
    }
    // Names are found whatever their case.
    FILINFO fi;
    // The lookup ignores case, but fname returns the name as it was stored.
    EXPECT_EQ(f_stat("0:/DIR/long file name 2.TXT", &fi), FR_OK);
    EXPECT_EQ(std::string(fi.fname), "Long File Name 2.txt");

    for (const std::string& dir : {std::string(""), std::string("dir"), std::string("dir/sub")}) {
        EXPECT_EQ(fat_test_list_dir("0:/" + dir), list_mtools(image, "/" + dir)) << dir;
    }
    char label[12];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "TOOLVOL");

    // Free space as mtools counts it.
    DWORD free_clusters = 0;
    FATFS* pfs = nullptr;
    ASSERT_EQ(f_getfree("0:", &free_clusters, &pfs), FR_OK);
    const ToolResult mdir = fat_test_run("mdir " + fat_test_mtools_image(image) + " '::/'");
    const size_t at = mdir.output.find(" bytes free");
    ASSERT_NE(at, std::string::npos) << mdir.output;
    // Goes back to the start of the line that ends in "bytes free". If there is no newline before
    // it, npos + 1 gives 0.
    size_t start = mdir.output.rfind('\n', at) + 1;
    std::string number;
    for (size_t i = start; i < at; i++) {
        // mdir groups its digits, so the number is collected digit by digit: "2 064 384" becomes
        // 2064384.
        if (isdigit(uint8_t(mdir.output[i]))) number += mdir.output[i];
    }
    // Widened to 64 bits before multiplying, because the product is a byte count.
    EXPECT_EQ(uint64_t(free_clusters) * pfs->csize * 512, std::stoull(number)) << mdir.output;
}

// Compares file contents and the three directories that fat_test_fill_and_change leaves with what
// mtools reads. It mounts volume 0 on a local FATFS, so the caller unmounts its own first and
// keeps the image attached. The local is unregistered again before it goes out of scope. A nonzero
// offset points mtools at a partition, in bytes.
void expect_tools_agree(
    const std::string& image, const std::map<std::string, std::string>& contents, uint64_t offset = 0) {
    FATFS fs = {};
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    for (const auto& [path, data] : contents) {
        EXPECT_EQ(mtype(image, "/" + path, offset), data) << path;
    }
    for (const std::string& dir : {std::string(""), std::string("dir"), std::string("dir/sub")}) {
        EXPECT_EQ(fat_test_list_dir("0:/" + dir), list_mtools(image, "/" + dir, offset)) << dir;
    }
    f_mount(nullptr, "0:", 0);
}

TEST_P(FatVolumeInterop, WritesWhatFsckAndMtoolsAccept) {
    const std::string image = make_with_mkfs();
    mount(image);
    std::map<std::string, std::string> contents;
    fat_test_fill_and_change(contents);
    // Unmounted before the tools look, as expect_tools_agree mounts the volume again on its own
    // FATFS.
    f_mount(nullptr, "0:", 0);
    expect_fsck_clean(image);
    expect_tools_agree(image, contents);
}

TEST_P(FatVolumeInterop, FormatsWhatFsckAndMtoolsAccept) {
    const VolumeCase& c = GetParam();
    const std::string image = fat_test_disk_create(0, "ours.img", c.sectors);
    BYTE work[512];
    // FM_FAT covers both FAT12 and FAT16, and f_mkfs picks between them by size; the fs_type check
    // below confirms the pick. FM_SFD leaves out the partition table, so the tools find the volume
    // at byte 0.
    const BYTE opt = BYTE((c.fs_type == FS_FAT32 ? FM_FAT32 : FM_FAT) | FM_SFD);
    ASSERT_EQ(f_mkfs("0:", opt, 0, work, sizeof(work)), FR_OK);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    EXPECT_EQ(fs.fs_type, c.fs_type);
    ASSERT_EQ(f_setlabel("0:Bramble SD"), FR_OK);
    char label[12];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    // FAT labels are stored in upper case, so the label does not come back as it was written.
    EXPECT_STREQ(label, "BRAMBLE SD");
    std::map<std::string, std::string> contents;
    fat_test_fill_and_change(contents);
    f_mount(nullptr, "0:", 0);
    expect_fsck_clean(image);
    expect_tools_agree(image, contents);
    const ToolResult info = fat_test_run("minfo " + fat_test_mtools_image(image));
    EXPECT_NE(info.output.find(c.fs_type == FS_FAT32   ? "FAT32"
                               : c.fs_type == FS_FAT16 ? "FAT16"
                                                       : "FAT12"),
        std::string::npos)
        << info.output;
    // mtools writes into our volume and we read it back.
    const std::string data = fat_test_random_bytes(9000, 77);
    // The volume is unmounted at this point, so mtools can change the image. The mount after mcopy
    // then reads the new directory entry.
    const std::string src = write_local(fat_test_dir(), "in.bin", data);
    ASSERT_EQ(fat_test_run("mcopy " + fat_test_mtools_image(image) + " '" + src + "' '::/From Tools.bin'").status, 0);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    EXPECT_EQ(fat_test_read_file("0:/from tools.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Widths, FatVolumeInterop, ::testing::ValuesIn(volume_cases), case_name);

TEST(FatPartitionTable, CardOfFourGibibytesSplitsAsSfdiskReadsIt) {
    // These tests have no fixture, so they clear the images and the volume mapping an earlier test
    // may have left.
    fat_test_disk_reset();
    const uint64_t total = 8388608; // 4 GiB
    const std::string image = fat_test_partition_card(total);
    BYTE work[512];
    std::string dump;
    const auto parts = fat_test_sfdisk_partitions(image, &dump);
    ASSERT_EQ(parts.size(), 2u) << dump;
    // Whole cylinders of 255 heads x 63 sectors; the first loses its first track.
    const uint64_t cylinder = 255 * 63;
    EXPECT_EQ(parts[0].start, 63u) << dump;
    EXPECT_EQ((parts[0].size + 63) % cylinder, 0u) << dump;
    EXPECT_LE(parts[0].size + 63, 524288u);
    // One more cylinder would pass the requested size, so the partition is the largest that fits:
    // 514080 + 16065 = 530145.
    EXPECT_GT(parts[0].size + 63 + cylinder, 524288u);
    EXPECT_EQ(parts[1].start, parts[0].start + parts[0].size) << dump;
    EXPECT_EQ(parts[1].size % cylinder, 0u) << dump;
    EXPECT_LE(parts[1].start + parts[1].size, total);
    // The second size is rounded down to whole cylinders too, so the end may fall short of the
    // card's. The right side is 8388608 - 10208 - 16065 = 8362335, so the partition must end past
    // sector 8346270.
    EXPECT_GT(parts[1].start + parts[1].size + cylinder, total - 524288 % cylinder - cylinder);

    // Both partitions format; each volume passes fsck and lists in mtools.
    for (const char* vol : {"0:", "1:"}) ASSERT_EQ(f_mkfs(vol, FM_ANY, 0, work, sizeof(work)), FR_OK) << vol;
    FATFS fs0 = {}, fs1 = {};
    ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
    // FM_ANY left the type to f_mkfs: the small partition becomes FAT16 and the large one FAT32.
    EXPECT_EQ(fs0.fs_type, FS_FAT16);
    EXPECT_EQ(fs1.fs_type, FS_FAT32);
    fat_test_write_file("1:/on the main volume.txt", "main");
    fat_test_write_file("0:/BACKUP.TXT", "backup");
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);

    // The table is read again because f_mkfs sets the partition types to match the formats it
    // chose.
    const auto typed = fat_test_sfdisk_partitions(image, &dump);
    ASSERT_EQ(typed.size(), 2u) << dump;
    EXPECT_EQ(typed[0].type, 0x06u) << dump;
    EXPECT_EQ(typed[1].type, 0x0Cu) << dump;
    for (size_t i = 0; i < 2; i++) {
        // Cuts the partitions by the starts and sizes sfdisk gave, so fsck.fat also checks that
        // FatFs formatted the same places.
        const std::string part = fat_test_extract(image, parts[i].start, parts[i].size, "part" + std::to_string(i));
        expect_fsck_clean(part);
    }
    // mtools reads from the whole card here, at byte 63 * 512 = 32256 for the first partition and
    // 514080 * 512 = 263208960 for the second.
    EXPECT_EQ(mtype(image, "/BACKUP.TXT", parts[0].start * 512), "backup");
    EXPECT_EQ(mtype(image, "/on the main volume.txt", parts[1].start * 512), "main");
}

TEST(FatPartitionTable, RefusesSizesBeyondTheDisk) {
    fat_test_disk_reset();
    fat_test_disk_create(0, "small.img", 65536);
    BYTE work[512];
    // Either size fits the 65536 sectors alone, but together they need 80000, so the refusal has
    // to come from their sum.
    const LBA_t sizes[4] = {40000, 40000, 0, 0};
    EXPECT_EQ(f_fdisk(0, sizes, work), FR_INVALID_PARAMETER);
}

} // namespace
