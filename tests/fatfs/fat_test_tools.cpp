// The Debian tools the FAT tests check against, and the tests' files.
#include "fat_test_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include "tests/test_out.h"

// Runs shell commands for the tests and makes the files those commands work on. Output goes into a
// folder named after the running test, so this must be called from inside a test. A slash in a
// parameterized test's name makes nested folders, which mkdir -p allows, and later calls find the
// folder already there. Commands put paths in single quotes, so a path must not contain one.
std::string fat_test_dir(void) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = bramble_test_out().string() + "/fatfs/" + info->test_suite_name() + "." + info->name();
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make " << dir;
    return dir;
}

ToolResult fat_test_run(const std::string& command) {
    // A status of -1 means that the command could not be started or did not exit normally.
    ToolResult r{-1, ""};
    FILE* p = popen(("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // The output is appended by length, so zero bytes survive and binary files can be compared. It
    // is read to the end before pclose, or the child could block on a full pipe.
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string fat_test_mtools_image(const std::string& path, uint64_t offset) {
    return "-i '" + path + (offset ? "@@" + std::to_string(offset) : std::string()) + "'";
}

std::string fat_test_extract(const std::string& image, uint64_t first, uint64_t sectors, const std::string& name) {
    const std::string out = fat_test_dir() + "/" + name;
    // The iflag values make dd count skip and count in bytes while still copying in 1 MiB blocks.
    // Sector 63 becomes skip=32256.
    const ToolResult r = fat_test_run("dd if='" + image + "' of='" + out +
                                      "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
                                      " count=" + std::to_string(sectors * 512) + " conv=sparse status=none");
    if (r.status != 0) ADD_FAILURE() << r.output;
    return out;
}

std::string fat_test_random_bytes(size_t size, uint32_t seed) {
    // The standard fixes mt19937's sequence, so a seed gives the same bytes everywhere.
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

std::string fat_test_image(const std::string& path, uint64_t sectors) {
    // A new file replaces the old one, so no earlier contents remain; ftruncate then makes it a
    // hole that reads as zeros.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(sectors * 512)) != 0) ADD_FAILURE() << "cannot make " << path;
    if (fd >= 0) close(fd);
    return path;
}

std::vector<SfdiskPartition> fat_test_sfdisk_partitions(const std::string& image, std::string* dump) {
    const ToolResult r = fat_test_run("sfdisk --dump '" + image + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    *dump = r.output;
    std::vector<SfdiskPartition> parts;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t s = line.find("start=");
        const size_t z = line.find("size=");
        const size_t t = line.find("type=");
        // Header lines lack these fields and are skipped.
        if (s == std::string::npos || z == std::string::npos || t == std::string::npos) continue;
        // stoull skips blanks and stops at the comma. The type is hexadecimal, so "c" becomes 12.
        parts.push_back({std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5)),
            unsigned(std::stoul(line.substr(t + 5), nullptr, 16))});
    }
    return parts;
}
