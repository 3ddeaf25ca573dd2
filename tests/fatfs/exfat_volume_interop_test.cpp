// exFAT volumes against exfatprogs: volumes made by mkfs.exfat take our
// files and changes and still pass fsck.exfat; volumes made by our f_mkfs
// pass fsck.exfat and carry the label exfatlabel reads; a directory that
// outgrows its cluster stays consistent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fat_test_disk.h"
#include "fat_test_files.h"
#include "ff.h"

namespace {

void expect_fsck_exfat_clean(const std::string& image) {
    const ToolResult r = fat_test_run("fsck.exfat -n '" + image + "'");
    EXPECT_EQ(r.status, 0) << r.output;
}

class ExfatVolumeInterop : public ::testing::Test {
protected:
    void SetUp() override { fat_test_disk_reset(); }
    void TearDown() override {
        // FatFs holds a pointer to fs, a member of this fixture, so the volume is unregistered
        // before the fixture goes away and its image closes.
        f_mount(nullptr, "0:", 0);
        fat_test_disk_reset();
    }

    void mount() {
        // Option 1 mounts at once. With 0 the volume would be read on first access, too late for
        // the fs_type check.
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        ASSERT_EQ(fs.fs_type, FS_EXFAT);
    }

    // Writes, changes and re-reads the file table, then lets fsck judge.
    void fill_check_and_reread(const std::string& image) {
        std::map<std::string, std::string> contents;
        fat_test_fill_and_change(contents);
        f_mount(nullptr, "0:", 0);
        expect_fsck_exfat_clean(image);
        mount();
        for (const auto& [path, data] : contents) EXPECT_EQ(fat_test_read_file("0:/" + path), data) << path;
        std::set<std::string> root;
        // "dir/sub/x" is cut to "dir", while a name without a slash stays whole because find
        // returns npos. The set folds repeats of "dir" into one.
        for (const auto& [path, data] : contents) root.insert(path.substr(0, path.find('/')));
        EXPECT_EQ(fat_test_list_dir("0:/"), root);
        FILINFO fi;
        ASSERT_EQ(f_stat("0:/DIR/SUB/DEEP FILE", &fi), FR_OK);
        EXPECT_EQ(std::string(fi.fname), "deep file");
        // The date packs the years since 1980 from bit 9, the month from bit 5 and the day below:
        // 22528 + 64 + 23 = 22615.
        EXPECT_EQ(fi.fdate, ((2024 - 1980) << 9) | (2 << 5) | 23);
        EXPECT_EQ(fi.altname[0], 0);
    }

