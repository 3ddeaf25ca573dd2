// The storage service over a card image in the SD card model, through the
// FAT back end as on the device. Cards are prepared and judged by the
// Debian tools (sfdisk, mkfs.fat, fsck.fat, fsck.exfat, mtype, mdir).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storages/storage_ext.h"
#include "lib/opal/core/api_lock.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal.h"
#include "sim/storage_host/storage_host.h"
#include "tests/core/device_fixture.h"
#include "tests/fatfs/fat_test_tools.h"

namespace {

constexpr uint64_t CARD_SECTORS = 8388608; // 4 GiB
// 16065 sectors, the partition rounding unit of a layout with 255 heads and 63 sectors per track.
constexpr uint64_t CYLINDER = 255 * 63;

// Boots with the image's hardware start-up, starts the storage service as
// the service table does and runs body with it, over the card as set up.
DeviceRun with_storage_service(const std::function<void(Storage*)>& body) {
    DeviceRunOptions options;
    // The early hardware start-up goes in as a hook of its own, while the full opal_hal_init() is
    // the first step of the firmware body below.
    options.before_runtime = [] { opal_hal_init_early(); };
    return run_firmware(
        [&body] {
            opal_hal_init();
            // The service thread is set up and started before the record is opened, since body
            // needs the service to answer its requests.
            OpalThread* service = opal_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            opal_thread_set_appid(service, "storage");
            opal_thread_set_priority(service, OpalThreadPriorityNormal);
            opal_thread_start(service);
            Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
            body(storage);
            opal_record_close(RECORD_STORAGE);
        },
        options);
}

// The same over a card image.
DeviceRun with_card(const std::string& image, const std::function<void(Storage*)>& body) {
    storage_host_reset();
    std::string error;
    // This function returns a value, so gtest's fatal assertions cannot be used. A refused image
    // is recorded as a failure and the service is still started.
    EXPECT_TRUE(storage_host_set_card_image(image, &error)) << error;
    return with_storage_service(body);
}

// One request as the client sends it, answered at once.
SAReturn send_request(Storage* storage, StorageCommand command, SAData* data) {
    // The result, the message and the caller's data are reached through pointers from the service
    // thread. They live on this stack, so the function must not return before the service has
    // answered.
    SAReturn result = {};
    StorageMessage message = {};
    // The lock starts out locked and the service releases it when it has answered. The wait below
    // also frees it, so it must not be used afterwards.
    message.lock = opal_api_lock_alloc_locked();
    message.command = command;
    message.data = data;
    message.return_data = &result;
    opal_message_queue_put(storage->message_queue, &message, OpalWaitForever);
    opal_api_lock_wait_unlock_and_free(message.lock);
    return result;
}

// A card command the client library has no call for, sent as the client
// sends every request.
FS_Error card_command(Storage* storage, StorageCommand command, const char* path, SDInfo* info = nullptr) {
    SAData data = {};
    // The presence of info picks the request layout: the card information request carries the
    // buffer to fill as well, the other commands just a path and the calling thread.
    if (info) {
        data.sdinfo.path = path;
        data.sdinfo.info = info;
        data.sdinfo.thread_id = opal_thread_get_current_id();
    } else {
        data.path.path = path;
        data.path.thread_id = opal_thread_get_current_id();
    }
    return send_request(storage, command, &data).error_value;
}

// Returns true only if the open, the full write and the close all succeed; a short write counts as
// a failure.
bool write_file(Storage* storage, const char* path, const std::string& data) {
    File* f = storage_file_alloc(storage);
    bool ok = storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(f, data.data(), data.size()) == data.size();
    // The close stands before ok so that it runs even when the open or the write failed. The other
    // order would skip it.
    ok = storage_file_close(f) && ok;
    storage_file_free(f);
    return ok;
}

// Gives an empty string when the open fails, so a caller cannot tell a missing file from an empty
// one and should compare with known content.
std::string read_file(Storage* storage, const char* path) {
    File* f = storage_file_alloc(storage);
    std::string data;
    if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        data.resize(storage_file_size(f));
        // The arguments are evaluated before the resize, so the read fills the whole buffer and
        // the string is then cut to the count returned.
        data.resize(storage_file_read(f, data.data(), data.size()));
    }
    storage_file_close(f);
    storage_file_free(f);
    return data;
}

