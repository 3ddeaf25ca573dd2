// CRC-32 of whole files through the storage service, against zlib, with the
// progress reports of a read in 512-byte chunks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "lib/toolbox/crc32_calc.h"
#include "tests/storage/storage_service_fixture.h"

namespace {

using namespace storage_test;

void record_progress(uint8_t progress, void* context) { static_cast<std::vector<int>*>(context)->push_back(progress); }

TEST(Crc32CalcFile, AgreesWithZlibAndReportsEveryWholeChunk) {
    HostCard card;
    card.create();
    struct {
        const char* name;
        size_t size;
        std::vector<int> progress;
    } files[] = {
        {"empty.bin", 0, {}}, {"short.bin", 100, {}}, {"chunks.bin", 1536, {33, 66, 100}},
        {"tail.bin", 1500, {34, 68}}, // the short last chunk reports nothing
    };
    std::mt19937 rng(3);
    std::vector<std::string> contents;
    for (const auto& f : files) {
        std::string data(f.size, '\0');
        for (auto& c : data) c = char(rng());
        write_host_file(card.ext() / f.name, data);
        contents.push_back(data);
    }
    with_storage([&](Storage* s) {
        for (size_t i = 0; i < std::size(files); i++) {
            File* file = storage_file_alloc(s);
            ASSERT_TRUE(
                storage_file_open(file, (std::string("/ext/") + files[i].name).c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
            // The sum starts at the file's beginning wherever the handle stands.
            storage_file_seek(file, 7, true);
            std::vector<int> progress;
            const uint32_t crc = crc32_calc_file(file, record_progress, &progress);
            const auto* bytes = reinterpret_cast<const Bytef*>(contents[i].data());
            EXPECT_EQ(crc, uint32_t(::crc32(0, bytes, uInt(contents[i].size())))) << files[i].name;
            EXPECT_EQ(progress, files[i].progress) << files[i].name;
            EXPECT_EQ(crc32_calc_file(file, nullptr, nullptr), crc) << files[i].name;
            storage_file_free(file);
        }
    });
    card.remove_if_passed();
}

} // namespace
