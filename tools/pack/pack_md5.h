// MD5 message digest, for the hashes of the resource manifest's file lines:
// libmd's implementation (Debian's libmd), the one the device's archive check
// uses, behind the hex form the manifest writes. Feed bytes in any number of
// pieces; the digest is taken once at the end.
#pragma once

#include <md5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct PackMd5 {
    MD5_CTX context;
};

void pack_md5_init(PackMd5* md5);
void pack_md5_update(PackMd5* md5, const void* data, size_t size);
std::array<uint8_t, 16> pack_md5_final(PackMd5* md5);

// The digest of a whole buffer as 32 lower-case hex digits.
std::string pack_md5_hex(const void* data, size_t size);
std::string pack_md5_to_hex(const std::array<uint8_t, 16>& digest);
