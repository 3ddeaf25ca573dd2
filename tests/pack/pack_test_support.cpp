/*
 * Provides scratch folders, file access and shell commands for the package tests.
 * pack_test_has_program builds on pack_test_run and judges by the exit status alone. pack_test_dir
 * has to be called inside a running test, whose names form the path.
 */
#include "pack_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

fs::path pack_test_dir() {
    const char* out = getenv("BRAMBLE_TEST_OUT");
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(out ? out : "/tmp") / "pack" / (std::string(info->test_suite_name()) + "." + info->name());
    // Leftovers of an earlier run must not reach this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void pack_test_write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<uint8_t> pack_test_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PackTestRun pack_test_run(const std::string& command) {
    PackTestRun run{-1, ""};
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
    // A shell ended by a signal has no exit code and gives -1, as does a failed popen.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool pack_test_has_program(const char* name) {
    return pack_test_run(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
}

std::string pack_test_program() {
    // For a test at build/host/tests/x this gives build/host/bin/bramble-pack.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bramble-pack").string();
}
