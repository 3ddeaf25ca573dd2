// The graphics library's file-system driver over the storage client, on the
// virtual device (the storage client here is a stand-in over a host folder).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/lvgl_addons/fs/lv_fs.h"
#include "lib/opal/core/record.h"
#include "tests/core/device_fixture.h"
#include "tests/lvgl/support/storage_fake_host.h"
#include "tests/test_out.h"

namespace {

std::string test_root() {
    std::string root = bramble_test_out().string() + "/lvgl/storage/" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/ext/sub");
    FILE* f = fopen((root + "/ext/ten.bin").c_str(), "wb");
    fwrite("0123456789", 1, 10, f);
    fclose(f);
    return root;
}

// Runs `body` on a device whose "storage" record is the stand-in, with the
// library started and the driver registered.
template <class F>
void with_driver(Storage& storage, F body) {
    DeviceRun run = run_firmware([&] {
        opal_record_create(RECORD_STORAGE, &storage);
        lv_init();
        lv_storage_driver_init();
        body();
    });
    // A failed ASSERT returns from this helper only, so after a crash the calling test still goes
    // on to its own checks.
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
}

TEST(LvStorageDriver, PlainAndDrivePrefixedPathsOpenTheSameFileForReading) {
    Storage storage(test_root());
    with_driver(storage, [&] {
        for (const char* path : {"/ext/ten.bin", "C:/ext/ten.bin"}) {
            lv_fs_file_t f;
            ASSERT_EQ(lv_fs_open(&f, path, LV_FS_MODE_RD), LV_FS_RES_OK) << path;
            EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        }
        EXPECT_EQ(lv_storage_fs_driver.user_data, &storage);
        // With no cache in the library, seeks go straight to the driver. The seek test relies on
        // this when it compares the recorded targets one by one.
        EXPECT_EQ(lv_storage_fs_driver.cache_size, 0u);
    });
    ASSERT_EQ(storage.opens.size(), 2u);
    for (const StorageOpen& o : storage.opens) {
        // The drive prefix is gone by the time the storage sees the path, so both spellings give
        // the same record.
        EXPECT_EQ(o.path, "/ext/ten.bin");
        EXPECT_EQ(o.access, FSAM_READ);
        EXPECT_EQ(o.open_mode, FSOM_OPEN_EXISTING);
    }
}

TEST(LvStorageDriver, WritingNeverCreatesAFile) {
    Storage storage(test_root());
    with_driver(storage, [&] {
        lv_fs_file_t f;
        EXPECT_NE(lv_fs_open(&f, "/ext/new.txt", LV_FS_MODE_WR), LV_FS_RES_OK);
        EXPECT_NE(lv_fs_open(&f, "/ext/new.txt", lv_fs_mode_t(LV_FS_MODE_WR | LV_FS_MODE_RD)), LV_FS_RES_OK);
        ASSERT_EQ(lv_fs_open(&f, "/ext/ten.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        uint32_t bw = 0;
        EXPECT_EQ(lv_fs_write(&f, "AB", 2, &bw), LV_FS_RES_OK);
        EXPECT_EQ(bw, 2u);
        lv_fs_close(&f);
    });
    EXPECT_FALSE(std::filesystem::exists(storage.root + "/ext/new.txt"));
    // Whichever write flags were passed, a recorded open must ask for read-write access to a file
    // that already exists. That mode is what makes a missing name fail instead of being created.
    for (const StorageOpen& o : storage.opens) {
        EXPECT_EQ(o.access, FSAM_READ_WRITE);
        EXPECT_EQ(o.open_mode, FSOM_OPEN_EXISTING);
    }
}

TEST(LvStorageDriver, SeeksBecomeAbsoluteTargets) {
    Storage storage(test_root());
    std::vector<uint32_t> tells;
    with_driver(storage, [&] {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, "/ext/ten.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        // An offset from the end counts backwards from the size, 10 here, so 20 stops at 0 instead
        // of wrapping below zero. The relative step of 3 starts from the 4 set just before it, so
        // the order of the steps matters.
        struct Step {
            uint32_t pos;
            lv_fs_whence_t whence;
        } steps[] = {
            {0, LV_FS_SEEK_END},    // the end: 10
            {20, LV_FS_SEEK_END},   // further back than the start: 0
            {4, LV_FS_SEEK_SET},    // 4
            {3, LV_FS_SEEK_CUR},    // 7
            {5, lv_fs_whence_t(9)}, // unknown: the start
        };
        for (const Step& s : steps) {
            EXPECT_EQ(lv_fs_seek(&f, s.pos, s.whence), LV_FS_RES_OK);
            // 99 is not an expected position, so a tell that leaves the variable untouched shows
            // up in the comparison.
            uint32_t at = 99;
            EXPECT_EQ(lv_fs_tell(&f, &at), LV_FS_RES_OK);
            tells.push_back(at);
        }
        uint8_t buf[20];
        uint32_t br = 0;
        // The last step left the position at 0, so a request for 20 bytes gets the whole file, 10
        // bytes.
        EXPECT_EQ(lv_fs_read(&f, buf, sizeof(buf), &br), LV_FS_RES_OK); // short at the end: no error
        EXPECT_EQ(br, 10u);
        lv_fs_close(&f);
    });
    EXPECT_EQ(tells, (std::vector<uint32_t>{10, 0, 4, 7, 0}));
    // The storage must have been given the absolute positions themselves: a relative 3 passed on
    // as it came would appear here as 3 and not as 7.
    EXPECT_EQ(storage.seeks, (std::vector<uint32_t>{10, 0, 4, 7, 0}));
}

TEST(LvStorageDriver, DirectoriesListBareNamesThenReportTheEnd) {
    Storage storage(test_root());
    std::vector<std::string> names;
    // Both start as OK while the checks expect failures, so a body that stops early cannot pass by
    // leaving them unset.
    lv_fs_res_t end = LV_FS_RES_OK, missing = LV_FS_RES_OK;
    with_driver(storage, [&] {
        lv_fs_dir_t d;
        ASSERT_EQ(lv_fs_dir_open(&d, "/ext"), LV_FS_RES_OK);
        char name[32];
        while (lv_fs_dir_read(&d, name, sizeof(name)) == LV_FS_RES_OK) names.emplace_back(name);
        // The loop has already used up the first result that was not OK. This asks once more past
        // the end, which must still fail and not start the listing again.
        end = lv_fs_dir_read(&d, name, sizeof(name));
        EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
        // A buffer larger than a 16-bit length is offered as 65535 bytes,
        // not as its length cut to 16 bits (65536 would become 0).
        ASSERT_EQ(lv_fs_dir_open(&d, "/ext"), LV_FS_RES_OK);
        std::vector<char> big(65536);
        EXPECT_EQ(lv_fs_dir_read(&d, big.data(), uint32_t(big.size())), LV_FS_RES_OK);
        EXPECT_STREQ(big.data(), "sub");
        lv_fs_dir_close(&d);
        lv_fs_dir_t none;
        missing = lv_fs_dir_open(&none, "/ext/nothing");
    });
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "ten.bin"}));
    EXPECT_EQ(end, LV_FS_RES_HW_ERR);
    ASSERT_FALSE(storage.name_lengths.empty());
    EXPECT_EQ(storage.name_lengths.front(), 32);
    EXPECT_EQ(storage.name_lengths.back(), 0xFFFF);
    EXPECT_NE(missing, LV_FS_RES_OK);
}

