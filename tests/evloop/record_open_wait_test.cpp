// Records: opening waits until the record exists (this orders the services'
// start-up) and only the opener waits.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "core/record.h"
#include "tests/core/device_fixture.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"

namespace {

using Trace = std::vector<std::string>;

// Only the addresses matter, the values are never read. Two separate objects let a test notice
// when a record hands back the wrong one.
int gui_instance;
int storage_instance;

std::string same(void* opened, void* expected) { return opened == expected ? "same pointer" : "other pointer"; }

TEST(RecordOpen, WaitsForTheCreateWhileOtherThreadsRun) {
    EvloopRun run = evloop_run([] {
        // Higher priority than "Test": it runs at once and blocks in open.
        evloop_thread_start("Opener", OpalThreadPriorityHigh, [] {
            evloop_trace_at("opening gui");
            void* gui = opal_record_open("gui");
            evloop_trace_at("opened gui, " + same(gui, &gui_instance));
        });
        evloop_thread_start("Worker", OpalThreadPriorityNormal, [] {
            for (int i = 0; i < 3; i++) {
                evloop_trace_at("worker step");
                opal_delay_tick(10);
            }
        });
        opal_delay_tick(25);
        evloop_trace_at("creating gui");
        opal_record_create("gui", &gui_instance);
        evloop_trace_at("created gui");
        opal_delay_tick(20);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{
                             "0 opening gui",
                             "0 worker step",
                             "10 worker step",
                             "20 worker step",
                             "25 creating gui",
                             "25 opened gui, same pointer", // the opener outranks the creator
                             "25 created gui",
                         }));
}

TEST(RecordOpen, OneCreateReleasesEveryWaiter) {
    EvloopRun run = evloop_run([] {
        for (const char* name : {"First", "Second"}) {
            evloop_thread_start(name, OpalThreadPriorityHigh, [name] {
                void* storage = opal_record_open("storage");
                evloop_trace_at(std::string(name) + " " + same(storage, &storage_instance));
            });
        }
        opal_delay_tick(5);
        // A name compared by content, not by the address of the text.
        static char name[] = "storage";
        opal_record_create(name, &storage_instance);
        opal_delay_tick(5);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"5 First same pointer", "5 Second same pointer"}));
}

TEST(RecordOpen, CloseKeepsTheInstanceAndReopeningReturnsAtOnce) {
    EvloopRun run = evloop_run([] {
        opal_record_create("power", &gui_instance);
        void* first = opal_record_open("power");
        opal_record_close("power");
        // Taken after the close, when nobody holds the record any more. A difference of 0 below
        // means that the second open found it still registered and did not wait.
        uint32_t before = opal_get_tick();
        void* again = opal_record_open("power");
        evloop_trace(same(first, &gui_instance) + ", " + same(again, &gui_instance));
        evloop_trace("waited " + std::to_string(opal_get_tick() - before));
        opal_record_close("power");
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"same pointer, same pointer", "waited 0"}));
}

struct RecordMisuseCase {
    const char* name;
    std::function<void()> body;
};

// Test names and failure messages show the row by its name.
void PrintTo(const RecordMisuseCase& row, std::ostream* out) { *out << row.name; }

class RecordMisuse : public testing::TestWithParam<RecordMisuseCase> {};

// All rows end in the same opal_check message, so unlike the pubsub table these rows carry no
// message of their own.
TEST_P(RecordMisuse, EndsInCrashReport) {
    EvloopRun run = evloop_run(GetParam().body);
    EXPECT_TRUE(run.crashed);
    EXPECT_NE(run.log.find(evloop_crash_head("Test", "opal_check failed")), std::string::npos) << run.log;
}

const RecordMisuseCase kRecordMisuseCases[] = {
    {"SecondCreateOfOneName",
        [] {
            opal_record_create("gui", &gui_instance);
            opal_record_create("gui", &storage_instance);
        }},
    {"CloseOfNameNeverOpenedOrCreated", [] { opal_record_close("front_display"); }},
    {"CreateWithNullName", [] { opal_record_create(nullptr, &gui_instance); }},
    {"OpenWithNullName", [] { opal_record_open(nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecordMisuse, testing::ValuesIn(kRecordMisuseCases),
    [](const testing::TestParamInfo<RecordMisuseCase>& info) { return std::string(info.param.name); });

// The registry exists only once the runtime is prepared; a record call at
// the reset entry, before that, is misuse reported from "main".
TEST(RecordMisuseBeforeInit, OpenBeforeTheRegistryExistsEndsInCrashReport) {
    DeviceRunOptions options;
    // The hook runs ahead of the runtime, so the crash comes before the empty body could matter.
    options.before_runtime = [] { opal_record_open("storage"); };
    DeviceRun run = run_firmware([] {}, options);
    EXPECT_TRUE(run.crashed);
    // No "Test" thread exists yet, so the report names "main" and evloop_crash_head with "Test"
    // would not match. The search leaves out the colour codes in front.
    EXPECT_NE(run.log.find("[CRASH][main] opal_check failed"), std::string::npos) << run.log;
}

} // namespace
