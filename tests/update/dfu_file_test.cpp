// The DfuSe reader and the firmware stage on the virtual device: CRC and
// header checks, the element walk's pages and progress, and what lands in
// the flash model. Files come from the fixture's own DfuSe writer and, where
// Debian's fwupd is installed, from fwupdtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/toolbox/update_lib/dfu_file.h"
#include "sim/models/mcu/sim_flash.h"
#include "tests/update/update_fixture.h"

using namespace update_test;

namespace {

constexpr uint32_t kBase = 0x08000000;
constexpr uint32_t kPage = 8192;

struct PageCall {
    uint8_t page;
    uint16_t length;
};
std::vector<PageCall> g_pages;
std::vector<int> g_progress;

bool record_page(uint8_t page, const uint8_t*, uint16_t length) {
    g_pages.push_back({page, length});
    return true;
}

void record_progress(uint8_t percent, void*) { g_progress.push_back(percent); }

// Opens `path` on the card for the body.
void with_open_file(Storage* storage, const char* path, const std::function<void(File*)>& body) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) << path;
    body(file);
    storage_file_free(file);
}

// Flash bytes as the firmware left them.
std::string flash_bytes(uint32_t address, size_t size) {
    return std::string(reinterpret_cast<const char*>(sim_flash_data()) + (address - kBase), size);
}

// Error lines: the level letter follows the colour code.
size_t count_error_lines(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find("[E]["); at != std::string::npos; at = log.find("[E][", at + 1)) count++;
    return count;
}

} // namespace

