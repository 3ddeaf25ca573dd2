// The scene manager: order of handler calls, data blocks, empty stacks and
// the misuse that stops the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/gui/scene_manager.h"
#include "tests/core/device_fixture.h"

namespace {

// Drives a manager with three small scenes inside a simulated device run and compares the handler
// calls with a written-out list. The handlers get the test's Journal as their context and append a
// line to it, so the vector keeps the order in which the manager called them. Each test passes its
// steps to with_manager, which allocates the manager before them and frees it after them. The
// expectations are checked once the run has ended, on values copied out to the test's locals.
struct Journal {
    std::vector<std::string> calls;
    // Set by with_manager before the body runs. The handlers read it, so no scene may be entered
    // until alloc has returned and this is filled in.
    SceneManager* manager = nullptr;
};

struct Counter {
    // Has no initial value here: the counting relies on the manager handing out a zeroed block.
    int entered;
};

template <int Id>
void on_enter(void* context) {
    auto* j = static_cast<Journal*>(context);
    j->calls.push_back("enter " + std::to_string(Id));
    // Scene 2 has a data size of 0 and gets a null block, so counting there would write through
    // null.
    if (Id != 2) static_cast<Counter*>(scene_manager_get_scene_data(j->manager, Id))->entered++;
}
template <int Id>
void on_exit(void* context) {
    auto* j = static_cast<Journal*>(context);
    // The exit handler still finds its own data.
    j->calls.push_back(
        "exit " + std::to_string(Id) + (scene_manager_get_current_scene_id(j->manager) == Id ? "" : " (not on top)"));
}
template <int Id>
bool on_event(const SceneManagerEvent* event, void* context) {
    static_cast<Journal*>(context)->calls.push_back("event " + std::to_string(Id) + ":" + std::to_string(event->event));
    // Scene 0 alone claims its events; an event sent to scene 1 therefore comes back as false.
    return Id == 0;
}

const Scene kScene0 = {on_enter<0>, on_exit<0>, on_event<0>, sizeof(Counter)};
const Scene kScene1 = {on_enter<1>, on_exit<1>, on_event<1>, sizeof(Counter)};
const Scene kScene2 = {on_enter<2>, on_exit<2>, on_event<2>, 0};
// A scene's id is its index here, so the template number of the handlers must match the position.
const SceneArray kScenes = {&kScene0, &kScene1, &kScene2};

// The free is part of the run, so a scene still on top gets its exit logged at the end. When the
// body stops the device, the free is not reached and that last exit is missing from the list.
DeviceRun with_manager(Journal& j, const std::function<void(SceneManager*)>& body) {
    return run_firmware([&] {
        // The count of 3 makes id 3 the first one out of range, which the misuse cases use.
        j.manager = scene_manager_alloc(&kScenes, 3, &j);
        body(j.manager);
        scene_manager_free(j.manager);
    });
}

using Calls = std::vector<std::string>;

TEST(SceneManager, ChangesCallExitOfTheOldSceneThenEnterOfTheNew) {
    Journal j;
    bool replaced = false, handled = false;
    DeviceRun run = with_manager(j, [&](SceneManager* m) {
        scene_manager_next_scene(m, 0);
        scene_manager_next_scene(m, 1);
        replaced = scene_manager_replace_current_scene(m, 1); // the same id: exit then enter
        handled = scene_manager_handle_custom_event(m, 7);
        scene_manager_replace_current_scene(m, 2);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(handled); // scene 1 answers false
    // The closing "exit 2" comes from the free. Scene 0 is still below on the stack then, but it
    // had its exit when scene 1 covered it and gets no second one.
    EXPECT_EQ(j.calls,
        (Calls{"enter 0", "exit 0", "enter 1", "exit 1", "enter 1", "event 1:7", "exit 1", "enter 2", "exit 2"}));
}

TEST(SceneManager, DataBlocksAreZeroedOnceAndKeptAcrossVisits) {
    Journal j;
    int entered = 0;
    // Starts as a non-null value, so the null seen later must have come from the call.
    void* none = reinterpret_cast<void*>(1);
    DeviceRun run = with_manager(j, [&](SceneManager* m) {
        scene_manager_next_scene(m, 0);
        scene_manager_next_scene(m, 2);
        none = scene_manager_get_scene_data(m, 2);
        // Scene 0 is now on the stack twice, and both visits share one block: the first enter made
        // the count 1, this one makes it 2. A fresh or cleared block would give 1.
        scene_manager_replace_current_scene(m, 0);
        entered = static_cast<Counter*>(scene_manager_get_scene_data(m, 0))->entered;
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(entered, 2);
}

TEST(SceneManager, AnEmptyStackAnswersFalseAndCallsNothing) {
    Journal j;
    bool replaced = true, handled = true;
    DeviceRun run = with_manager(j, [&](SceneManager* m) {
        replaced = scene_manager_replace_current_scene(m, 1);
        handled = scene_manager_handle_custom_event(m, 0);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(handled);
    EXPECT_TRUE(j.calls.empty()); // freeing an empty manager calls nothing either
}

struct MisuseCase {
    const char* name;
    void (*body)(SceneManager*);
    std::vector<std::string> calls; // what ran before the refused call
};

const MisuseCase kMisuse[] = {
    {"NextWithTheCountAsId", [](SceneManager* m) { scene_manager_next_scene(m, 3); }, {}},
    {"ReplaceWithTheCountAsId",
        [](SceneManager* m) {
            scene_manager_next_scene(m, 0);
            // The list for this case has no "exit 0": the id is refused before the old scene is
            // left.
            scene_manager_replace_current_scene(m, 3);
        },
        {"enter 0"}},
    {"DataOfASceneBelowTheTop",
        [](SceneManager* m) {
            scene_manager_next_scene(m, 0);
            scene_manager_next_scene(m, 1);
            // Scene 0 is on the stack and has a block, but scene 1 covers it; data is given out
            // for the top scene alone.
            scene_manager_get_scene_data(m, 0);
        },
        {"enter 0", "exit 0", "enter 1"}},
    {"CurrentIdOfAnEmptyStack", [](SceneManager* m) { scene_manager_get_current_scene_id(m); }, {}},
};

class SceneManagerMisuse : public testing::TestWithParam<MisuseCase> {};

// Each case boots a device of its own (one per process).
TEST_P(SceneManagerMisuse, StopsTheDeviceBeforeAnyHandlerOfTheBadCallRuns) {
    Journal j;
    DeviceRun run = with_manager(j, GetParam().body);
    EXPECT_TRUE(run.crashed);
    EXPECT_NE(run.crash_message.find("opal_check failed"), std::string::npos) << run.crash_message;
    EXPECT_EQ(j.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, SceneManagerMisuse, testing::ValuesIn(kMisuse),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

} // namespace
