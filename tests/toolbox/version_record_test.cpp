// The build's version record: layout constants, the build's values, and the
// source revision checked against git itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "lib/version/version.h"

namespace {

// Runs a shell command and returns its standard output without the trailing line ends. The
// revision test uses it to ask git about the source tree, while the other tests look at the
// version record and its getters directly. An empty result stands for a command that could not
// start, exited with an error or printed nothing, and callers take it as failure.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The exit status is known only once the output has been read to its end; on an error,
    // whatever was printed is dropped.
    if (pclose(p) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(VersionRecord, CarriesLayoutAndBuildValues) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, BRAMBLE_HW_TARGET);
    // regex_match must cover the whole string, but it checks the form alone: "2024-99-99" would
    // pass.
    EXPECT_TRUE(std::regex_match(v->build_date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << v->build_date;
    EXPECT_STRNE(v->version, "");
    EXPECT_STRNE(v->firmware_origin, "");
    EXPECT_STREQ(version_get_gitbranchnum(), "0");
}

TEST(VersionRecord, GettersAnswerTheGivenRecordOrTheRunningOne) {
    // Filled by position, so this list must follow the order of the members in Version.
    const Version other = {VERSION_MAGIC, 1, 1, "abc", "feature", "2001-02-03", "9.9", 3, true, "o", "g"};
    EXPECT_STREQ(version_get_githash(&other), "abc");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_builddate(&other), "2001-02-03");
    EXPECT_STREQ(version_get_version(&other), "9.9");
    EXPECT_EQ(version_get_target(&other), 3);
    EXPECT_TRUE(version_get_dirty_flag(&other));

    const Version* running = version_get();
    EXPECT_STREQ(version_get_githash(nullptr), running->git_hash);
    EXPECT_STREQ(version_get_gitbranch(nullptr), running->git_branch);
    EXPECT_STREQ(version_get_builddate(nullptr), running->build_date);
    EXPECT_STREQ(version_get_version(nullptr), running->version);
    EXPECT_EQ(version_get_target(nullptr), running->target);
    EXPECT_EQ(version_get_dirty_flag(nullptr), running->build_is_dirty);
}

// The revision in the record names a commit of the source tree's repository
// (or reads "unknown" where the tree has no git). Commits made after the
// build keep it valid.
TEST(VersionRecord, RevisionIsACommitOfTheSourceTree) {
    const char* source = getenv("BRAMBLE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // The quotes keep a path with spaces together as one argument, and the final space separates
    // the subcommand added later.
    const std::string git = std::string("git -C '") + source + "' ";
    if (run(git + "rev-parse --short=8 HEAD 2>/dev/null").empty()) {
        EXPECT_STREQ(version_get()->git_hash, "unknown");
        GTEST_SKIP() << "no git repository at " << source;
    }
    const std::string hash = version_get()->git_hash;
    // Stops the test before text of another form is put, unquoted, into the command below.
    ASSERT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{8,}"))) << hash;
    // Git prints the object's type, so a hash naming a tree or a file fails too; an unknown hash
    // makes git exit with an error and gives an empty string.
    EXPECT_EQ(run(git + "cat-file -t " + hash + " 2>/dev/null"), "commit") << hash;
}

} // namespace
