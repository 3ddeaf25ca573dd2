// A card made of two fresh host directories, for the storage tests. Each
// test gets its own folder under the test output directory, removed again
// when the test passes (kept for a look when it fails).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "applications/services/storage/filesystem_api_defines.h"
#include "sim/storage_host/storage_host.h"
#include "tests/test_out.h"

// Results print with their text in failure messages.
inline void PrintTo(FS_Error error, std::ostream* os) {
    *os << int(error) << " (" << filesystem_api_error_get_desc(error) << ")";
}

namespace storage_test {

namespace fs = std::filesystem;

inline fs::path make_card_folder() {
    const fs::path base = bramble_test_out();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = base / "storage" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bkp");
    fs::create_directories(dir / "ext");
    return dir;
}

inline void write_host_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets up the card before each test.
class HostCard {
public:
    void create(uint64_t bkp_size = STORAGE_HOST_BKP_SIZE_DEFAULT, uint64_t ext_size = STORAGE_HOST_EXT_SIZE_DEFAULT) {
        dir_ = make_card_folder();
        storage_host_reset();
        storage_host_set_volume(0, (dir_ / "bkp").string(), bkp_size);
        storage_host_set_volume(1, (dir_ / "ext").string(), ext_size);
    }
    void remove_if_passed() {
        if (!dir_.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir_);
    }
    fs::path bkp() const { return dir_ / "bkp"; }
    fs::path ext() const { return dir_ / "ext"; }
    fs::path root() const { return dir_; }

private:
    fs::path dir_;
};

} // namespace storage_test
