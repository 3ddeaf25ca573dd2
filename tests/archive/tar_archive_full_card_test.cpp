// TarArchive on a full card: the file that does not fit fails the unpack
// instead of being left short. Card folders take what the host's disk takes,
// so this runs over the storage stand-in, which limits the bytes written.

#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "storage_fake.h"
#include "tests/core/device_fixture.h"

namespace fs = std::filesystem;

TEST(TarUnpack, AFullCardFailsTheFileInsteadOfLeavingItShort) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::Bytes big(40000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    archive_test::write_file(dir / "src" / "big.bin", big);
    fs::create_directories(dir / "card" / "ext");
    const std::string cmd = "tar --format=ustar -cf " + archive_test::shell_quote((dir / "card/ext/f.tar").string()) +
                            " -C " + archive_test::shell_quote((dir / "src").string()) + " big.bin";
    ASSERT_EQ(archive_test::run(cmd), 0) << cmd;
    const DeviceRun run = run_firmware([&] {
        Storage* storage = storage_fake_create(dir / "card");
        storage_fake_limit_writes(storage, 20000);
        TarArchive* tar = tar_archive_alloc(storage);
        EXPECT_TRUE(tar_archive_open(tar, "/ext/f.tar", TarOpenModeRead));
        EXPECT_FALSE(tar_archive_unpack_to(tar, "/ext", nullptr));
        tar_archive_free(tar);
        EXPECT_EQ(storage_fake_open_handles(storage), 0);
        storage_fake_destroy(storage);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_NE(run.log.find("Failed to extract '/ext/big.bin'"), std::string::npos) << run.log;
}
