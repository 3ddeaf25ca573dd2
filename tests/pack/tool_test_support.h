// Helpers of the tests that run the host programs (bramble-pack, bramble-sim)
// and independent tools: scratch folders, files, commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh folder for the running test under <test output>/<area>; a failing
// test leaves its files there.
std::filesystem::path tool_test_dir(const char* area);
void tool_test_write(const std::filesystem::path& path, const std::string& bytes);
std::vector<uint8_t> tool_test_read(const std::filesystem::path& path);
std::string tool_test_read_text(const std::filesystem::path& path);
// `size` bytes of a pseudo-random pattern, the same for the same seed.
std::string tool_test_pattern(size_t size, unsigned seed);
// Every file and folder under a root ("a/", "a/b.txt") with its contents,
// for before/after comparisons; empty when the root does not exist.
std::map<std::string, std::string> tool_test_tree(const std::filesystem::path& root);
// Runs a shell command; its standard output (add 2>&1 for errors) and exit status.
struct ToolTestRun {
    int status;
    std::string out;
};
ToolTestRun tool_test_run(const std::string& command);
bool tool_test_has_program(const char* name);
// A program of the build (build/host/bin/NAME), next to the tests' folder.
std::string tool_test_program(const char* name);

// Card images as a person makes one with the Debian tools: 64 MiB, an MBR
// with partition 1 ("/bkp", 16 MiB) and partition 2 ("/ext", the rest),
// each a FAT16 volume. Sectors of 512 bytes.
constexpr uint64_t kToolTestBkpStart = 2048, kToolTestBkpSectors = 32768;
constexpr uint64_t kToolTestExtStart = kToolTestBkpStart + kToolTestBkpSectors, kToolTestImageSectors = 131072;
constexpr uint64_t kToolTestExtSectors = kToolTestImageSectors - kToolTestExtStart;
// A shell command with sbin on the PATH (sfdisk, mkfs.fat, fsck.fat) and
// its errors in the output.
ToolTestRun tool_test_sbin_run(const std::string& command);
// True when sfdisk, mkfs.fat, fsck.fat and mtools are installed; else prints
// which one is missing.
bool tool_test_has_card_tools();
// Makes the image; a failed step's status and output.
ToolTestRun tool_test_make_card_image(const std::filesystem::path& image);
// The mtools "-i" argument naming the image's "/ext" volume.
std::string tool_test_card_ext_volume(const std::filesystem::path& image);
