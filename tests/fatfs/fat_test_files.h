// Files for the FAT file system tests, written and read through our code.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

// Files written to every volume: names that are plain 8.3, lower case,
// long, with spaces and dots, needing numeric tails, and sizes around the
// sector and cluster edges.
struct FileCase {
    const char* path;
    size_t size;
};
extern const FileCase fat_test_file_cases[9];

// Whole file through f_read in growing odd chunks.
std::string fat_test_read_file(const std::string& path);
// A new file through f_write in growing chunks.
void fat_test_write_file(const std::string& path, const std::string& data);
// The names f_readdir gives for a directory.
std::set<std::string> fat_test_list_dir(const std::string& dir);
// Writes the file table on volume 0 (making its directories), then changes
// it: a rewrite in the middle, an append, a truncation, a removal, and a
// directory made and removed. `contents` gets what each file now holds.
void fat_test_fill_and_change(std::map<std::string, std::string>& contents);
