// The Debian tools the FAT tests check against (dosfstools, mtools,
// exfatprogs, sfdisk) and the files the tests hand them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The folder for this test's files (made on first use).
std::string fat_test_dir(void);

struct ToolResult {
    int status;
    std::string output; // stdout and stderr
};
// Runs a shell command line.
ToolResult fat_test_run(const std::string& command);
// mtools arguments for an image, or its partition at byte offset `offset`.
std::string fat_test_mtools_image(const std::string& path, uint64_t offset = 0);
// Copies `sectors` sectors from `first` of an image into a file of their own.
std::string fat_test_extract(const std::string& image, uint64_t first, uint64_t sectors, const std::string& name);
std::string fat_test_random_bytes(size_t size, uint32_t seed);
// A sparse image file of `sectors` 512-byte sectors (replacing any).
std::string fat_test_image(const std::string& path, uint64_t sectors);

struct SfdiskPartition {
    uint64_t start;
    uint64_t size;
    unsigned type;
};
// The partitions sfdisk --dump lists; *dump gets its whole output.
std::vector<SfdiskPartition> fat_test_sfdisk_partitions(const std::string& image, std::string* dump);
