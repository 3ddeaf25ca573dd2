// The file table and the calls that write, change, read and list it
// through the FAT file system.
#include "fat_test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fat_test_disk.h"

namespace {

// Fills volume 0 from a fixed table of files, changes some of them, and reads files and
// directories back. While FatFs writes, a map from path to expected bytes follows each change, and
// the tests later compare that map with what FatFs or the tools read. The contents come from
// seeded random bytes, so they repeat from run to run. The volume must already be mounted and must
// not hold the table's files yet.
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

} // namespace

// The row count is repeated in the header. fat_test_fill_and_change names some rows directly: the
// deep file must hold at least 4000 bytes and the long-named .dat file at least 600.
const FileCase fat_test_file_cases[] = {
    {"EMPTY.TXT", 0},
    {"one.bin", 1},
    {"Sector Exact.bin", 512},
    {"sector.plus.one.bin", 513},
    {"A long file name that goes past thirteen characters.dat", 5000},
    {"dir/Long File Name 1.txt", 700},
    {"dir/Long File Name 2.txt", 701},
    {"dir/sub/deep file", 70000},
    {"dir/sub/x", 3},
};

std::string fat_test_read_file(const std::string& path) {
    FIL f;
    EXPECT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK) << path;
    std::string data(f_size(&f), '\0');
    UINT br = 0;
    // Odd chunk sizes cross sectors and clusters in both directions.
    size_t done = 0;
    // The chunks run 1, 10, 37, 118, 361 and so on, with the last one cut to what is left. An
    // empty file skips the loop.
    size_t chunk = 1;
    while (done < data.size()) {
        const UINT want = UINT(std::min(chunk, data.size() - done));
        EXPECT_EQ(f_read(&f, &data[done], want, &br), FR_OK);
        EXPECT_EQ(br, want);
        // EXPECT does not stop the function, so without this a failing read would loop forever.
        if (br == 0) break;
        done += br;
        chunk = chunk * 3 + 7;
    }
    EXPECT_EQ(f_close(&f), FR_OK);
    return data;
}

void fat_test_write_file(const std::string& path, const std::string& data) {
    FIL f;
    ASSERT_EQ(f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK) << path;
    size_t done = 0;
    // The chunks run 100, 612, 1636, 3684, so writes start and end inside sectors.
    size_t chunk = 100;
    while (done < data.size()) {
        const UINT n = UINT(std::min(chunk, data.size() - done));
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, data.data() + done, n, &bw), FR_OK);
        // On a full volume f_write returns FR_OK with fewer bytes written, so the count is checked
        // too.
        ASSERT_EQ(bw, n);
        done += n;
        chunk = chunk * 2 + 412;
    }
    // Closing writes the file's size and directory entry, so a failure here loses data.
    ASSERT_EQ(f_close(&f), FR_OK);
}

std::set<std::string> fat_test_list_dir(const std::string& dir) {
    // A set, because f_readdir gives names in directory order and the tools may list them in
    // another.
    std::set<std::string> names;
    DIR d;
    EXPECT_EQ(f_opendir(&d, dir.c_str()), FR_OK) << dir;
    FILINFO fi;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.insert(fi.fname);
    f_closedir(&d);
    return names;
}

// Writes the file table (and a few changes after it) with our code, then
// lets the tools judge the volume.
void fat_test_fill_and_change(std::map<std::string, std::string>& contents) {
    std::set<std::string> dirs;
    for (const FileCase& fc : fat_test_file_cases) {
        const std::string path = fc.path;
        std::string partial;
        std::istringstream segs(parent_of(path));
        std::string seg;
        while (std::getline(segs, seg, '/')) {
            partial += "/" + seg;
            // "dir/sub" makes "/dir" and then "/dir/sub". A directory seen before is skipped,
            // since f_mkdir would return FR_EXIST.
            if (dirs.insert(partial).second) {
                ASSERT_EQ(f_mkdir(("0:" + partial).c_str()), FR_OK) << partial;
            }
        }
        const std::string data = fat_test_random_bytes(fc.size, uint32_t(fc.size + 99));
        fat_test_write_file("0:/" + path, data);
        contents[path] = data;
    }
    // Rewrite the middle of a file, grow one by appending, cut one short,
    // delete one, and remove an emptied directory.
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/dir/sub/deep file", FA_READ | FA_WRITE), FR_OK);
    // The patch covers bytes 1000 to 3999, starting and ending inside a sector, and leaves the
    // file's size as it was.
    ASSERT_EQ(f_lseek(&f, 1000), FR_OK);
    UINT bw;
    const std::string patch = fat_test_random_bytes(3000, 5);
    ASSERT_EQ(f_write(&f, patch.data(), UINT(patch.size()), &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    contents["dir/sub/deep file"].replace(1000, patch.size(), patch);

    ASSERT_EQ(f_open(&f, "0:/one.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(f_write(&f, "appended", 8, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    contents["one.bin"] += "appended";

    ASSERT_EQ(f_open(&f, "0:/A long file name that goes past thirteen characters.dat", FA_WRITE), FR_OK);
    // f_truncate cuts at the current position, so the seek decides the new size: 5000 bytes become
    // 600.
    ASSERT_EQ(f_lseek(&f, 600), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    contents["A long file name that goes past thirteen characters.dat"].resize(600);

    ASSERT_EQ(f_unlink("0:/dir/Long File Name 1.txt"), FR_OK);
    contents.erase("dir/Long File Name 1.txt");
    ASSERT_EQ(f_mkdir("0:/gone"), FR_OK);
    ASSERT_EQ(f_unlink("0:/gone"), FR_OK);
}
