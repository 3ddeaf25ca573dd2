// What the FAT file system answers at its edges: open modes on existing and
// missing names, directory listings to their end, removal of directories,
// the fixed time stamp, growth by seeking, a full volume, a disk that goes
// away, and objects that were never opened.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fat_test_disk.h"
#include "ff.h"

namespace {

// Each test gets a fresh 8192-sector image, formatted and mounted as volume 0. The FAT library
// keeps the address of fs after f_mount, so TearDown unregisters it while the fixture still
// exists. A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-made
// volume.
class FatVolumeRules : public ::testing::Test {
protected:
    void SetUp() override {
        fat_test_disk_reset();
        image = fat_test_disk_create(0, "rules.img", 8192); // 4 MiB, FAT12
        BYTE work[512];
        // FM_SFD puts the volume at sector 0 with no partition table. That is why the tests below
        // can hand the image to mdir and fsck.fat without a partition offset.
        ASSERT_EQ(f_mkfs("0:", FM_ANY | FM_SFD, 0, work, sizeof(work)), FR_OK);
        // The 1 mounts at once, so an unreadable volume fails here and not at the first file call
        // of a test.
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    }
    void TearDown() override {
        f_mount(nullptr, "0:", 0);
        fat_test_disk_reset();
    }

    // Replaces the file if it exists. A fatal assertion leaves this helper but not the calling
    // test, which goes on with the failure recorded.
    void put(const char* path, const std::string& data) {
        FIL f;
        ASSERT_EQ(f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
        UINT bw;
        ASSERT_EQ(f_write(&f, data.data(), UINT(data.size()), &bw), FR_OK);
        ASSERT_EQ(bw, data.size());
        ASSERT_EQ(f_close(&f), FR_OK);
    }

    // Uses EXPECT because gtest's fatal assertions need a function returning void. The result is
    // cut to the count really read, so a short read shows up as a shorter string in the caller's
    // comparison.
    std::string get(const char* path) {
        FIL f;
        EXPECT_EQ(f_open(&f, path, FA_READ), FR_OK) << path;
        std::string data(f_size(&f), '\0');
        UINT br = 0;
        EXPECT_EQ(f_read(&f, data.data(), UINT(data.size()), &br), FR_OK);
        f_close(&f);
        return data.substr(0, br);
    }

    std::string image;
    FATFS fs = {};
};

// A null path stands for the 256-character name, which the test builds at run time because the
// table holds plain string literals.
struct OpenCase {
    const char* what;
    const char* path;
    BYTE mode;
    FRESULT expected;
};

// "0:/here.txt" and the directory "0:/folder" exist.
const OpenCase open_cases[] = {
    {"create-new on an existing file", "0:/here.txt", FA_WRITE | FA_CREATE_NEW, FR_EXIST},
    {"create-new in the same name's other case", "0:/HERE.TXT", FA_WRITE | FA_CREATE_NEW, FR_EXIST},
    {"open-existing of a missing file", "0:/missing.txt", FA_READ, FR_NO_FILE},
    {"a missing parent directory", "0:/nowhere/a.txt", FA_WRITE | FA_CREATE_ALWAYS, FR_NO_PATH},
    {"a file used as a directory", "0:/here.txt/a.txt", FA_READ, FR_NO_PATH},
    {"a directory opened as a file", "0:/folder", FA_READ, FR_NO_FILE},
    {"a directory opened for creating", "0:/folder", FA_WRITE | FA_OPEN_ALWAYS, FR_DENIED},
    {"the root", "0:/", FA_READ, FR_INVALID_NAME},
    {"a name with a forbidden character", "0:/a?b", FA_WRITE | FA_CREATE_ALWAYS, FR_INVALID_NAME},
    {"a dot segment", "0:/folder/../here.txt", FA_READ, FR_INVALID_NAME},
    {"a name of 256 characters", nullptr, FA_WRITE | FA_CREATE_ALWAYS, FR_INVALID_NAME},
    {"a drive that is not there", "2:/here.txt", FA_READ, FR_INVALID_DRIVE},
    {"a doubled separator", "0://folder//inner.txt", FA_WRITE | FA_CREATE_NEW, FR_OK},
    {"open-always of a missing file", "0:/new.txt", FA_WRITE | FA_OPEN_ALWAYS, FR_OK},
    {"a path without drive prefix (volume 0)", "/here.txt", FA_READ, FR_OK},
};

TEST_F(FatVolumeRules, OpenAnswersEachCaseAsFatDoes) {
    put("0:/here.txt", "x");
    ASSERT_EQ(f_mkdir("0:/folder"), FR_OK);
    // One character over the 255 that a FAT long name can hold. The name of exactly 255 at the end
    // of the test checks the other side of the limit.
    const std::string long_name = "0:/" + std::string(256, 'n');
    for (const OpenCase& c : open_cases) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path ? c.path : long_name.c_str(), c.mode), c.expected) << c.what;
        if (c.expected == FR_OK) {
            EXPECT_EQ(f_close(&f), FR_OK);
        } else {
            // The object of a failed open is not open: closing it says so.
            EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT) << c.what;
        }
    }
    // The row with doubled separators created this file. Finding it under the plain path shows
    // that the extra slashes were skipped and did not become part of a name.
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/folder/inner.txt", &fi), FR_OK);
    const std::string longest = "0:/" + std::string(255, 'n');
    put(longest.c_str(), "long");
    EXPECT_EQ(get(longest.c_str()), "long");
}

