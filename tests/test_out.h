// The folder that holds the tests' scratch files.
//
// ctest runs every case with BRAMBLE_TEST_OUT set to build/<tree>/test-out.
// A test program started by hand (a debugger, a --gtest_filter run) uses the
// test-out folder of the build tree it was built in, so no case ever writes
// into the source tree or the folder it was started from.

#pragma once

#include <filesystem>

std::filesystem::path bramble_test_out();
