// The device build fetches cJSON, zlib and libmd from Debian's source
// packages with deb-src lines of its own, made from the machine's apt
// sources (cmake/debian-source.sh). Each case is an apt configuration folder
// and the lines the script must derive from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool_test_support.h"

namespace {

// Runs the shell script on made-up apt folders and compares its whole output, text and order, with
// what each case expects. A case lists files and their contents; the test writes them to a folder
// of its own and points the script there through BRAMBLE_APT_ETC, in place of the machine's
// sources. BRAMBLE_SOURCE_DIR must be set, as the script's path is built from it.
struct SourcesCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files; // path under the apt folder, contents
    const char* expected;                                   // the script's output
};

// In the first case the bracketed options are dropped, and the existing deb-src line, the
// commented line and the vendor's archive add nothing. In the second, 2 URIs times 2 suites make 4
// lines, with the suite changing fastest. The indented "Suites: not-a-field" continues Signed-By
// and must not be read as a field, and stanzas without the deb type or with "Enabled: no" yield
// nothing. Having no Debian archive means empty output, not an error.
const SourcesCase kCases[] = {
    {"OneLineFormat",
        {{"sources.list",
             "# the installer's list\n"
             "deb http://deb.debian.org/debian bookworm main contrib\n"
             "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
             "http://security.debian.org/debian-security bookworm-security main\n"
             "deb-src http://deb.debian.org/debian bookworm main\n"
             "#deb http://deb.debian.org/debian bookworm-backports main\n"},
            {"sources.list.d/vendor.list", "deb https://packages.example.com/apt stable main\n"}},
        "deb-src http://deb.debian.org/debian bookworm main contrib\n"
        "deb-src http://security.debian.org/debian-security bookworm-security main\n"},
    {"Deb822Stanzas",
        {{"sources.list.d/debian.sources",
             "Types: deb deb-src\n"
             "URIs: http://deb.debian.org/debian http://ftp.de.debian.org/debian\n"
             "Suites: bookworm bookworm-updates\n"
             "Components: main\n"
             "Signed-By:\n"
             " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
             " Suites: not-a-field\n"
             " .\n"
             " -----END PGP PUBLIC KEY BLOCK-----\n"
             "\n"
             "# source indexes only: nothing to derive\n"
             "Types: deb-src\n"
             "URIs: http://deb.debian.org/debian\n"
             "Suites: trixie\n"
             "Components: main\n"
             "\n"
             "Types: deb\n"
             "URIs: http://deb.debian.org/debian\n"
             "Suites: bookworm-backports\n"
             "Components: main\n"
             "Enabled: no\n"},
            {"sources.list.d/node.sources",
                "Types: deb\nURIs: https://deb.nodesource.com/node_20.x\nSuites: nodistro\nComponents: main\n"}},
        "deb-src http://deb.debian.org/debian bookworm main\n"
        "deb-src http://deb.debian.org/debian bookworm-updates main\n"
        "deb-src http://ftp.de.debian.org/debian bookworm main\n"
        "deb-src http://ftp.de.debian.org/debian bookworm-updates main\n"},
    {"NoDebianArchive", {{"sources.list", "deb https://packages.example.com/apt stable main\n"}}, ""},
};

class DebianSourceList : public ::testing::TestWithParam<SourcesCase> {};

TEST_P(DebianSourceList, DerivesDebSrcLinesForTheMachinesDebianArchives) {
    const SourcesCase& c = GetParam();
    const std::filesystem::path apt = tool_test_dir("device") / "apt";
    // Made for every case, because the files written next may belong in this subfolder.
    std::filesystem::create_directories(apt / "sources.list.d");
    for (const auto& [path, contents] : c.files) tool_test_write(apt / path, contents);

    const std::string script = std::string(std::getenv("BRAMBLE_SOURCE_DIR")) + "/cmake/debian-source.sh";
    // Merging stderr into the output makes any warning from the script fail the comparison. The
    // single quotes keep paths with spaces whole.
    const ToolTestRun run =
        tool_test_run("BRAMBLE_APT_ETC='" + apt.string() + "' bash '" + script + "' --deb-src-lines 2>&1");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Configurations, DebianSourceList, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<SourcesCase>& info) { return std::string(info.param.name); });

} // namespace