TEST_F(FatVolumeRules, ReadingADirectoryGivesEveryEntryThenAnEmptyName) {
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    std::set<std::string> expected;
    // Enough entries (with long names) to spread the directory over clusters.
    for (int i = 0; i < 40; i++) {
        // A name of 31 or 32 characters takes three long-name entries of 13 characters and one
        // short entry. That is 4 * 32 = 128 bytes per file, or 5120 bytes for the 40 files.
        const std::string name = "entry number " + std::to_string(i) + " with a long name";
        put(("0:/d/" + name).c_str(), std::to_string(i));
        expected.insert(name);
    }
    for (int pass = 0; pass < 2; pass++) {
        DIR d;
        ASSERT_EQ(f_opendir(&d, "0:/d"), FR_OK);
        std::set<std::string> seen;
        FILINFO fi;
        for (;;) {
            ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
            // The end of the directory is not an error: f_readdir still answers FR_OK and gives an
            // empty name, so the name has to be tested.
            if (!fi.fname[0]) break;
            // insert() reports false for a name already seen, so an entry listed twice fails here
            // even though the set would hide it.
            EXPECT_TRUE(seen.insert(fi.fname).second) << fi.fname;
        }
        EXPECT_EQ(seen, expected);
        // Past the end it stays at the end; a rewind starts again.
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
        EXPECT_EQ(fi.fname[0], 0);
        // A null info object asks f_readdir to rewind and returns no entry, so the next call must
        // give a name again.
        ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
        EXPECT_NE(fi.fname[0], 0);
        EXPECT_EQ(f_closedir(&d), FR_OK);
    }
    DIR d;
    // f_opendir treats the last segment as a directory too, so a missing one and one that is a
    // file both answer FR_NO_PATH, not FR_NO_FILE.
    EXPECT_EQ(f_opendir(&d, "0:/d/missing"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "0:/d/entry number 1 with a long name"), FR_NO_PATH);
}

TEST_F(FatVolumeRules, RemovesOnlyEmptyDirectories) {
    ASSERT_EQ(f_mkdir("0:/full"), FR_OK);
    put("0:/full/a", "a");
    // The order matters: the directory is refused while it holds "a", and the same call succeeds
    // once that file is gone.
    EXPECT_EQ(f_unlink("0:/full"), FR_DENIED);
    EXPECT_EQ(f_unlink("0:/full/a"), FR_OK);
    EXPECT_EQ(f_unlink("0:/full/a"), FR_NO_FILE);
    EXPECT_EQ(f_unlink("0:/full"), FR_OK);
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/full", &fi), FR_NO_FILE);
    EXPECT_EQ(f_mkdir("0:/again"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/again"), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/no/such"), FR_NO_PATH);
    // The root has no directory entry of its own, so there is nothing to describe or remove.
    EXPECT_EQ(f_stat("0:/", &fi), FR_INVALID_NAME);
    EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
}

