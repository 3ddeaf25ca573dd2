// Running update code on a fresh virtual device over a host card.
#include "tests/update/update_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/storage_host/storage_host.h"
#include "tests/hal/hal_fixture.h"
#include "tests/storage/storage_service_fixture.h"
#include "tests/test_out.h"

namespace update_test {

namespace {

// Prepares a host folder as the device's card, boots the simulated MCU over it and runs a test
// body with the storage service started. The helpers share one card path, so files written before
// the run are what the device then sees. The rest builds test data: an identity file, CRCs, fill
// patterns and complete DfuSe images, whose multi-byte fields are appended lowest byte first.
void put_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(char((value >> (8 * i)) & 0xFF));
}

fs::path test_dir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return bramble_test_out() / "update" / (std::string(info->test_suite_name()) + "." + info->name());
}

} // namespace

fs::path card_ext() {
    // Runs once per process, on the first call: the folder is wiped then, and later calls return
    // the same path without touching the files.
    static const fs::path ext = [] {
        fs::remove_all(test_dir());
        fs::create_directories(test_dir() / "bkp");
        fs::create_directories(test_dir() / "ext");
        return test_dir() / "ext";
    }();
    return ext;
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

DeviceRun run_with_storage(const SimMcuConfig& mcu, const std::function<void(Storage*)>& body) {
    const fs::path ext = card_ext();
    storage_host_reset();
    // Volume 0 is the backup area and volume 1 the card; they are sibling folders on the host.
    storage_host_set_volume(0, (ext.parent_path() / "bkp").string(), STORAGE_HOST_BKP_SIZE_DEFAULT);
    storage_host_set_volume(1, ext.string(), STORAGE_HOST_EXT_SIZE_DEFAULT);
    sim_mcu_init(mcu);
    return storage_test::with_storage([&body](Storage* storage) {
        // The image's early start-up steps: cycle counter, clocks, identity.
        hal_bring_up_early();
        body(storage);
    });
}

SimMcuConfig mcu_with_flash_size(uint32_t size_kb) {
    SimMcuConfig config;
    const fs::path path = card_ext().parent_path() / "identity.txt";
    write_file(path, "flash_size_kb = " + std::to_string(size_kb) +
                         "\notp1.model = BRAMBLE1\notp1.target = " + std::to_string(sim_mcu_build_hw_target()) + "\n");
    config.identity_path = path.string();
    return config;
}

uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // Subtracting the low bit from zero gives a mask of all ones or zero, so the polynomial is
        // applied only when that bit was set.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string dfu_build(const DfuFileLayout& layout) {
    std::string targets;
    for (const auto& elements : layout.targets) {
        std::string body;
        for (const DfuElement& e : elements) {
            put_le(body, e.address, 4);
            put_le(body, uint32_t(e.data.size()), 4);
            body += e.data;
        }
        std::string prefix = "Target";
        prefix.push_back(0);  // alternate setting
        put_le(prefix, 1, 4); // named
        std::string name = "Firmware";
        name.resize(255, '\0');
        prefix += name;
        put_le(prefix, uint32_t(body.size()), 4);
        put_le(prefix, uint32_t(elements.size()), 4);
        targets += prefix + body;
    }
    std::string file = "DfuSe";
    file.push_back(1);
    put_le(file, uint32_t(11 + targets.size() + layout.image_size_delta), 4);
    file.push_back(char(layout.declared_targets >= 0 ? layout.declared_targets : int(layout.targets.size())));
    file += targets;
    put_le(file, layout.device, 2);
    put_le(file, layout.product, 2);
    put_le(file, layout.vendor, 2);
    put_le(file, layout.dfu_version, 2);
    file += "UFD";
    file.push_back(16);
    // The suffix stores the CRC register without its final inversion.
    put_le(file, ~crc32(file), 4);
    return file;
}

std::string pattern(size_t size, uint8_t seed) {
    std::string out(size, '\0');
    // i * 7 alone repeats every 256 bytes, so all 8192-byte pages would look alike. The page term
    // adds 31 per page: with seed 0, byte 0 is 0 and byte 8192 is 31.
    for (size_t i = 0; i < size; i++) out[i] = char((i * 7 + (i >> 13) * 31 + seed) & 0xFF);
    return out;
}

} // namespace update_test