TEST(LvStorageDriver, ImagesLoadThroughTheDriver) {
    Storage storage(test_root());
    // A 2 x 1 L8 image file.
    const uint8_t file[] = {0x19, LV_COLOR_FORMAT_L8, 0, 0, 2, 0, 1, 0, 2, 0, 0, 0, 0x77, 0xFF};
    std::filesystem::create_directories(storage.root + "/ext/apps_assets");
    FILE* f = fopen((storage.root + "/ext/apps_assets/two.bin").c_str(), "wb");
    fwrite(file, 1, sizeof(file), f);
    fclose(f);
    const void* loaded = nullptr;
    // Starts non-null so that the null check at the end proves the value was really read back,
    // just as loaded starts null for the opposite check.
    const void* missing = reinterpret_cast<const void*>(1);
    with_driver(storage, [&] {
        lv_display_t* d = lv_display_create(4, 1);
        lv_obj_t* img = lv_image_create(lv_display_get_screen_active(d));
        lv_image_set_src(img, "/ext/apps_assets/two.bin");
        loaded = lv_image_get_src(img);
        // The same image object already shows a loaded file, so a null source afterwards means
        // that the failed load dropped the old picture too.
        lv_image_set_src(img, "/ext/apps_assets/none.bin");
        missing = lv_image_get_src(img);
    });
    EXPECT_NE(loaded, nullptr);
    EXPECT_EQ(missing, nullptr);
}

} // namespace
