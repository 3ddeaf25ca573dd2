// The installed resource manifest is card content: a line longer than any
// entry can need (an "F" line with a 10-digit size and the card's longest
// path, 260 characters: 306 bytes) is skipped with a warning in both walking
// directions instead of being read into memory whole, and the entries around
// it are still found.
#include <gtest/gtest.h>

#include "lib/opal/core/memmgr.h"
#include "lib/toolbox/update_lib/resources/resource_manifest.h"
#include "tests/update/update_fixture.h"

using namespace update_test;

namespace {

const std::string kHash = "00112233445566778899aabbccddeeff";
constexpr size_t kHeapFloor = 1u << 20;

std::string file_line(const std::string& size, const std::string& path) {
    return "F:" + kHash + ":" + size + ":" + path;
}

struct LineCase {
    const char* name;
    std::string line;
    bool kept; // read as an entry, else skipped with the warning
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LineCase>& line_cases() {
    static const std::vector<LineCase> cases = {
        // 2 + 33 + 11 + 260 = 306 bytes: the longest line an entry needs.
        {"FileLineOfTheLongestPath", file_line("4294967295", std::string(260, 'p')), true},
        {"FileLineOneByteLonger", file_line("4294967295", std::string(261, 'p')), false},
        {"FolderLineOfTheLongestPath", "D:" + std::string(304, 'd'), true},
        {"FolderLineOneByteLonger", "D:" + std::string(305, 'd'), false},
        // What a damaged or hostile card holds: one line of 400,000 characters.
        {"FileLineOf400000Characters", file_line("1", std::string(400000 - 46, 'x')), false},
        {"UnknownKindOf400000Characters", std::string(400000, 'Z'), false},
    };
    return cases;
}

class ResourceManifestLineBound : public testing::TestWithParam<LineCase> {};

TEST_P(ResourceManifestLineBound, LongerLinesAreSkippedWithAWarningInBothDirections) {
    const LineCase& c = GetParam();
    write_file(card_ext() / "Manifest", "V:1\n" + file_line("12", "a.bin") + "\n" + c.line + "\r\nD:icons\n");
    std::vector<std::string> forward, backward;
    size_t min_free = 0;
    const DeviceRun run = run_with_storage({}, [&](Storage* storage) {
        ResourceManifestReader* r = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(r, "/ext/Manifest"));
        for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(r)) != nullptr;) {
            forward.push_back(opal_string_get_cstr(e->name));
        }
        for (ResourceManifestEntry* e; (e = resource_manifest_reader_previous(r)) != nullptr;) {
            backward.push_back(opal_string_get_cstr(e->name));
        }
        resource_manifest_reader_free(r);
        min_free = xPortGetMinimumEverFreeHeapSize();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    std::vector<std::string> expected = {"1", "a.bin"};
    if (c.kept) expected.push_back(c.line.substr(c.line.rfind(':') + 1));
    expected.push_back("icons");
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
    const std::string warning = "Skipping a line of " + std::to_string(c.line.size()) + " bytes: longer than 306";
    EXPECT_EQ(run.log.find(warning) != std::string::npos, !c.kept) << run.log.substr(0, 4000);
    EXPECT_GT(min_free, kHeapFloor);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResourceManifestLineBound, testing::ValuesIn(line_cases()),
    [](const auto& info) { return info.param.name; });

} // namespace