TEST_F(FatVolumeRules, StampsEveryChangeWithTheFixedDate) {
    put("0:/stamped.txt", "data");
    ASSERT_EQ(f_mkdir("0:/stamped dir"), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/stamped.txt", &fi), FR_OK);
    // FAT packs a date as years since 1980 from bit 9, the month from bit 5 and the day below: 44
    // * 512 + 2 * 32 + 23 = 22615.
    EXPECT_EQ(fi.fdate, ((2024 - 1980) << 9) | (2 << 5) | 23);
    EXPECT_EQ(fi.ftime, 0);
    f_mount(nullptr, "0:", 0);
    // As the tools read it.
    const ToolResult r = fat_test_run("mdir " + fat_test_mtools_image(image) + " '::/'");
    EXPECT_NE(r.output.find("2024-02-23   0:00"), std::string::npos) << r.output;
    size_t count = 0;
    // Stepping one character on keeps find() from returning the same match for ever. The two hits
    // expected are the file and the directory.
    for (size_t at = 0; (at = r.output.find("2024-02-23", at)) != std::string::npos; at++) count++;
    EXPECT_EQ(count, 2u) << r.output;
}

TEST_F(FatVolumeRules, SeekingPastTheEndGrowsAWritableFileOnly) {
    put("0:/grow.bin", "abc");
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/grow.bin", FA_READ), FR_OK);
    // On a read-only object the seek succeeds but is cut to the file size, so the position is 3
    // and not 10000.
    ASSERT_EQ(f_lseek(&f, 10000), FR_OK);
    EXPECT_EQ(f_tell(&f), 3u);
    UINT bw;
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
    f_close(&f);

    ASSERT_EQ(f_open(&f, "0:/grow.bin", FA_READ | FA_WRITE), FR_OK);
    // With write access the same seek extends the file to 10000 bytes, and the three bytes written
    // there bring it to 10003.
    ASSERT_EQ(f_lseek(&f, 10000), FR_OK);
    EXPECT_EQ(f_size(&f), 10000u);
    ASSERT_EQ(f_write(&f, "end", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    const std::string data = get("0:/grow.bin");
    ASSERT_EQ(data.size(), 10003u);
    // Only the two ends are compared, because FatFs leaves the content of the bytes gained by
    // seeking undefined.
    EXPECT_EQ(data.substr(0, 3), "abc");
    EXPECT_EQ(data.substr(10000), "end");
    f_mount(nullptr, "0:", 0);
    // With -n fsck.fat changes nothing on the image, and status 0 means it found no errors.
    EXPECT_EQ(fat_test_run("fsck.fat -n '" + image + "'").status, 0);
}

TEST_F(FatVolumeRules, AFullVolumeTakesWhatFitsAndStaysConsistent) {
    DWORD free_before;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &free_before, &pfs), FR_OK);
    // Free clusters times sectors per cluster times 512 bytes. The root directory of a FAT12
    // volume lies outside the clusters, so the entry for big.bin takes none of this space.
    const uint64_t capacity = uint64_t(free_before) * pfs->csize * 512;
    const std::string chunk = fat_test_random_bytes(64 * 1024, 3);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    uint64_t written = 0;
    for (;;) {
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
        written += bw;
        // A full volume is reported by a short count with FR_OK, not by an error. If the capacity
        // were an exact multiple of 65536, the last write would give 0 and the loop would still
        // end.
        if (bw < chunk.size()) break;
    }
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(written, capacity);
    DWORD free_after;
    ASSERT_EQ(f_getfree("0:", &free_after, &pfs), FR_OK);
    EXPECT_EQ(free_after, 0u);
    // A new directory cannot get its cluster.
    EXPECT_EQ(f_mkdir("0:/no room"), FR_DENIED);
    ASSERT_EQ(f_unlink("0:/big.bin"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free_after, &pfs), FR_OK);
    EXPECT_EQ(free_after, free_before);
    f_mount(nullptr, "0:", 0);
    EXPECT_EQ(fat_test_run("fsck.fat -n '" + image + "'").status, 0);
}

TEST_F(FatVolumeRules, ADiskThatGoesAwayAnswersNotReady) {
    put("0:/a.txt", "a");
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
    fat_test_disk_set_ready(0, false);
    UINT br;
    char c;
    // An object opened while the disk was present answers FR_NOT_READY, which keeps a missing disk
    // apart from the stale object of the next test.
    EXPECT_EQ(f_read(&f, &c, 1, &br), FR_NOT_READY);
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/a.txt", &fi), FR_NOT_READY);
    FIL g;
    EXPECT_EQ(f_open(&g, "0:/b.txt", FA_WRITE | FA_CREATE_NEW), FR_NOT_READY);
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NOT_READY);
}