    FATFS fs = {};
};

TEST_F(ExfatVolumeInterop, TakesFilesOnAVolumeMadeByMkfsExfat) {
    const std::string image = fat_test_disk_create(0, "tool.img", 131072); // 64 MiB
    const ToolResult r = fat_test_run("mkfs.exfat -L ToolLabel '" + image + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    mount();
    char label[12];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "ToolLabel");
    fill_check_and_reread(image);
}

struct ExfatMkfsCase {
    const char* name;
    uint64_t sectors;
    BYTE opt;
    DWORD au;
};

// FM_SFD puts the volume at sector 0 without a partition table, so the tools can take the image as
// it is. The last row passes FM_ANY and expects f_mkfs to pick exFAT by itself; 67108864 sectors
// are exactly 32 GiB. Images are sparse, so this costs little disk space.
const ExfatMkfsCase exfat_mkfs_cases[] = {
    {"small_default_cluster", 131072, FM_EXFAT | FM_SFD, 0},  // 64 MiB, 4 KiB clusters
    {"large_default_cluster", 1048576, FM_EXFAT | FM_SFD, 0}, // 512 MiB, 32 KiB clusters
    {"one_sector_clusters", 65536, FM_EXFAT | FM_SFD, 512},   // 32 MiB
    {"chosen_by_size", 67108864 + 2048, FM_ANY | FM_SFD, 0},  // just over 32 GiB
};

class ExfatFormat : public ::testing::TestWithParam<ExfatMkfsCase> {};

TEST_P(ExfatFormat, MakesVolumesFsckExfatAccepts) {
    const ExfatMkfsCase& c = GetParam();
    fat_test_disk_reset();
    const std::string image = fat_test_disk_create(0, "ours.img", c.sectors);
    BYTE work[512];
    ASSERT_EQ(f_mkfs("0:", c.opt, c.au, work, sizeof(work)), FR_OK);
    // Checked before the first mount, so a failure here comes from f_mkfs and not from the file
    // calls below.
    expect_fsck_exfat_clean(image);
    FATFS fs = {};
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    ASSERT_EQ(fs.fs_type, FS_EXFAT);
    if (c.au) {
        EXPECT_EQ(fs.csize * 512u, c.au);
    }
    ASSERT_EQ(f_setlabel("0:Bramble SD"), FR_OK);
    std::map<std::string, std::string> contents;
    fat_test_fill_and_change(contents);
    f_mount(nullptr, "0:", 0);
    expect_fsck_exfat_clean(image);
    const ToolResult label = fat_test_run("exfatlabel '" + image + "'");
    EXPECT_NE(label.output.find("Bramble SD"), std::string::npos) << label.output;
    fat_test_disk_reset();
}

// The name ends up in the test's name, and so in the folder fat_test_dir makes. GoogleTest wants
// it unique and made of letters, digits and underscores.
std::string mkfs_case_name(const ::testing::TestParamInfo<ExfatMkfsCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Sizes, ExfatFormat, ::testing::ValuesIn(exfat_mkfs_cases), mkfs_case_name);

TEST_F(ExfatVolumeInterop, DirectoryThatOutgrowsItsClusterStaysConsistent) {
    const std::string image = fat_test_disk_create(0, "grow.img", 65536);
    BYTE work[512];
    ASSERT_EQ(f_mkfs("0:", FM_EXFAT | FM_SFD, 512, work, sizeof(work)), FR_OK); // 16 entries a cluster
    mount();
    ASSERT_EQ(f_mkdir("0:/many"), FR_OK);
    std::set<std::string> names;
    for (int i = 0; i < 30; i++) {
        // These 38 or 39 characters need three name entries of 15, which makes five entries with
        // the file and stream entries. Thirty files take 150 entries, so the directory needs ten
        // clusters of 16.
        const std::string name = "file number " + std::to_string(i) + " of the growing directory";
        fat_test_write_file("0:/many/" + name, name);
        names.insert(name);
        // The root grows as well.
        ASSERT_EQ(f_mkdir(("0:/dir " + std::to_string(i)).c_str()), FR_OK);
    }
    EXPECT_EQ(fat_test_list_dir("0:/many"), names);
    ASSERT_EQ(f_unlink("0:/many/file number 3 of the growing directory"), FR_OK);
    EXPECT_EQ(f_unlink("0:/many"), FR_DENIED);
    f_mount(nullptr, "0:", 0);
    expect_fsck_exfat_clean(image);
    mount();
    // File 29 was added last, at entries 145 to 149, so finding it means following the directory
    // into its tenth cluster.
    EXPECT_EQ(fat_test_read_file("0:/many/file number 29 of the growing directory"),
        "file number 29 of the growing directory");
    DWORD free_clusters;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &free_clusters, &pfs), FR_OK);
    EXPECT_LT(free_clusters, pfs->n_fatent - 2);
}

TEST(ExfatPartitions, CardOfFourGibibytesTakesTwoExfatVolumes) {
    fat_test_disk_reset();
    const uint64_t total = 8388608;
    const std::string image = fat_test_partition_card(total);
    BYTE work[512];
    for (const char* vol : {"0:/", "1:/"}) ASSERT_EQ(f_mkfs(vol, FM_EXFAT, 0, work, sizeof(work)), FR_OK) << vol;
    FATFS fs0 = {}, fs1 = {};
    ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
    EXPECT_EQ(fs0.fs_type, FS_EXFAT);
    EXPECT_EQ(fs1.fs_type, FS_EXFAT);
    // Data area of the backup volume: within the start-up limit.
    EXPECT_LE(uint64_t(fs0.n_fatent - 2) * fs0.csize * 512, 537919487u);
    fat_test_write_file("1:/main.txt", "main");
    fat_test_write_file("0:/backup.txt", "backup");
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    std::string dump;
    const auto parts = fat_test_sfdisk_partitions(image, &dump);
    ASSERT_EQ(parts.size(), 2u) << dump;
    for (const SfdiskPartition& p : parts) EXPECT_EQ(p.type, 0x07u) << dump;
    // Each partition on its own passes fsck.exfat.
    ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
    const uint64_t p1_start = fs0.volbase;
    ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
    const uint64_t p2_start = fs1.volbase;
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    // fsck.exfat gets a volume that starts at byte 0, so the partitions are copied out. This
    // length relies on partition 2 starting where partition 1 ends.
    expect_fsck_exfat_clean(fat_test_extract(image, p1_start, p2_start - p1_start, "p1.img"));
    // 8388608 / 16065 gives 522 whole cylinders, so the copy stops at sector 8385930 of the card.
    expect_fsck_exfat_clean(fat_test_extract(image, p2_start, (total / 16065) * 16065 - p2_start, "p2.img"));
    fat_test_disk_reset();
}

} // namespace

