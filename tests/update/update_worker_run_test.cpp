// Whole update runs on the virtual device: the executor service starts the
// worker over a package on the card, and the test stands in for the display
// side, recording every report the executor hands it. A failure must show
// its text and the "#[stage-percent]" code of where it stopped; success
// deletes the session file, before the success scene is shown, and resets
// the microcontroller.
#include <gtest/gtest.h>

#include "applications/system/updater/update_executor/update_executor_i.h"
#include "lib/opal/core/thread.h"
#include "sim/models/mcu/sim_flash.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/update/update_fixture.h"

using namespace update_test;

namespace {

struct Shown {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};
std::vector<Shown> g_shown;
// For each report: the session file was on the card when it was shown.
std::vector<bool> g_session_file_shown;

// What the SiWx917's reset line (PA4) puts out, with its boot-select line
// (PC7) at that moment.
struct ResetLineChange {
    bool level;
    bool boot_select;
};
std::vector<ResetLineChange> g_917_reset_line;

void on_917_reset_line(void*, uint32_t, uint32_t, bool level) {
    g_917_reset_line.push_back({level, sim_gpio_level(2, 7)});
}

// The boot-select level of every reset pulse (low, then released high).
std::vector<bool> reset_pulses_boot_select() {
    std::vector<bool> pulses;
    for (size_t i = 0; i + 1 < g_917_reset_line.size(); i++) {
        if (!g_917_reset_line[i].level && g_917_reset_line[i + 1].level) {
            pulses.push_back(g_917_reset_line[i].boot_select);
        }
    }
    return pulses;
}

} // namespace

// The executor's display side, as the scenes will receive it.
void update_executor_display_alloc(UpdateExecutor*) {}
void update_executor_display_on_progress(UpdateExecutor* executor, UpdateExecutorTaskStage stage) {
    g_shown.push_back({executor->update_status, stage, executor->update_percent});
    g_session_file_shown.push_back(fs::exists(card_ext() / ".update_session.json"));
}
void update_executor_display_free(UpdateExecutor*) {}

