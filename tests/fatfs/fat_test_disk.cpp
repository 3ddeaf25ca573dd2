// Image-file drives behind the disk calls, and the Debian tools the tests
// check against.
#include "fat_test_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "diskio.h"
#include "fat_test_tools.h"

// Answers FatFs's disk calls from image files, with one file descriptor and one ready flag per
// physical drive. Reads, writes and ioctls first ask disk_status, so a drive without an image, or
// one set not ready, fails with RES_NOTRDY. FatFs looks up a volume's drive and partition in this
// table, where partition 0 means the volume is searched for on the drive. Tests share all of this
// state, so they reset it between runs.
PARTITION VolToPart[FF_VOLUMES] = {{0, 0}, {1, 0}};

namespace {

constexpr int kDrives = 2;
int drive_fd[kDrives] = {-1, -1};
bool drive_ready[kDrives] = {true, true};

// The range test comes first and keeps a bad drive number from indexing the array.
bool drive_ok(BYTE pdrv) { return pdrv < kDrives && drive_fd[pdrv] >= 0; }

} // namespace

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DSTATUS disk_status(BYTE pdrv) { return drive_ok(pdrv) && drive_ready[pdrv] ? 0 : STA_NOINIT; }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    if (disk_status(pdrv)) return RES_NOTRDY;
    const size_t n = size_t(count) * 512;
    // A short read, such as one running past the image's end, counts as an error. Sector 2 with
    // count 3 reads 1536 bytes from byte 1024.
    return pread(drive_fd[pdrv], buff, n, off_t(sector) * 512) == ssize_t(n) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if (disk_status(pdrv)) return RES_NOTRDY;
    struct stat st;
    fstat(drive_fd[pdrv], &st);
    // A write past the image's end is a fault of the file system, not growth.
    if ((off_t(sector) + count) * 512 > st.st_size) {
        ADD_FAILURE() << "write past the disk's end at sector " << sector;
        return RES_PARERR;
    }
    const size_t n = size_t(count) * 512;
    return pwrite(drive_fd[pdrv], buff, n, off_t(sector) * 512) == ssize_t(n) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if (disk_status(pdrv)) return RES_NOTRDY;
    struct stat st;
    fstat(drive_fd[pdrv], &st);
    switch (cmd) {
    // Nothing is buffered here, since disk_write hands its data straight to pwrite.
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = LBA_t(st.st_size / 512); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = 512; return RES_OK;
    // A block of one sector asks f_mkfs for no extra alignment.
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
    }
}

std::string fat_test_disk_create(uint8_t pdrv, const std::string& name, uint64_t sectors) {
    const std::string path = fat_test_image(fat_test_dir() + "/" + name, sectors);
    fat_test_disk_attach(pdrv, path);
    return path;
}

void fat_test_disk_attach(uint8_t pdrv, const std::string& path) {
    if (drive_fd[pdrv] >= 0) close(drive_fd[pdrv]);
    // A failed open leaves -1 here, so the drive then reports STA_NOINIT.
    drive_fd[pdrv] = open(path.c_str(), O_RDWR);
    drive_ready[pdrv] = true;
    if (drive_fd[pdrv] < 0) ADD_FAILURE() << "cannot open " << path;
}

void fat_test_disk_set_ready(uint8_t pdrv, bool ready) { drive_ready[pdrv] = ready; }

void fat_test_disk_reset(void) {
    for (int i = 0; i < kDrives; i++) {
        if (drive_fd[i] >= 0) close(drive_fd[i]);
        drive_fd[i] = -1;
        drive_ready[i] = true;
    }
    VolToPart[0] = {0, 0};
    VolToPart[1] = {1, 0};
}

std::string fat_test_partition_card(uint64_t total) {
    const std::string image = fat_test_disk_create(0, "card.img", total);
    BYTE work[512];
    // Sizes are in sectors: 524288 is 256 MiB, and a 0 ends the list.
    const LBA_t sizes[4] = {524288, LBA_t(total - 524288), 0, 0};
    EXPECT_EQ(f_fdisk(0, sizes, work), FR_OK);
    // Both volumes now live on drive 0. The mapping stays until fat_test_disk_reset puts the
    // default back.
    VolToPart[0] = {0, 1};
    VolToPart[1] = {0, 2};
    return image;
}
