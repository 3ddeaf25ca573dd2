// DfuSe writer. All fields little-endian.
#include "pack_dfuse.h"

#include <zlib.h>

#include <cstring>

namespace {

// Builds a DfuSe file in memory as one byte vector. pack_dfuse_build first assembles the single
// target with its elements, because the prefix must state the target's size, then puts prefix,
// target and suffix together. The suffix CRC is computed last, over the bytes already in the
// vector.
constexpr size_t kPrefixSize = 11;
constexpr size_t kTargetPrefixSize = 274;
constexpr size_t kElementHeaderSize = 8;
constexpr size_t kSuffixSize = 16;
constexpr uint16_t kBcdDfu = 0x011A;

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}

} // namespace

// zlib's crc32 ends with an inversion, and the complement takes it back: the bytes "123456789"
// give 0xCBF43926 there and 0x340BC6D9 here.
uint32_t pack_dfu_crc(const uint8_t* data, size_t size) { return ~uint32_t(crc32(0, data, uInt(size))); }

std::vector<uint8_t> pack_dfuse_build(const std::vector<PackDfuElement>& elements, const PackDfuIds& ids) {
    std::vector<uint8_t> target;
    size_t target_size = 0;
    for (const PackDfuElement& e : elements) {
        // Two elements of 100 and 50 bytes count as 108 + 58 = 166; the target's own prefix is not
        // included.
        target_size += kElementHeaderSize + e.data.size();
    }
    const char* signature = "Target";
    target.insert(target.end(), signature, signature + 6);
    target.push_back(0); // alternate setting 0: the internal flash
    put32(target, 1);    // named
    char name[255] = {};
    strncpy(name, "Internal Flash", sizeof name - 1);
    target.insert(target.end(), name, name + sizeof name);
    put32(target, uint32_t(target_size));
    put32(target, uint32_t(elements.size()));
    for (const PackDfuElement& e : elements) {
        put32(target, e.address);
        put32(target, uint32_t(e.data.size()));
        target.insert(target.end(), e.data.begin(), e.data.end());
    }

    std::vector<uint8_t> out;
    const char* dfuse = "DfuSe";
    out.insert(out.end(), dfuse, dfuse + 5);
    out.push_back(1);
    // This size leaves out the 16-byte suffix.
    put32(out, uint32_t(kPrefixSize + target.size()));
    out.push_back(1); // one target
    out.insert(out.end(), target.begin(), target.end());
    put16(out, ids.device);
    put16(out, ids.product);
    put16(out, ids.vendor);
    put16(out, kBcdDfu);
    out.push_back('U');
    out.push_back('F');
    out.push_back('D');
    out.push_back(kSuffixSize);
    put32(out, pack_dfu_crc(out.data(), out.size()));
    return out;
}
