// DfuSe writer and checker. All fields little-endian.
#include "pack_dfuse.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace {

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

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

} // namespace

uint32_t pack_dfu_crc(const uint8_t* data, size_t size) { return ~uint32_t(crc32(0, data, uInt(size))); }

std::vector<uint8_t> pack_dfuse_build(const std::vector<PackDfuElement>& elements, const PackDfuIds& ids) {
    std::vector<uint8_t> target;
    size_t target_size = 0;
    for (const PackDfuElement& e : elements) {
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

PackDfuCheck pack_dfuse_check(const std::vector<uint8_t>& file, const PackDfuIds& ids) {
    PackDfuCheck check;
    auto& problems = check.problems;
    if (file.size() < kPrefixSize + kSuffixSize) {
        problems.push_back("DFU file too short (" + std::to_string(file.size()) + " bytes)");
        return check;
    }
    // The device sums the whole file, stored CRC included: a file that
    // matches its CRC folds to all ones.
    if (uint32_t(crc32(0, file.data(), uInt(file.size()))) != 0xFFFFFFFFu) {
        problems.push_back("DFU CRC mismatch: stored " + hex32(get32(&file[file.size() - 4])) + ", computed " +
                           hex32(pack_dfu_crc(file.data(), file.size() - 4)));
    }
    const uint8_t* prefix = file.data();
    if (memcmp(prefix, "DfuSe", 5) != 0) {
        problems.push_back("DFU prefix signature is not \"DfuSe\"");
    }
    if (prefix[5] != 1) {
        problems.push_back("DFU prefix version " + std::to_string(prefix[5]) + ", expected 1");
    }
    if (get32(prefix + 6) != file.size() - kSuffixSize) {
        problems.push_back("DFU image size " + std::to_string(get32(prefix + 6)) + ", expected " +
                           std::to_string(file.size() - kSuffixSize));
    }
    const uint8_t* suffix = &file[file.size() - kSuffixSize];
    if (suffix[11] != kSuffixSize) {
        problems.push_back("DFU suffix length " + std::to_string(suffix[11]) + ", expected 16");
    }
    if (get16(suffix + 6) != kBcdDfu) {
        problems.push_back("DFU suffix bcdDFU " + hex32(get16(suffix + 6)) + ", expected 0x0000011A");
    }
    if (get16(suffix + 4) != ids.vendor || get16(suffix + 2) != ids.product || get16(suffix) != ids.device) {
        char text[96];
        snprintf(text, sizeof text, "DFU suffix ids %04X:%04X device %04X, expected %04X:%04X device %04X",
            get16(suffix + 4), get16(suffix + 2), get16(suffix), ids.vendor, ids.product, ids.device);
        problems.push_back(text);
    }
    const unsigned n_targets = prefix[10];
    if (n_targets == 0) {
        problems.push_back("DFU file has no targets");
    }
    // The target walk reads to the file's end; it does not stop at the suffix.
    size_t pos = kPrefixSize;
    for (unsigned t = 0; t < n_targets; t++) {
        if (pos + kTargetPrefixSize > file.size()) {
            problems.push_back("DFU target " + std::to_string(t) + " prefix is cut short");
            return check;
        }
        const uint32_t n_elements = get32(&file[pos + 270]);
        pos += kTargetPrefixSize;
        for (uint32_t e = 0; e < n_elements; e++) {
            if (pos + kElementHeaderSize > file.size()) {
                problems.push_back(
                    "DFU target " + std::to_string(t) + " element " + std::to_string(e) + " header is cut short");
                return check;
            }
            const uint32_t address = get32(&file[pos]);
            const uint32_t size = get32(&file[pos + 4]);
            pos += kElementHeaderSize;
            const std::string where = "DFU element at " + hex32(address) + " (" + std::to_string(size) + " bytes)";
            if (size > file.size() - pos) {
                problems.push_back(where + " runs past the end of the file");
                return check;
            }
            if (address % kPackFlashPageSize != 0) {
                problems.push_back(where + " does not start on an 8192-byte page");
            } else if (address < kPackFlashBase || uint64_t(address) + size >= kPackFlashEnd) {
                check.warnings.push_back(where + " lies outside the flash; the device skips it");
            }
            check.elements.push_back(
                {address, std::vector<uint8_t>(file.begin() + long(pos), file.begin() + long(pos + size))});
            pos += size;
        }
    }
    return check;
}
