// MD5 for the package builder, over libmd.

#include "pack_md5.h"

// Wraps libmd's streaming MD5: init, any number of updates, then one final that yields the 16 raw
// bytes. pack_md5_hex runs that sequence on one buffer and writes each byte high digit first, so
// 0x0A becomes "0a".
void pack_md5_init(PackMd5* md5) { MD5Init(&md5->context); }

void pack_md5_update(PackMd5* md5, const void* data, size_t size) {
    MD5Update(&md5->context, static_cast<const uint8_t*>(data), size);
}

std::array<uint8_t, 16> pack_md5_final(PackMd5* md5) {
    std::array<uint8_t, 16> digest{};
    MD5Final(digest.data(), &md5->context);
    return digest;
}

std::string pack_md5_to_hex(const std::array<uint8_t, 16>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

std::string pack_md5_hex(const void* data, size_t size) {
    PackMd5 md5;
    pack_md5_init(&md5);
    pack_md5_update(&md5, data, size);
    return pack_md5_to_hex(pack_md5_final(&md5));
}
