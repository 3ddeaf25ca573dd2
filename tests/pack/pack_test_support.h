// Helpers of the package tests: scratch folders, files, host commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder for the running test under the test output folder.
std::filesystem::path pack_test_dir();
void pack_test_write(const std::filesystem::path& path, const std::string& bytes);
std::vector<uint8_t> pack_test_read(const std::filesystem::path& path);
// Runs a shell command; its standard output (and error when asked) and exit status.
struct PackTestRun {
    int status;
    std::string out;
};
PackTestRun pack_test_run(const std::string& command);
bool pack_test_has_program(const char* name);
// build/host/bin/bramble-pack, next to this test's folder.
std::string pack_test_program();
