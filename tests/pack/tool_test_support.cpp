/*
 * Gives the host tool tests their scratch folders, whole-file reads and writes, shell runs and a
 * partitioned FAT card image. Shell commands all pass through tool_test_run, which returns output
 * and exit status and never fails the test itself, so callers must look at the status. The image
 * builder and the mtools volume string share the same sector constants, which keeps both pointing
 * at the same partition.
 */
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/test_out.h"

namespace fs = std::filesystem;

// Works only inside a running test, since the folder is named after it, such as
// pack/PackCommand.ExitStatusAndErrorLines. A second call in the same test wipes what the first
// one collected. Nothing is removed afterwards, so results can be inspected.
fs::path tool_test_dir(const char* area) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = bramble_test_out() / area / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void tool_test_write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so a command started
    // next sees the whole file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as empty, not as an error.
std::vector<uint8_t> tool_test_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tool_test_read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = tool_test_read(path);
    return std::string(bytes.begin(), bytes.end());
}

// A linear congruential generator: the same size and seed give the same bytes. The byte is taken
// from bit 16 up because the low bits of such a generator repeat quickly.
std::string tool_test_pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return out;
}

// Folder keys end in a slash, which tells an empty folder from an empty file. A missing root gives
// an empty map.
std::map<std::string, std::string> tool_test_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        tree[fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "")] =
            e.is_directory() ? "" : tool_test_read_text(e.path());
    }
    return tree;
}

ToolTestRun tool_test_run(const std::string& command) {
    ToolTestRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    // -1 means the shell could not be started or was ended by a signal; a command that is not
    // found gives the shell's 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool tool_test_has_program(const char* name) {
    return tool_test_run(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
}

std::string tool_test_program(const char* name) {
    // Follows the running test binary two folders up and then into bin, so the tools come from the
    // same build as the test.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

ToolTestRun tool_test_sbin_run(const std::string& command) {
    return tool_test_run("PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " 2>&1");
}

bool tool_test_has_card_tools() {
    for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mdir", "mtype"}) {
        if (tool_test_sbin_run(std::string("command -v ") + tool).status != 0) {
            printf("skipped: %s is not installed (tools/apt.d/sdcard.txt)\n", tool);
            return false;
        }
    }
    return true;
}

ToolTestRun tool_test_make_card_image(const fs::path& image) {
    ToolTestRun r =
        tool_test_sbin_run("truncate -s " + std::to_string(kToolTestImageSectors * 512) + " '" + image.string() + "'");
    if (r.status != 0) return r;
    std::ostringstream table;
    // The doubled backslashes leave \n in the text for the shell's printf to turn into line
    // breaks. Partition type 6 is FAT16.
    table << "label: dos\\nstart=" << kToolTestBkpStart << ", size=" << kToolTestBkpSectors
          << ", type=6\\nstart=" << kToolTestExtStart << ", size=" << kToolTestExtSectors << ", type=6\\n";
    r = tool_test_sbin_run(
        "printf '" + table.str() + "' | sfdisk -q --no-reread --no-tell-kernel '" + image.string() + "'");
    if (r.status != 0) return r;
    // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks, hence the division by
    // 2.
    r = tool_test_sbin_run("mkfs.fat -F 16 -n BKP --offset " + std::to_string(kToolTestBkpStart) + " '" +
                           image.string() + "' " + std::to_string(kToolTestBkpSectors / 2));
    if (r.status != 0) return r;
    return tool_test_sbin_run("mkfs.fat -F 16 -n 'BRAMBLE SD' --offset " + std::to_string(kToolTestExtStart) + " '" +
                              image.string() + "' " + std::to_string(kToolTestExtSectors / 2));
}

std::string tool_test_card_ext_volume(const fs::path& image) {
    // mtools expects a byte offset after @@: a partition at sector 2048 would give 1048576.
    return "-i '" + image.string() + "@@" + std::to_string(kToolTestExtStart * 512) + "'";
}
