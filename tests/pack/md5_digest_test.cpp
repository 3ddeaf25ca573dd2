// MD5 through the package builder's wrapper over libmd, against the RFC 1321
// test suite and against md5sum.
#include <gtest/gtest.h>

#include <random>

#include "pack_md5.h"
#include "tool_test_support.h"

namespace {

struct Md5Vector {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Digest, MatchesThePublishedVectors) {
    for (const Md5Vector& v : kRfc1321) {
        EXPECT_EQ(pack_md5_hex(v.message, strlen(v.message)), v.digest) << '"' << v.message << '"';
    }
}

// Lengths around the 56-byte padding edge and block edges, fed in uneven
// pieces, against md5sum over the same bytes.
TEST(Md5Digest, PiecewiseDigestsMatchMd5sum) {
    if (!tool_test_has_program("md5sum")) {
        GTEST_SKIP() << "md5sum not installed";
    }
    const auto dir = tool_test_dir("pack");
    std::mt19937 rng(7);
    for (size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 100003u}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = char(rng());
        }
        tool_test_write(dir / "data.bin", bytes);
        const ToolTestRun run = tool_test_run("md5sum " + (dir / "data.bin").string());
        ASSERT_EQ(run.status, 0);
        PackMd5 md5;
        pack_md5_init(&md5);
        for (size_t done = 0, piece = 1; done < size; done += piece, piece = piece * 3 % 97 + 1) {
            pack_md5_update(&md5, bytes.data() + done, std::min(piece, size - done));
        }
        EXPECT_EQ(pack_md5_to_hex(pack_md5_final(&md5)), run.out.substr(0, 32)) << size << " bytes";
    }
}

} // namespace