namespace {

// ---- A file stored as PCs store them: contiguous, without FAT chain ----

uint32_t le32(const std::string& b, size_t at) {
    // Plain char may be signed, and 0x80 would then widen to 0xFFFFFF80 and spoil the upper bytes;
    // uint8_t prevents that.
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// Marks the first file set of the root "contiguous, no FAT chain" and clears
// its clusters' FAT entries, as exFAT allows; the set checksum is redone.
void make_first_root_file_contiguous(const std::string& image) {
    // Needs an unmounted image with the volume at sector 0 and 512-byte sectors. No data moves, so
    // the file's clusters must already be consecutive.
    std::string img;
    {
        std::ifstream in(image, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        img = ss.str();
    }
    // The FAT and cluster heap offsets count sectors, while the root is a cluster number. Clusters
    // are numbered from 2, hence the root - 2 below.
    const uint32_t fat_ofs = le32(img, 80), heap_ofs = le32(img, 88), root = le32(img, 96);
    // Byte 109 holds a shift: 3 gives 512 << 3 = 4096 bytes.
    const uint32_t cluster_bytes = 512u << uint8_t(img[109]);
    size_t set = 0;
    const size_t root_at = size_t(heap_ofs) * 512 + size_t(root - 2) * cluster_bytes;
    // Looks through the 32-byte entries of the root's first cluster for 0x85, a file entry in use.
    // A set of 0 means none was found, as the boot sector lies there.
    for (size_t at = root_at; at < root_at + cluster_bytes; at += 32) {
        if (uint8_t(img[at]) == 0x85) {
            set = at;
            break;
        }
    }
    ASSERT_NE(set, 0u);
    const unsigned entries = uint8_t(img[set + 1]) + 1u;
    // The stream entry follows the file entry, and bit 1 of its flags means no FAT chain. It has
    // to be set before the checksum is taken.
    img[set + 32 + 1] = char(uint8_t(img[set + 32 + 1]) | 0x02);
    uint16_t sum = 0;
    for (size_t i = 0; i < entries * 32; i++) {
        // Bytes 2 and 3 hold the checksum itself and stay out of the sum.
        if (i == 2 || i == 3) continue;
        // Rotates right by one bit, then adds the byte: 0x85 gives 0x0085, and a 0x02 after it
        // gives 0x8042 + 2 = 0x8044.
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + uint8_t(img[set + i]));
    }
    img[set + 2] = char(sum);
    img[set + 3] = char(sum >> 8);
    const uint32_t first = le32(img, set + 32 + 20);
    const uint32_t size = le32(img, set + 32 + 24);
    // Rounds up to whole clusters: 100000 bytes in clusters of 4096 clear 25 FAT entries.
    for (uint32_t c = first; c < first + (size + cluster_bytes - 1) / cluster_bytes; c++) {
        for (int k = 0; k < 4; k++) img[size_t(fat_ofs) * 512 + c * 4 + k] = 0;
    }
    std::ofstream(image, std::ios::binary) << img;
}

TEST_F(ExfatVolumeInterop, ContiguousFilesReadAndGrowLikeChainedOnes) {
    const std::string image = fat_test_disk_create(0, "contig.img", 131072);
    BYTE work[512];
    ASSERT_EQ(f_mkfs("0:", FM_EXFAT | FM_SFD, 0, work, sizeof(work)), FR_OK);
    mount();
    const std::string data = fat_test_random_bytes(100000, 11);
    fat_test_write_file("0:/contiguous.bin", data);
    f_mount(nullptr, "0:", 0);
    make_first_root_file_contiguous(image);
    expect_fsck_exfat_clean(image);

    fat_test_disk_attach(0, image);
    mount();
    EXPECT_EQ(fat_test_read_file("0:/contiguous.bin"), data);
    // Growing it gives it a chain first.
    FIL f;
    // The old end lies 1696 bytes into the 25th cluster, so the append fills that cluster before
    // it needs new ones.
    ASSERT_EQ(f_open(&f, "0:/contiguous.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    const std::string more = fat_test_random_bytes(50000, 12);
    UINT bw;
    ASSERT_EQ(f_write(&f, more.data(), UINT(more.size()), &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    f_mount(nullptr, "0:", 0);
    expect_fsck_exfat_clean(image);
    mount();
    EXPECT_EQ(fat_test_read_file("0:/contiguous.bin"), data + more);
    // And removing it frees every cluster it had.
    DWORD free_before, free_after;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &free_before, &pfs), FR_OK);
    ASSERT_EQ(f_unlink("0:/contiguous.bin"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free_after, &pfs), FR_OK);
    // 150000 bytes round up to 37 clusters. The 4096 is this volume's default cluster size and
    // depends on the image size above.
    EXPECT_EQ(free_after - free_before, (data.size() + more.size() + 4095) / 4096);
    f_mount(nullptr, "0:", 0);
    expect_fsck_exfat_clean(image);
}

} // namespace