// A 4 GiB card partitioned by sfdisk (backup partition of `bkp_sectors`
// from sector 63, the main one after it to the last whole cylinder), its
// volumes made by mkfs.fat (FAT32) or mkfs.exfat.
std::string tool_made_card(uint64_t bkp_sectors, uint64_t* ext_start, bool exfat = false) {
    const std::string image = fat_test_image(fat_test_dir() + "/card.img", CARD_SECTORS);
    *ext_start = 63 + bkp_sectors;
    // 8388608 / 16065 gives 522 whole cylinders, ending at sector 8385930. With a backup partition
    // of 524288 sectors the main one starts at 524351 and has 7861579.
    const uint64_t ext_sectors = CARD_SECTORS / CYLINDER * CYLINDER - *ext_start;
    // Partition type 7 is the one used for exFAT and type c is FAT32 with LBA addressing.
    const char* type = exfat ? "7" : "c";
    const std::string table = "label: dos\nstart=63, size=" + std::to_string(bkp_sectors) + ", type=" + type +
                              "\nstart=" + std::to_string(*ext_start) + ", size=" + std::to_string(ext_sectors) +
                              ", type=" + type + "\n";
    // The target is an ordinary file, so sfdisk is told not to reread the table or inform the
    // kernel about it.
    ToolResult r = fat_test_run("printf '" + table + "' | sfdisk --no-reread --no-tell-kernel '" + image + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& [start, sectors] : {std::pair{uint64_t(63), bkp_sectors}, std::pair{*ext_start, ext_sectors}}) {
        if (exfat) {
            // The exFAT volume is made in an image of its own and then copied into place.
            // seek_bytes makes the offset count in bytes (63 * 512 = 32256) instead of 1 MiB
            // blocks, notrunc keeps the rest of the card, and sparse skips blocks of zeroes, which
            // relies on the card still being blank there.
            const std::string part = fat_test_image(fat_test_dir() + "/part.img", sectors);
            r = fat_test_run("mkfs.exfat -L ToolCard '" + part + "' && dd if='" + part + "' of='" + image +
                             "' bs=1M oflag=seek_bytes seek=" + std::to_string(start * 512) +
                             " conv=notrunc,sparse status=none");
        } else {
            // mkfs.fat takes the offset in sectors but the size in blocks of 1 KiB, hence the
            // halving. 524288 sectors become 262144 blocks; an odd count such as 7861579 leaves
            // its last sector unused.
            r = fat_test_run("mkfs.fat -F 32 -n TOOLCARD --offset " + std::to_string(start) + " '" + image + "' " +
                             std::to_string(sectors / 2));
        }
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return image;
}

// The main partition of a tool-made card, from ext_start to the last whole
// cylinder, judged by `fsck` ("fsck.fat" or "fsck.exfat").
void expect_main_volume_clean(const std::string& image, uint64_t ext_start, const char* fsck) {
    // The end of the partition is worked out with the same rounding as in tool_made_card(), so
    // this fits cards made there. A card partitioned by the device can end at another cylinder.
    const std::string part = fat_test_extract(image, ext_start, CARD_SECTORS / CYLINDER * CYLINDER - ext_start, "ext");
    const ToolResult r = fat_test_run(std::string(fsck) + " -n '" + part + "'");
    EXPECT_EQ(r.status, 0) << r.output;
}

// The device layout gives 32 * 16065 - 63 = 514017 sectors, about 263 million bytes. 524288
// sectors are 268435456 bytes, also under the limit, while 1228800 are 629145600 and go over it.
struct BackupSizeCase {
    const char* name;
    uint64_t bkp_sectors;
    bool mounted;
};

// The start-up limit is a data area of 537919487 bytes.
const BackupSizeCase backup_size_cases[] = {
    {"made_by_the_device_layout", 524288 / CYLINDER* CYLINDER - 63, true},
    {"exactly_256_mib", 524288, true},
    {"old_600_mib_table", 1228800, false},
};

class CardImageBackupSize : public ::testing::TestWithParam<BackupSizeCase> {};

TEST_P(CardImageBackupSize, DecidesWhetherTheCardIsMounted) {
    const BackupSizeCase& c = GetParam();
    uint64_t ext_start = 0;
    const std::string image = tool_made_card(c.bkp_sectors, &ext_start);
    // Both results start as an error that no row expects, so a body that did not run cannot pass
    // for a success.
    FS_Error ext_status = FSE_INTERNAL;
    FS_Error write_result = FSE_INTERNAL;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        ext_status = storage_sd_status(s, "/ext");
        write_result =
            write_file(s, "/ext/from the device.txt", "written by the storage service") ? FSE_OK : FSE_INTERNAL;
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    // A backup partition that is too big keeps the main volume from being mounted as well, though
    // nothing is wrong with the main one.
    EXPECT_EQ(ext_status, c.mounted ? FSE_OK : FSE_NOT_READY) << run.log;
    // Compares two truth values, so the message must be in the log when the card is refused and
    // must be absent when it is mounted.
    EXPECT_EQ(run.log.find("Backup partition is too big") != std::string::npos, !c.mounted) << run.log;
    // The write was tried in both situations, but its result and the files on the card matter only
    // for a mounted one.
    if (!c.mounted) return;
    ASSERT_EQ(write_result, FSE_OK) << run.log;
    // The tools read what the service wrote, with the fixed date.
    const std::string mtools = fat_test_mtools_image(image, ext_start * 512);
    const ToolResult typed = fat_test_run("mtype " + mtools + " '::/from the device.txt'");
    EXPECT_EQ(typed.output, "written by the storage service");
    const ToolResult listed = fat_test_run("mdir " + mtools + " '::/'");
    EXPECT_NE(listed.output.find("2024-02-23"), std::string::npos) << listed.output;
    expect_main_volume_clean(image, ext_start, "fsck.fat");
}

// gtest accepts just letters, digits and underscores in the name of a parameterised test, so the
// names in the table have to keep to them.
std::string backup_case_name(const ::testing::TestParamInfo<BackupSizeCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cards, CardImageBackupSize, ::testing::ValuesIn(backup_size_cases), backup_case_name);

TEST(CardImage, ABlankCardIsPartitionedIntoTwoExfatVolumes) {
    const std::string image = fat_test_image(fat_test_dir() + "/blank.img", CARD_SECTORS);
    FS_Error partitioned = FSE_INTERNAL;
    FS_Error mount_before = FSE_INTERNAL;
    // Starts as success because a refusal is expected, the reverse of the two results above.
    FS_Error from_a_path = FSE_OK;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        mount_before = storage_sd_status(s, "/ext");
        // The partition command is accepted for the root path and not for a single volume. The
        // refused request goes first, so it meets the card while it is still blank.
        from_a_path = card_command(s, StorageCommandSDMakePartitions, "/ext");
        partitioned = card_command(s, StorageCommandSDMakePartitions, "/");
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(mount_before, FSE_NOT_READY);
    EXPECT_EQ(from_a_path, FSE_INVALID_NAME);
    EXPECT_EQ(partitioned, FSE_OK) << run.log;
    // Nothing is remounted: the storages stay as they were.
    EXPECT_EQ(run.log.find("f_fdisk failed"), std::string::npos) << run.log;

    // 255 heads of 63 sectors: the backup partition is the whole cylinders
    // of 256 MiB less the first track, the main one the cylinders after it.
    std::string dump;
    const auto parts = fat_test_sfdisk_partitions(image, &dump);
    ASSERT_EQ(parts.size(), 2u) << dump;
    // 524288 / 16065 gives 32 cylinders, so the backup partition covers sectors 63 to 514079.
    const uint64_t bkp_cylinders = 524288 / CYLINDER;
    // The rest is rounded down by itself: 7864320 / 16065 gives 489 cylinders, or 7855785 sectors
    // from 514080. Together that is 521 cylinders, one fewer than on a card from tool_made_card().
    const uint64_t ext_cylinders = (CARD_SECTORS - 524288) / CYLINDER;
    EXPECT_EQ(parts[0].start, 63u);
    EXPECT_EQ(parts[0].size, bkp_cylinders * CYLINDER - 63);
    EXPECT_EQ(parts[1].start, bkp_cylinders * CYLINDER);
    EXPECT_EQ(parts[1].size, ext_cylinders * CYLINDER);
    for (const SfdiskPartition& p : parts) {
        EXPECT_EQ(p.type, 0x07u) << dump;
        // The start sector is part of the file name, so the second volume does not overwrite the
        // first.
        const std::string part = fat_test_extract(image, p.start, p.size, "part" + std::to_string(p.start));
        const ToolResult fsck = fat_test_run("fsck.exfat -n '" + part + "'");
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
}

TEST(CardImage, ExfatVolumesMountAtStartAndServeFiles) {
    uint64_t ext_start = 0;
    // 514017 sectors is the size that the device's own layout gives the backup partition.
    const std::string image = tool_made_card(514017, &ext_start, true);
    SDInfo info = {};
    FS_Error info_result = FSE_INTERNAL;
    std::string read_back;
    FS_Error bkp = FSE_INTERNAL, ext = FSE_INTERNAL, made = FSE_INTERNAL;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        bkp = storage_sd_status(s, "/bkp");
        ext = storage_sd_status(s, "/ext");
        made = storage_common_mkdir(s, "/ext/update");
        EXPECT_TRUE(write_file(s, "/ext/update/A long name.bin", "exfat data"));
        // Read back in another letter case, since exFAT finds names without regard to case while
        // keeping them as written.
        read_back = read_file(s, "/ext/update/a LONG name.bin");
        info_result = card_command(s, StorageCommandSDInfo, "/ext", &info);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(bkp, FSE_OK) << run.log;
    EXPECT_EQ(ext, FSE_OK) << run.log;
    EXPECT_EQ(made, FSE_OK);
    EXPECT_EQ(read_back, "exfat data");
    EXPECT_EQ(info_result, FSE_OK);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_STREQ(info.label, "ToolCard");
    EXPECT_EQ(info.sector_size, 512);
    // The main volume has 8385930 - 514080 = 7871850 sectors, or 3935925 KiB. The bound leaves
    // room for the file system's own structures.
    EXPECT_GT(info.kb_total, 3800000u);
    EXPECT_LE(info.kb_free, info.kb_total); // counted in 512 KiB steps
    EXPECT_NE(info.manufacturer_id, 0);
    EXPECT_NE(info.product_name[0], 0);
    expect_main_volume_clean(image, ext_start, "fsck.exfat");
}

TEST(CardImage, FormattingTheMainVolumeLabelsItAndKeepsItMounted) {
    uint64_t ext_start = 0;
    const std::string image = tool_made_card(524288, &ext_start);
    FS_Error formatted = FSE_INTERNAL;
    SDInfo info = {};
    FileInfo fi = {};
    FS_Error stat_after = FSE_INTERNAL;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        // Written before the format so that its absence afterwards proves that the volume was
        // really made anew.
        EXPECT_TRUE(write_file(s, "/ext/old.txt", "old"));
        formatted = card_command(s, StorageCommandSDFormat, "/ext");
        // Asked straight after the format, with no mount request in between. FSE_NOT_EXIST rather
        // than FSE_NOT_READY shows that the volume is in use again.
        stat_after = storage_common_stat(s, "/ext/old.txt", &fi);
        EXPECT_TRUE(write_file(s, "/ext/new.txt", "new"));
        card_command(s, StorageCommandSDInfo, "/ext", &info);
        // The backup volume is read-only after start-up.
        EXPECT_EQ(card_command(s, StorageCommandSDFormat, "/bkp"), FSE_DENIED);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(formatted, FSE_OK) << run.log;
    EXPECT_EQ(stat_after, FSE_NOT_EXIST);
    EXPECT_STREQ(info.label, "BRAMBLE SD");
    EXPECT_EQ(info.fs_type, FST_FAT32);
    // The tools look at the same partition start as before, so these checks also show that the
    // format left the partition in its place.
    const std::string mtools = fat_test_mtools_image(image, ext_start * 512);
    EXPECT_EQ(fat_test_run("mtype " + mtools + " ::/new.txt").output, "new");
    EXPECT_NE(fat_test_run("mlabel -s " + mtools).output.find("BRAMBLE SD"), std::string::npos);
    expect_main_volume_clean(image, ext_start, "fsck.fat");
}

TEST(CardImage, ACardThatStopsAnsweringIsNotReady) {
    uint64_t ext_start = 0;
    const std::string image = tool_made_card(524288, &ext_start);
    FS_Error after = FSE_OK;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        EXPECT_TRUE(write_file(s, "/ext/a.txt", "a"));
        // Taken away while the service is running and after a.txt was closed, so the card was
        // working up to this point.
        storage_host_eject_card_image();
        // The first write meets the silent card; from then on the disk
        // reports itself not ready.
        EXPECT_FALSE(write_file(s, "/ext/b.txt", std::string(70000, 'b')));
        FileInfo fi;
        // a.txt was written successfully, so the answer has to blame the card. FSE_NOT_EXIST would
        // wrongly say that the file is gone.
        after = storage_common_stat(s, "/ext/a.txt", &fi);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(after, FSE_NOT_READY) << run.log;
}

} // namespace

namespace {

// The unnamed namespace keeps this type local to its source file, apart from the FAT test's struct
// of the same name with other fields.
struct OpenCase {
    const char* what;
    const char* path;
    FS_AccessMode access;
    FS_OpenMode open_mode;
    FS_Error expected;
};

// "/ext/here.txt" and "/ext/full/inner.txt" exist.
const OpenCase open_cases[] = {
    {"create-new on an existing file", "/ext/here.txt", FSAM_WRITE, FSOM_CREATE_NEW, FSE_EXIST},
    {"open-existing of a missing file", "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_NOT_EXIST},
    {"a missing parent directory", "/ext/nowhere/a.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, FSE_NOT_EXIST},
    {"a name FAT cannot hold", "/ext/a<b", FSAM_WRITE, FSOM_CREATE_ALWAYS, FSE_INVALID_NAME},
    {"a directory opened as a file", "/ext/full", FSAM_READ, FSOM_OPEN_EXISTING, FSE_NOT_EXIST},
    {"appending to an existing file", "/ext/here.txt", FSAM_WRITE, FSOM_OPEN_APPEND, FSE_OK},
};

TEST(CardImage, BackEndAnswersAsTheCardsFileSystem) {
    uint64_t ext_start = 0;
    const std::string image = tool_made_card(524288, &ext_start);
    // One result is stored per row and matched by index after the run, so the loop must push
    // exactly once to each vector for every row.
    std::vector<FS_Error> open_results;
    std::vector<bool> close_results;
    FS_Error remove_full = FSE_OK, remove_missing = FSE_OK, stat_root = FSE_OK;
    std::set<std::string> listed;
    FS_Error after_end = FSE_OK;
    bool read_past_end = true;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        EXPECT_TRUE(write_file(s, "/ext/here.txt", "here"));
        EXPECT_EQ(storage_common_mkdir(s, "/ext/full"), FSE_OK);
        EXPECT_TRUE(write_file(s, "/ext/full/inner.txt", "inner"));
        for (const OpenCase& c : open_cases) {
            File* f = storage_file_alloc(s);
            // The return value is left unused because the error code read next says more: it tells
            // the reasons for a refusal apart.
            storage_file_open(f, c.path, c.access, c.open_mode);
            open_results.push_back(storage_file_get_error(f));
            // A failed open keeps its FAT object until the close, which
            // answers the error and still lets the handle go.
            close_results.push_back(storage_file_close(f));
            storage_file_free(f);
        }
        // The directory still holds inner.txt, so it must be refused; the next line asks for a
        // name that was not created in it.
        remove_full = storage_common_remove(s, "/ext/full");
        remove_missing = storage_common_remove(s, "/ext/full/gone.txt");
        FileInfo fi;
        stat_root = storage_common_stat(s, "/ext", &fi);
        File* d = storage_file_alloc(s);
        EXPECT_TRUE(storage_dir_open(d, "/ext"));
        char name[256];
        FileInfo info;
        // storage_dir_read() gives false at the end, so the error code is kept right after the
        // loop and before the extra read, which could replace it.
        while (storage_dir_read(d, &info, name, sizeof(name))) {
            listed.insert(std::string(name) + (info.flags & FSF_DIRECTORY ? "/" : ""));
        }
        after_end = storage_file_get_error(d);
        read_past_end = storage_dir_read(d, &info, name, sizeof(name));
        storage_dir_close(d);
        storage_file_free(d);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_EQ(open_results.size(), std::size(open_cases));
    for (size_t i = 0; i < std::size(open_cases); i++) {
        EXPECT_EQ(open_results[i], open_cases[i].expected) << open_cases[i].what;
        // The close is expected to succeed exactly where the open did.
        EXPECT_EQ(close_results[i], open_cases[i].expected == FSE_OK) << open_cases[i].what;
    }
    EXPECT_EQ(remove_full, FSE_DENIED);
    EXPECT_EQ(remove_missing, FSE_NOT_EXIST);
    // "/ext" is the root of the card's volume, and FAT keeps no entry that could describe it.
    EXPECT_EQ(stat_root, FSE_INVALID_NAME);
    // The exact set also shows that the refused opens left nothing behind, neither a file nor the
    // missing parent directory.
    EXPECT_EQ(listed, (std::set<std::string>{"here.txt", "full/"}));
    EXPECT_EQ(after_end, FSE_NOT_EXIST);
    EXPECT_FALSE(read_past_end);
}

// Two writers on one file spelt in two cases: on FAT both names are the same
// file, so the second open is refused (FSE_ALREADY_OPEN) while the first is
// open, and the first writer's data reaches the card whole. Judged by mtype
// and fsck.fat.
TEST(CardImage, ASecondWriterOnACaseVariantIsRefused) {
    uint64_t ext_start = 0;
    const std::string image = tool_made_card(524288, &ext_start);
    const std::string first_data(3000, 'F');
    bool first_written = false, second_opened = true;
    FS_Error second_error = FSE_OK;
    const DeviceRun run = with_card(image, [&](Storage* s) {
        File* first = storage_file_alloc(s);
        // A fatal assertion in this lambda leaves only the lambda; the record is still closed and
        // the checks after the run still take place.
        ASSERT_TRUE(storage_file_open(first, "/ext/Notes.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        first_written = storage_file_write(first, first_data.data(), first_data.size()) == first_data.size();
        // The second writer's request as the client sends it, answered at
        // once (the client itself would wait for the first close).
        File* second = storage_file_alloc(s);
        SAData data = {};
        // FSOM_CREATE_ALWAYS would empty the file if it got through, so a wrongly accepted second
        // open would also damage the first writer's data.
        data.fopen = {second, "/ext/NOTES.TXT", FSAM_WRITE, FSOM_CREATE_ALWAYS, opal_thread_get_current_id()};
        second_opened = send_request(s, StorageCommandFileOpen, &data).bool_value;
        second_error = storage_file_get_error(second);
        // The handle is freed without a close, because its open was refused.
        storage_file_free(second);
        EXPECT_TRUE(storage_file_close(first));
        storage_file_free(first);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(first_written);
    EXPECT_FALSE(second_opened);
    EXPECT_EQ(second_error, FSE_ALREADY_OPEN);
    const std::string mtools = fat_test_mtools_image(image, ext_start * 512);
    // A third spelling of the name must give the 3000 bytes of the first writer, which shows that
    // there is one file and that it was not cut.
    EXPECT_EQ(fat_test_run("mtype " + mtools + " ::/notes.txt").output, first_data);
    expect_main_volume_clean(image, ext_start, "fsck.fat");
}

} // namespace

namespace {

// One step of the name table: an action on a path and what it must answer,
// as the card's FAT volume answers (code page 850 bytes in the paths).
struct NameStep {
    // The steps run in order on one volume and build on each other: a Stat or Read may need the
    // folder or file made by an earlier row, so moving a row can change its answer.
    const char* what;
    enum {
        Mkdir,
        Stat,
        Write,
        Read
    } action;
    std::string path;
    FS_Error expected; // Read: FSE_OK when it reads what the last Write wrote
};

// These two must stay above name_steps. Objects in one source file are initialised from top to
// bottom, and the table copies them into its paths.
const std::string k255 = std::string(255, 'n');
const std::string k256 = std::string(256, 'n');

// In code page 850 \x82 is the lower-case letter and \x90 its capital. A hex escape swallows every
// hex digit after it, so the next character must not be 0-9 or a-f; the t here ends it. In the
// last row the name would fit without its dot, yet it is refused, so the limit counts the dot.
const NameStep name_steps[] = {
    {"a folder named with accented letters", NameStep::Mkdir, "/ext/\x82t\x82", FSE_OK}, // été
    {"found by its upper-case letters", NameStep::Stat, "/ext/\x90T\x90", FSE_OK},       // ÉTÉ
    {"its other case is the same folder", NameStep::Mkdir, "/ext/\x90t\x82", FSE_EXIST}, // Été
    {"an accent is not its plain letter", NameStep::Stat, "/ext/ete", FSE_NOT_EXIST},
    {"a file in mixed case", NameStep::Write, "/ext/Hello.TXT", FSE_OK},
    {"read back in another case", NameStep::Read, "/ext/hELLO.txt", FSE_OK},
    {"trailing dots and spaces dropped", NameStep::Mkdir, "/ext/trail. .", FSE_OK},
    {"the folder without them", NameStep::Stat, "/ext/trail", FSE_OK},
    {"an asterisk", NameStep::Mkdir, "/ext/a*b", FSE_INVALID_NAME},
    {"a question mark", NameStep::Stat, "/ext/a?b", FSE_INVALID_NAME},
    {"a bar", NameStep::Write, "/ext/a|b", FSE_INVALID_NAME},
    {"a colon", NameStep::Mkdir, "/ext/a:b", FSE_INVALID_NAME},
    {"DEL", NameStep::Mkdir, "/ext/a\x7f", FSE_INVALID_NAME},
    {"only dots and spaces", NameStep::Mkdir, "/ext/. .", FSE_INVALID_NAME},
    {"255 characters", NameStep::Mkdir, "/ext/" + k255, FSE_OK},
    {"256 characters", NameStep::Mkdir, "/ext/" + k256, FSE_INVALID_NAME},
    {"255 characters and a trailing dot", NameStep::Mkdir, "/ext/" + k255 + ".", FSE_INVALID_NAME},
};

// Pushes one result per step, so that the caller can match results and rows by index.
std::vector<FS_Error> run_name_steps(Storage* s) {
    std::vector<FS_Error> results;
    for (const NameStep& step : name_steps) {
        const char* path = step.path.c_str();
        FileInfo info;
        switch (step.action) {
        case NameStep::Mkdir: results.push_back(storage_common_mkdir(s, path)); break;
        case NameStep::Stat: results.push_back(storage_common_stat(s, path, &info)); break;
        case NameStep::Write: {
            File* f = storage_file_alloc(s);
            if (storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
                // The row's own description serves as the file content, which gives the later Read
                // step a known text to look for.
                storage_file_write(f, step.what, strlen(step.what));
            }
            // The error is taken before the close, so it belongs to the open or the write.
            results.push_back(storage_file_get_error(f));
            storage_file_close(f);
            storage_file_free(f);
            break;
        }
        case NameStep::Read:
            // The literal must stay equal to the description of the Hello.TXT row, whose text was
            // written to the file. FSE_NOT_EXIST here stands for every mismatch, also for a file
            // that opens but holds something else.
            results.push_back(read_file(s, path) == "a file in mixed case" ? FSE_OK : FSE_NOT_EXIST);
            break;
        }
    }
    return results;
}

// The parameter is true for a card image and false for card folders on the host.
class CardNames : public ::testing::TestWithParam<bool> {};

// The card folder back end stores and finds names with the FAT volume's own
// rules: the same table, run over a card image (the FAT back end, as on the
// device) and over card folders, answers the same.
TEST_P(CardNames, AreStoredAndFoundAsOnTheFatVolume) {
    const bool image = GetParam();
    std::vector<FS_Error> results;
    DeviceRun run;
    if (image) {
        uint64_t ext_start = 0;
        // The partition start is required by tool_made_card() but not used afterwards, since this
        // test judges the service's answers and not the image.
        run = with_card(tool_made_card(524288, &ext_start), [&](Storage* s) { results = run_name_steps(s); });
    } else {
        const std::string card = fat_test_dir() + "/card";
        // Folders left by an earlier run are removed first. Otherwise a Mkdir step that expects
        // FSE_OK would meet its own folder and answer FSE_EXIST.
        fat_test_run("rm -rf '" + card + "' && mkdir -p '" + card + "/bkp' '" + card + "/ext'");
        storage_host_reset();
        storage_host_set_volume(0, card + "/bkp", STORAGE_HOST_BKP_SIZE_DEFAULT);
        storage_host_set_volume(1, card + "/ext", STORAGE_HOST_EXT_SIZE_DEFAULT);
        // Started directly and not through with_card(), which would reset the host storage and put
        // a card image in place of the folders just set.
        run = with_storage_service([&](Storage* s) { results = run_name_steps(s); });
    }
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    // Checked before the loop because results is indexed by row; a run that stopped early would
    // leave it too short.
    ASSERT_EQ(results.size(), std::size(name_steps));
    for (size_t i = 0; i < std::size(name_steps); i++) {
        EXPECT_EQ(results[i], name_steps[i].expected) << name_steps[i].what;
    }
}

// Runs the whole table once for each back end and names the runs CardImage and CardFolders instead
// of by number.
INSTANTIATE_TEST_SUITE_P(BackEnds, CardNames, ::testing::Values(true, false),
    [](const testing::TestParamInfo<bool>& info) { return std::string(info.param ? "CardImage" : "CardFolders"); });

} // namespace