TEST_F(FatVolumeRules, ARemountInvalidatesOpenObjects) {
    put("0:/a.txt", "a");
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
    // The same FATFS object is mounted again, so its address alone cannot show that f is stale;
    // the read must still be refused.
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    UINT br;
    char c;
    EXPECT_EQ(f_read(&f, &c, 1, &br), FR_INVALID_OBJECT);
    // Zeroed and never opened, so it belongs to no volume.
    DIR d = {};
    EXPECT_EQ(f_readdir(&d, nullptr), FR_INVALID_OBJECT);
}

// Sizes are in 512-byte sectors, so 131072 is 64 MiB. au is the cluster size in bytes, with 0
// leaving the choice to f_mkfs. fs_type is not looked at in rows that expect an error.
struct MkfsCase {
    const char* what;
    uint64_t sectors;
    BYTE opt;
    DWORD au;
    FRESULT expected;
    BYTE fs_type;
};

const MkfsCase mkfs_cases[] = {
    {"exFAT asked", 65536, FM_EXFAT | FM_SFD, 0, FR_OK, FS_EXFAT},
    {"exFAT clusters beyond FAT's, any type allowed", 131072, FM_ANY | FM_SFD, 128 * 1024, FR_OK, FS_EXFAT},
    {"FAT clusters beyond 64 KiB", 131072, FM_FAT | FM_SFD, 128 * 1024, FR_INVALID_PARAMETER, 0},
    {"no type at all", 65536, FM_SFD, 0, FR_INVALID_PARAMETER, 0},
    {"a cluster size that is no power of two", 65536, FM_ANY | FM_SFD, 1536, FR_INVALID_PARAMETER, 0},
    {"FAT32 on a volume too small for it", 8192, FM_FAT32 | FM_SFD, 0, FR_MKFS_ABORTED, 0},
    {"a 2 MiB volume", 4096, FM_ANY | FM_SFD, 0, FR_OK, FS_FAT12},
    {"a 64 MiB volume", 131072, FM_ANY | FM_SFD, 0, FR_OK, FS_FAT16},
    {"a 64 MiB volume, FAT32 asked", 131072, FM_FAT32 | FM_SFD, 0, FR_OK, FS_FAT32},
    {"a 3 GiB volume", 6291456, FM_ANY | FM_SFD, 0, FR_OK, FS_FAT32},
    {"a 64 MiB volume with 4 KiB clusters", 131072, FM_FAT | FM_SFD, 4096, FR_OK, FS_FAT16},
    {"a whole disk with its own table", 131072, FM_ANY, 0, FR_OK, FS_FAT16},
};

TEST(FatFormat, ChoosesTheTypeBySizeAndOptions) {
    for (const MkfsCase& c : mkfs_cases) {
        fat_test_disk_reset();
        const std::string image = fat_test_disk_create(0, "mkfs.img", c.sectors);
        BYTE work[1024]; // two sectors at a time
        ASSERT_EQ(f_mkfs("0:", c.opt, c.au, work, sizeof(work)), c.expected) << c.what;
        if (c.expected != FR_OK) continue;
        FATFS fs = {};
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK) << c.what;
        EXPECT_EQ(fs.fs_type, c.fs_type) << c.what;
        if (c.au) {
            // csize counts sectors: 4096 bytes must give 8, and 128 KiB must give 256.
            EXPECT_EQ(fs.csize * 512u, c.au) << c.what;
        }
        // fs is local to this round of the loop, so the library has to drop its pointer before the
        // object goes out of scope.
        f_mount(nullptr, "0:", 0);
        std::string volume = image;
        // Without FM_SFD the disk gets a partition table and the volume starts at sector 63. The
        // checker wants a bare volume, so 131072 - 63 = 131009 sectors are copied out first.
        if (!(c.opt & FM_SFD)) {
            volume = fat_test_extract(image, 63, c.sectors - 63, "volume.img");
        }
        const char* fsck = c.fs_type == FS_EXFAT ? "fsck.exfat -n '" : "fsck.fat -n '";
        const ToolResult r = fat_test_run(fsck + volume + "'");
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.output;
    }
    fat_test_disk_reset();
}

} // namespace