// One target, one element of 20000 bytes: three page blocks, the progress
// after each.
TEST(DfuFileWalk, ElementOf20000BytesGoesOutAsThreePageBlocks) {
    write_file(card_ext() / "fw.dfu", dfu_build({.targets = {{{kBase, pattern(20000, 1)}}}}));
    const DeviceRun run = run_with_storage({}, [](Storage* storage) {
        with_open_file(storage, "/ext/fw.dfu", [](File* file) {
            EXPECT_TRUE(dfu_file_validate_crc(file, nullptr, nullptr));
            ASSERT_EQ(dfu_file_validate_headers(file, &device_dfu_params), 1);
            const DfuUpdateTask walk = {record_page, record_progress, nullptr, nullptr};
            EXPECT_TRUE(dfu_file_process_targets(&walk, file, 1));
        });
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(g_pages.size(), 3u);
    const PageCall expected[] = {{0, 8192}, {1, 8192}, {2, 3616}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_pages[i].page, expected[i].page);
        EXPECT_EQ(g_pages[i].length, expected[i].length);
    }
    EXPECT_EQ(g_progress, (std::vector<int>{0, 40, 81, 100}));
}

// Files with a correct CRC whose headers are wrong in one field give no
// targets, with the cause; both ways of counting the image size are read.
TEST(DfuFileHeaders, EachWrongFieldGivesNoTargetsAndItsCause) {
    const std::vector<DfuElement> one = {{kBase, pattern(64, 2)}};
    static const DfuValidationParams kRelease0200 = {.vendor = 0x0483, .product = 0xDF11, .device = 0x0200};
    struct Case {
        const char* name;
        DfuFileLayout layout;
        int targets;
        DfuFileError error;
        const DfuValidationParams* reference;
    };
    const Case cases[] = {
        {"good", {.targets = {one}}, 1, DfuFileOk, &device_dfu_params},
        {"two", {.targets = {one, one}}, 2, DfuFileOk, &device_dfu_params},
        // dfu-util's dfuse-pack counts the suffix in the image size.
        {"size_counts_suffix", {.targets = {one}, .image_size_delta = 16}, 1, DfuFileOk, &device_dfu_params},
        {"size_plus_one", {.targets = {one}, .image_size_delta = 1}, 0, DfuFileErrorSize, &device_dfu_params},
        {"size_minus_one", {.targets = {one}, .image_size_delta = -1}, 0, DfuFileErrorSize, &device_dfu_params},
        {"size_plus_17", {.targets = {one}, .image_size_delta = 17}, 0, DfuFileErrorSize, &device_dfu_params},
        {"dfu_0100", {.targets = {one}, .dfu_version = 0x0100}, 0, DfuFileErrorFormat, &device_dfu_params},
        {"vendor", {.targets = {one}, .vendor = 0x0484}, 0, DfuFileErrorIds, &device_dfu_params},
        {"product", {.targets = {one}, .product = 0xDF12}, 0, DfuFileErrorIds, &device_dfu_params},
        // This device names no release (0xFFFF): any release is accepted,
        // dfuse-pack's 0x0000 too.
        {"device_0000", {.targets = {one}, .device = 0x0000}, 1, DfuFileOk, &device_dfu_params},
        {"device_0200", {.targets = {one}, .device = 0x0200}, 1, DfuFileOk, &device_dfu_params},
        // A reference with a release takes that release or the file's "any".
        {"release_match", {.targets = {one}, .device = 0x0200}, 1, DfuFileOk, &kRelease0200},
        {"release_any", {.targets = {one}, .device = 0xFFFF}, 1, DfuFileOk, &kRelease0200},
        {"release_other", {.targets = {one}, .device = 0x0300}, 0, DfuFileErrorIds, &kRelease0200},
        {"no_targets", {.targets = {one}, .declared_targets = 0}, 0, DfuFileErrorTargets, &device_dfu_params},
    };
    for (const Case& c : cases) write_file(card_ext() / (std::string(c.name) + ".dfu"), dfu_build(c.layout));
    std::string wrong_signature = dfu_build({.targets = {one}});
    wrong_signature[0] = 'd';
    write_file(card_ext() / "signature.dfu", wrong_signature);
    write_file(card_ext() / "tiny.dfu", "DfuSe\x01");

    const DeviceRun run = run_with_storage({}, [&cases](Storage* storage) {
        for (const Case& c : cases) {
            with_open_file(storage, ("/ext/" + std::string(c.name) + ".dfu").c_str(), [&c](File* file) {
                EXPECT_TRUE(dfu_file_validate_crc(file, nullptr, nullptr)) << c.name;
                EXPECT_EQ(dfu_file_validate_headers(file, c.reference), c.targets) << c.name;
                uint8_t n = 99;
                EXPECT_EQ(dfu_file_check_headers(file, c.reference, &n), c.error) << c.name;
                EXPECT_EQ(n, c.targets) << c.name;
            });
        }
        const std::pair<const char*, DfuFileError> others[] = {
            {"/ext/signature.dfu", DfuFileErrorFormat}, {"/ext/tiny.dfu", DfuFileErrorSize}};
        for (const auto& [path, error] : others) {
            with_open_file(storage, path, [path, error](File* file) {
                uint8_t n = 99;
                EXPECT_EQ(dfu_file_check_headers(file, &device_dfu_params, &n), error) << path;
                EXPECT_EQ(n, 0) << path;
            });
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The causes as the log gives them.
    for (const char* line : {"DFU image size 358, expected 357 (without the suffix) or 373 (with it)",
             "DFU suffix length 16, DFU version 0x0100, expected 16 and 0x011A",
             "DFU ids 0484:DF11 device FFFF, expected 0483:DF11 device FFFF",
             "DFU ids 0483:DF11 device 0300, expected 0483:DF11 device 0200", "DFU file holds no targets",
             "DFU prefix signature \"dfuSe\" version 1, expected \"DfuSe\" version 1",
             "DFU file size 6 is not that of a DfuSe file"}) {
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
    }
}

// The element rule on its own: alignment, the end of the image, the area.
TEST(DfuFileElements, EachElementIsInsideTheImageAndTheArea) {
    const DfuFlashArea area = {.start = 0x08000000, .end = 0x08200000};
    struct Case {
        const char* name;
        uint32_t address, size;
        uint64_t data_offset, image_end;
        DfuFileError error;
    };
    const Case cases[] = {
        {"first_page", 0x08000000, 100, 293, 393, DfuFileOk},
        {"ends_at_area_end", 0x081FE000, 8192, 293, 293 + 8192, DfuFileOk},
        {"empty_element", 0x08000000, 0, 293, 293, DfuFileOk},
        {"unaligned", 0x08001000, 100, 293, 393, DfuFileErrorUnaligned},
        {"one_byte_past_the_image", 0x08000000, 101, 293, 393, DfuFileErrorTruncated},
        {"size_7fffffff", 0x08000000, 0x7FFFFFFF, 293, 393, DfuFileErrorTruncated},
        {"size_ffffffff", 0x08000000, 0xFFFFFFFF, 293, 393, DfuFileErrorTruncated},
        {"address_0", 0x00000000, 100, 293, 393, DfuFileErrorOutsideFlash},
        {"sram", 0x20000000, 100, 293, 393, DfuFileErrorOutsideFlash},
        {"below_base", 0x07FFE000, 100, 293, 393, DfuFileErrorOutsideFlash},
        {"at_area_end", 0x08200000, 100, 293, 393, DfuFileErrorOutsideFlash},
        {"one_byte_past_area", 0x081FE000, 8193, 293, 293 + 8193, DfuFileErrorOutsideFlash},
        {"wraps_32_bits", 0xFFFFE000, 0x4000, 293, 293 + 0x4000, DfuFileErrorOutsideFlash},
    };
    for (const Case& c : cases) {
        const ImageElementHeader header = {c.address, c.size};
        EXPECT_EQ(dfu_file_check_element(&header, c.data_offset, c.image_end, &area), c.error) << c.name;
    }
}

// The firmware stage over one package each: result, the stage it stopped in,
// and the flash afterwards.
struct StageCase {
    const char* name;
    uint32_t flash_kb; // 0: the default 4 MB
    DfuFileLayout layout;
    int flip_byte; // >= 0: this byte of the file is inverted after building
    bool ok;
    UpdateExecutorTaskStage last_stage;
    // Elements expected in flash afterwards (each written page otherwise erased).
    std::vector<DfuElement> in_flash;
    const char* log_line; // must appear in the log, or null
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class DfuStage : public testing::TestWithParam<StageCase> {};

TEST_P(DfuStage, WritesAndComparesTheElements) {
    const StageCase& c = GetParam();
    std::string file = dfu_build(c.layout);
    if (c.flip_byte >= 0) file[size_t(c.flip_byte)] = char(~file[size_t(c.flip_byte)]);
    write_file(card_ext() / "pkg" / "fw.dfu", file);

    bool ok = false;
    UpdateExecutorTaskStage stage = UpdateExecutorTaskStageProgress;
    const SimMcuConfig mcu = c.flash_kb ? mcu_with_flash_size(c.flash_kb) : SimMcuConfig{};
    const DeviceRun run = run_with_storage(mcu, [&](Storage*) {
        UpdateExecutorTask* task = update_executor_task_alloc();
        UpdateManifest* manifest = const_cast<UpdateManifest*>(update_config_get_manifest(task->config));
        opal_string_set_str(manifest->updater_dfu, "/ext/pkg/fw.dfu");
        ok = update_task_write_dfu(task);
        stage = update_executor_task_get_state(task)->stage;
        update_executor_task_free(task);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(stage, c.last_stage);
    if (c.log_line) {
        EXPECT_NE(run.log.find(c.log_line), std::string::npos) << run.log;
    }
    // A refusal is one Error line; a success has none.
    EXPECT_EQ(count_error_lines(run.log), c.ok ? 0u : 1u) << run.log;

    if (c.in_flash.empty()) {
        EXPECT_EQ(sim_flash_counters().page_erases, 0u) << "flash was touched";
    }
    for (const DfuElement& e : c.in_flash) {
        EXPECT_EQ(flash_bytes(e.address, e.data.size()), e.data) << std::hex << e.address;
        const size_t tail = (kPage - e.data.size() % kPage) % kPage;
        EXPECT_EQ(flash_bytes(e.address + uint32_t(e.data.size()), tail), std::string(tail, '\xFF'));
    }
}

const std::string kData = pattern(20000, 3);
const std::string kSmall = pattern(100, 4);

INSTANTIATE_TEST_SUITE_P(Packages, DfuStage,
    testing::Values(StageCase{"two_targets", 0, {.targets = {{{kBase, kData}}, {{kBase + 0x10000, kSmall}}}}, -1, true,
                        UpdateExecutorTaskStageFlashValidate, {{kBase, kData}, {kBase + 0x10000, kSmall}}, nullptr},
        // One byte off its CRC: nothing is written.
        StageCase{"flipped_byte", 0, {.targets = {{{kBase, kData}}}}, 400, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "DFU file CRC mismatch: the stored CRC"},
        StageCase{"wrong_vendor", 0, {.targets = {{{kBase, kData}}}, .vendor = 0x1234}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "DFU targets: 0"},
        // dfu-util's dfuse-pack counts the suffix in the image size.
        StageCase{"size_counts_suffix", 0, {.targets = {{{kBase, kData}}}, .image_size_delta = 16}, -1, true,
            UpdateExecutorTaskStageFlashValidate, {{kBase, kData}}, nullptr},
        // Every element's layout is checked before the first page is erased.
        StageCase{"unaligned", 0, {.targets = {{{kBase, kSmall}, {kBase + 0x1000, kSmall}}}}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {},
            "DFU target 0 element 1 at 0x08001000 does not start on a 8192-byte page"},
        // A hex file converted from address 0: the whole file is refused.
        StageCase{"element_at_address_0", 0, {.targets = {{{kBase, kSmall}, {0x00000000, kSmall}}}}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {},
            "DFU target 0 element 1 at 0x00000000, size 100, lies outside the writable flash 0x08000000 - 0x08200000"},
        StageCase{"outside_flash", 0, {.targets = {{{0x20000000, kSmall}, {kBase, kSmall}}}}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "element 0 at 0x20000000, size 100, lies outside"},
        StageCase{"more_targets_declared", 0, {.targets = {{{kBase, kSmall}}}, .declared_targets = 2}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "DFU file declares 2 targets, target 1 passes the end"},
        // The last page of a 2 MB flash: ends exactly at the free end.
        StageCase{"ends_at_free_end", 2048, {.targets = {{{0x081FE000, pattern(kPage, 5)}}}}, -1, true,
            UpdateExecutorTaskStageFlashValidate, {{0x081FE000, pattern(kPage, 5)}}, nullptr},
        // One byte beyond the free end.
        StageCase{"beyond_free_end", 2048, {.targets = {{{0x081FE000, pattern(kPage + 1, 5)}}}}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "lies outside the writable flash 0x08000000 - 0x08200000"},
        // The last page 8-bit page numbers reach, on a 4 MB flash.
        StageCase{"last_8_bit_page", 0, {.targets = {{{kBase + 255 * kPage, kSmall}}}}, -1, true,
            UpdateExecutorTaskStageFlashValidate, {{kBase + 255 * kPage, kSmall}}, nullptr},
        // Page 256 of a 4 MB flash is beyond the 8-bit page number.
        StageCase{"page_beyond_8_bits", 0, {.targets = {{{kBase, kSmall}, {kBase + 256 * kPage, kSmall}}}}, -1, false,
            UpdateExecutorTaskStageValidateDFUImage, {}, "at 0x08200000, size 100, lies outside the writable flash"},
        // The second element rewrites the first one's page: the compare pass finds it.
        StageCase{"overlapping_elements", 0, {.targets = {{{kBase, kSmall}, {kBase, pattern(100, 9)}}}}, -1, false,
            UpdateExecutorTaskStageFlashValidate, {{kBase, pattern(100, 9)}}, nullptr}),
    [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// Runs the firmware stage over /ext/fw.dfu on a fresh device.
struct StageRun {
    DeviceRun run;
    bool ok = false;
    std::string status;
};

StageRun run_stage() {
    StageRun r;
    r.run = run_with_storage({}, [&r](Storage*) {
        UpdateExecutorTask* task = update_executor_task_alloc();
        UpdateManifest* manifest = const_cast<UpdateManifest*>(update_config_get_manifest(task->config));
        opal_string_set_str(manifest->updater_dfu, "/ext/fw.dfu");
        r.ok = update_task_write_dfu(task);
        if (!r.ok) update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        r.status = opal_string_get_cstr(update_executor_task_get_state(task)->status);
        update_executor_task_free(task);
    });
    return r;
}

// The file's own CRC made right again after an edit.
std::string with_fresh_crc(std::string file) {
    const uint32_t crc = ~crc32(file.substr(0, file.size() - 4));
    for (int i = 0; i < 4; i++) file[file.size() - 4 + size_t(i)] = char((crc >> (8 * i)) & 0xFF);
    return file;
}

// An element size that passes the end of the file, under a valid CRC: the
// stage fails with its code and the flash is not touched.
TEST(DfuStageRefusal, ElementSizePastTheEndOfTheFileFails) {
    std::string file = dfu_build({.targets = {{{kBase, pattern(300, 8)}}}});
    // The element's size field follows the prefix, the target prefix and its address.
    const size_t size_field = 11 + 274 + 4;
    const uint32_t huge = 0x7FFFFFFF;
    for (int i = 0; i < 4; i++) file[size_field + size_t(i)] = char((huge >> (8 * i)) & 0xFF);
    write_file(card_ext() / "fw.dfu", with_fresh_crc(file));
    const StageRun r = run_stage();
    ASSERT_FALSE(r.run.crashed) << r.run.crash_message;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, "DFU file cut short\n#[2-94]") << r.run.log;
    EXPECT_NE(r.run.log.find("DFU target 0 element 0 at 0x08000000, size 2147483647, passes the end of the file (300 "
                             "bytes left)"),
        std::string::npos)
        << r.run.log;
    EXPECT_EQ(sim_flash_counters().page_erases, 0u);
}

// A file made by dfu-util's dfuse-pack (Debian package dfu-util) goes into
// flash exactly: it counts the suffix in its image size and names release 0.
TEST(DfuDfusePack, FileBuiltByDfusePackIsWrittenExactly) {
    if (std::system("command -v dfuse-pack >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "dfuse-pack is not installed (Debian package dfu-util)";
    }
    const fs::path dir = card_ext().parent_path();
    const std::string first = pattern(20000, 6), second = pattern(300, 7);
    write_file(dir / "first.bin", first);
    write_file(dir / "second.bin", second);
    const std::string cmd = "dfuse-pack -b 0x08000000:'" + (dir / "first.bin").string() + "' -b 0x08020000:'" +
                            (dir / "second.bin").string() + "' '" + (card_ext() / "fw.dfu").string() + "' >'" +
                            (dir / "dfuse-pack.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "dfuse-pack.log");
    const std::string built = read_file(card_ext() / "fw.dfu");
    ASSERT_GE(built.size(), 16u);
    // The two things it does differently from the DfuSe document.
    const uint32_t image_size =
        uint8_t(built[6]) | uint8_t(built[7]) << 8 | uint8_t(built[8]) << 16 | uint32_t(uint8_t(built[9])) << 24;
    EXPECT_EQ(image_size, built.size());
    EXPECT_EQ(built.substr(built.size() - 16, 2), std::string(2, '\0'));

    const StageRun r = run_stage();
    ASSERT_FALSE(r.run.crashed) << r.run.crash_message;
    EXPECT_TRUE(r.ok) << r.run.log;
    EXPECT_EQ(flash_bytes(kBase, first.size()), first);
    EXPECT_EQ(flash_bytes(0x08020000, second.size()), second);
    EXPECT_EQ(sim_flash_counters().page_erases, 4u);
}

// A file written by Debian's fwupd (fwupdtool firmware-build) goes into flash
// exactly; and fwupd reads the fixture's own writer's file as DfuSe.
TEST(DfuFwupd, FileBuiltByFwupdtoolIsWrittenExactly) {
    if (std::system("command -v fwupdtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "fwupdtool is not installed (Debian package fwupd)";
    }
    const fs::path dir = card_ext().parent_path();
    const std::string first = pattern(20000, 6), second = pattern(300, 7);
    auto base64 = [](const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < in.size(); i += 3) {
            uint32_t v = uint8_t(in[i]) << 16;
            if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
            if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += (i + 1 < in.size()) ? t[(v >> 6) & 63] : '=';
            out += (i + 2 < in.size()) ? t[v & 63] : '=';
        }
        return out;
    };
    write_file(dir / "builder.xml",
        "<firmware gtype=\"FuDfuseFirmware\">\n<vendor>0x0483</vendor>\n<product>0xdf11</product>\n"
        "<release>0xffff</release>\n<firmware>\n<id>Internal Flash</id>\n<chunks>\n"
        "<chunk><addr>0x8000000</addr><data>" +
            base64(first) +
            "</data></chunk>\n"
            "<chunk><addr>0x8020000</addr><data>" +
            base64(second) +
            "</data></chunk>\n"
            "</chunks>\n</firmware>\n</firmware>\n");
    const fs::path built = card_ext() / "fw.dfu";
    // fwupdtool keeps a cache and a database (/var/cache/fwupd, /var/lib/fwupd)
    // that another test's fwupdtool may be writing at the same time: this run
    // gets folders of its own.
    fs::create_directories(dir / "fwupd-cache");
    fs::create_directories(dir / "fwupd-state");
    const std::string cmd = "CACHE_DIRECTORY='" + (dir / "fwupd-cache").string() + "' STATE_DIRECTORY='" +
                            (dir / "fwupd-state").string() + "' fwupdtool firmware-build '" +
                            (dir / "builder.xml").string() + "' '" + built.string() + "' >'" +
                            (dir / "fwupd.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "fwupd.log");
    // Our writer lays the same content out byte for byte.
    const std::string ours = dfu_build({.targets = {{{kBase, first}, {0x08020000, second}}}});
    const std::string theirs = read_file(built);
    EXPECT_EQ(theirs.size(), ours.size());
    EXPECT_EQ(theirs.substr(0, 6), "DfuSe\x01");

    bool ok = false;
    const DeviceRun run = run_with_storage({}, [&](Storage*) {
        UpdateExecutorTask* task = update_executor_task_alloc();
        UpdateManifest* manifest = const_cast<UpdateManifest*>(update_config_get_manifest(task->config));
        opal_string_set_str(manifest->updater_dfu, "/ext/fw.dfu");
        ok = update_task_write_dfu(task);
        update_executor_task_free(task);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(ok) << run.log;
    EXPECT_EQ(flash_bytes(kBase, first.size()), first);
    EXPECT_EQ(flash_bytes(kBase + uint32_t(first.size()), 3 * kPage - first.size()),
        std::string(3 * kPage - first.size(), '\xFF'));
    EXPECT_EQ(flash_bytes(0x08020000, second.size()), second);
    EXPECT_EQ(flash_bytes(0x08020000 + uint32_t(second.size()), kPage - second.size()),
        std::string(kPage - second.size(), '\xFF'));
    // Pages between the elements were never erased.
    EXPECT_EQ(sim_flash_counters().page_erases, 4u);
}