namespace {

constexpr uint32_t kBase = 0x08000000;
const std::string kStage = "stage image";
const fs::path kPkg = "update/pkg";

struct Package {
    bool pointer = true;
    bool manifest = true;
    std::string session = "{}";                  // "<none>": no session file
    std::string dfu_name;                        // manifest "updater_dfu"
    std::string dfu;                             // file content; empty: no file
    std::string sil_fw, sil_radio_fw, resources; // manifest names
    std::string resources_content;               // the archive; empty: no file
};

void write_package(const Package& p) {
    const fs::path dir = card_ext() / kPkg;
    fs::create_directories(dir);
    if (p.pointer) write_file(card_ext() / ".sys_update.txt", "/ext/update/pkg/update.json");
    if (p.session != "<none>") write_file(card_ext() / ".update_session.json", p.session);
    write_file(dir / "stage.bin", kStage);
    if (p.manifest) {
        write_file(dir / "update.json",
            "{\"version\": 1, \"target\": " + std::to_string(sim_mcu_build_hw_target()) +
                ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + std::to_string(crc32(kStage)) +
                ", \"updater_dfu\": \"" + p.dfu_name + "\", \"updater_sil_fw\": \"" + p.sil_fw +
                "\", \"updater_sil_radio_fw\": \"" + p.sil_radio_fw + "\", \"updater_resources\": \"" + p.resources +
                "\"}");
    }
    if (!p.dfu.empty()) write_file(dir / p.dfu_name, p.dfu);
    if (!p.resources_content.empty()) write_file(dir / p.resources, p.resources_content);
}

// Starts the executor as the service table does and lets the device run to
// its end (a reset, or waiting for good after a failure).
DeviceRun run_update(const SimMcuConfig& mcu = {}) {
    return run_with_storage(mcu, [](Storage*) {
        sim_gpio_listen(0, 4, on_917_reset_line, nullptr);
        OpalThread* service = opal_thread_alloc_service("UpdateExecutorSvc", 2048, update_executor_srv, nullptr);
        opal_thread_set_appid(service, "update_executor");
        opal_thread_set_priority(service, OpalThreadPriorityNormal);
        opal_thread_start(service);
    });
}

std::string dfu_with(const std::vector<DfuElement>& elements) { return dfu_build({.targets = {elements}}); }

struct FailCase {
    const char* name;
    Package package;
    int hw_target; // -1: the build's
    std::string shown;
    const char* log_error = nullptr; // in the log's Error line naming the cause, when given
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class UpdateRunFails : public testing::TestWithParam<FailCase> {};

Package dfu_package(std::string dfu) {
    Package p;
    p.dfu_name = "fw.dfu";
    p.dfu = std::move(dfu);
    return p;
}

Package with(Package p, const std::function<void(Package&)>& change) {
    change(p);
    return p;
}

const std::string kElement = pattern(20000, 1);
const std::string kGoodDfu = dfu_with({{kBase, kElement}});
const std::string kSmallDfu = dfu_with({{kBase, pattern(700 - 309, 3)}});
const std::string kTinyDfu = dfu_with({{kBase, pattern(100, 3)}});

} // namespace

TEST_P(UpdateRunFails, ShowsTheTextAndWhereItStopped) {
    const FailCase& c = GetParam();
    write_package(c.package);
    SimMcuConfig mcu;
    mcu.hw_target = c.hw_target;
    const DeviceRun run = run_update(mcu);
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(run.outcome, "idle") << "a failed run waits for an outside reset";
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown.back().stage, UpdateExecutorTaskStageError);
    EXPECT_EQ(g_shown.back().status, c.shown) << run.log;
    // Every failure names its cause in an Error line of the log.
    EXPECT_NE(run.log.find("[E]["), std::string::npos) << "no Error line for this failure:\n" << run.log;
    if (c.log_error != nullptr) {
        const size_t at = run.log.find(c.log_error);
        ASSERT_NE(at, std::string::npos) << run.log;
        const size_t line = run.log.rfind('\n', at) + 1; // npos + 1 is 0
        EXPECT_NE(run.log.substr(line, at - line).find("[E]["), std::string::npos)
            << "not at Error level: " << c.log_error;
    }
    // The SiWx917 is restarted once, normally (boot-select high).
    EXPECT_EQ(reset_pulses_boot_select(), std::vector<bool>{true});
    // The session file stays for the next attempt.
    if (c.package.session != "<none>") {
        EXPECT_TRUE(fs::exists(card_ext() / ".update_session.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, UpdateRunFails,
    testing::Values(
        FailCase{"wrong_hardware", dfu_package(kGoodDfu), 3, "Wrong Updater HW\n#[1-13]",
                 "Wrong hardware: the device is target 3, this updater is for 7"},
        FailCase{"no_pointer_file", with(dfu_package(kGoodDfu), [](Package& p) { p.pointer = false; }), -1,
                 "Manifest pointer error\n#[1-20]"},
        FailCase{"no_manifest", with(dfu_package(kGoodDfu), [](Package& p) { p.manifest = false; }), -1,
                 "Manifest load error\n#[1-30]"},
        FailCase{"no_dfu_file", with(dfu_package(""), [](Package& p) { p.dfu_name = "fw.dfu"; }), -1,
                 "No DFU file\n#[1-60]"},
        FailCase{"no_917_file", with(dfu_package(kGoodDfu), [](Package& p) { p.sil_fw = "fw.rps"; }), -1,
                 "No Radio file\n#[1-70]"},
        FailCase{"no_radio_file", with(dfu_package(kGoodDfu), [](Package& p) { p.sil_radio_fw = "nwp.rps"; }), -1,
                 "No Radio file\n#[1-80]"},
        FailCase{"no_resources_file", with(dfu_package(kGoodDfu), [](Package& p) { p.resources = "res.tar"; }), -1,
                 "No resources file\n#[1-90]", "No resource archive: /ext/update/pkg/res.tar"},
        // A CRC failure shows its own text wherever the CRC pass stopped.
        FailCase{"dfu_crc", dfu_package(std::string(kGoodDfu).replace(1000, 1, "\x55")), -1,
                 "DFU file CRC mismatch\n#[2-100]"},
        FailCase{"dfu_crc_small_file", dfu_package(std::string(kSmallDfu).replace(300, 1, "\x55")), -1,
                 "DFU file CRC mismatch\n#[2-100]"},
        FailCase{"dfu_crc_tiny_file", dfu_package(std::string(kTinyDfu).replace(300, 1, "\x55")), -1,
                 "DFU file CRC mismatch\n#[2-100]"},
        // Each refusal of a file whose CRC is right has a code of its own.
        FailCase{"dfu_image_size", dfu_package(dfu_build({.targets = {{{kBase, kElement}}}, .image_size_delta = 1})),
                 -1, "DFU file size error\n#[2-90]"},
        FailCase{"dfu_version", dfu_package(dfu_build({.targets = {{{kBase, kElement}}}, .dfu_version = 0x0100})), -1,
                 "DFU file format error\n#[2-91]"},
        FailCase{"dfu_vendor", dfu_package(dfu_build({.targets = {{{kBase, kElement}}}, .vendor = 0x1209})), -1,
                 "DFU file for other device\n#[2-92]"},
        FailCase{"dfu_no_targets", dfu_package(dfu_build({.targets = {{{kBase, kElement}}}, .declared_targets = 0})),
                 -1, "DFU file target error\n#[2-93]"},
        FailCase{"dfu_unaligned", dfu_package(dfu_with({{kBase + 0x1000, kElement}})), -1,
                 "DFU element not aligned\n#[2-95]"},
        FailCase{"dfu_element_at_0", dfu_package(dfu_with({{0, kElement}})), -1,
                 "DFU element outside flash\n#[2-96]"},
        FailCase{"dfu_beyond_8bit_pages", dfu_package(dfu_with({{kBase, kElement}, {kBase + 256 * 8192, kElement}})),
                 -1, "DFU element outside flash\n#[2-96]"},
        // Not a tar archive: the resource stage fails.
        FailCase{"resources_not_tar", with(Package{}, [](Package& p) {
                     p.resources = "res.tar";
                     p.resources_content = std::string(2048, 'x');
                 }), -1, "Resources: header error\n#[9-3]"}, // refused before the cleanup
        // The second element rewrites the first's page.
        FailCase{"flash_compare", dfu_package(dfu_with({{kBase, kElement}, {kBase, pattern(100, 2)}})), -1,
                 "Flash compare error\n#[4-0]", "DFU element at 0x08000000 stopped after 0 of 20000 bytes"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(UpdateRun, NothingSelectedGoesStraightToCompletedAndResets) {
    write_package(with(dfu_package(kGoodDfu), [](Package& p) {
        p.session =
            "{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false, "
            "\"do_update_917_radio_stack\": false, \"do_update_resources\": false}";
    }));
    const DeviceRun run = run_update();
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(run.outcome, "reset") << run.log;
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown.back().stage, UpdateExecutorTaskStageCompleted);
    EXPECT_EQ(g_shown.back().status, "Restarting...");
    for (const Shown& s : g_shown) {
        EXPECT_TRUE(s.stage == UpdateExecutorTaskStageReadManifest || s.stage == UpdateExecutorTaskStageCompleted)
            << int(s.stage);
    }
    EXPECT_FALSE(fs::exists(card_ext() / ".update_session.json"));
    EXPECT_EQ(sim_flash_counters().page_erases, 0u);
    EXPECT_EQ(reset_pulses_boot_select(), std::vector<bool>{true});
}

TEST(UpdateRun, FirmwarePackageIsWrittenThenTheDeviceResets) {
    write_package(dfu_package(kGoodDfu));
    const DeviceRun run = run_update();
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(run.outcome, "reset") << run.log;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sim_flash_data()), kElement.size()), kElement);
    // Stages in order, each once, ending at Completed with the overall
    // percentage the last flash compare report gave.
    std::vector<int> entered;
    for (const Shown& s : g_shown) {
        if (entered.empty() || entered.back() != s.stage) entered.push_back(s.stage);
    }
    EXPECT_EQ(entered, (std::vector<int>{1, 2, 3, 4, 12}));
    EXPECT_EQ(g_shown.back().percent, 100);
    EXPECT_FALSE(fs::exists(card_ext() / ".update_session.json"));
    EXPECT_NE(run.log.find("DFU targets: 1"), std::string::npos);
    // The session file stays while the stages run and is gone before the
    // success scene (which shows pictures the update may have installed).
    ASSERT_EQ(g_session_file_shown.size(), g_shown.size());
    for (size_t i = 0; i < g_shown.size(); i++) {
        EXPECT_EQ(g_session_file_shown[i], g_shown[i].stage != UpdateExecutorTaskStageCompleted) << g_shown[i].status;
    }
}

// The session file is the record of an update still to apply: without it
// (the update it named was applied) a boot installs nothing and resets.
TEST(UpdateRun, WithoutASessionFileNothingIsInstalledAndTheDeviceResets) {
    write_package(with(dfu_package(kGoodDfu), [](Package& p) { p.session = "<none>"; }));
    const DeviceRun run = run_update();
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(run.outcome, "reset") << run.log;
    EXPECT_NE(run.log.find("No update session: nothing to install"), std::string::npos) << run.log;
    EXPECT_EQ(sim_flash_counters().page_erases, 0u);
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown.back().stage, UpdateExecutorTaskStageCompleted);
    // Nothing is created in its place.
    EXPECT_FALSE(fs::exists(card_ext() / ".update_session.json"));
}

// The executor's observer sees every report, with the same stage, text and
// percentage, each just before the display side shows it.
TEST(UpdateRun, ObserverSeesEveryReportJustBeforeThePanels) {
    struct Seen {
        Shown report;
        size_t shown_before; // reports the display side had at that moment
        bool has_scenes;
    };
    static std::vector<Seen> seen;
    update_executor_set_observer(
        [](const UpdateExecutorReport* r, void* context) {
            EXPECT_EQ(context, &seen);
            seen.push_back({{r->status, r->stage, r->percent}, g_shown.size(), r->has_scenes});
        },
        &seen);
    write_package(dfu_package(kGoodDfu));
    const DeviceRun run = run_update();
    update_executor_set_observer(nullptr, nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(run.outcome, "reset") << run.log;
    ASSERT_EQ(seen.size(), g_shown.size());
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].report.status, g_shown[i].status);
        EXPECT_EQ(seen[i].report.stage, g_shown[i].stage);
        EXPECT_EQ(seen[i].report.percent, g_shown[i].percent);
        EXPECT_EQ(seen[i].shown_before, i);
        EXPECT_FALSE(seen[i].has_scenes) << "this test's display side sets up no scenes";
    }
    EXPECT_EQ(seen.back().report.stage, UpdateExecutorTaskStageCompleted);
}
