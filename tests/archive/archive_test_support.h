#pragma once
// Shared helpers of the archive tests: scratch folders, files, shell
// commands, the independent heatshrink peer (npm packages installed into the
// build tree on first use) and deterministic test data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace archive_test {

using Bytes = std::vector<uint8_t>;

// A folder for one test's files: BRAMBLE_TEST_OUT/archive/<suite>.<test>,
// emptied when created and left in place so a failing case can be looked at.
std::filesystem::path scratch_dir();

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& data);
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs a shell command; its exit status (-1 when it could not run).
int run(const std::string& command);
std::string shell_quote(const std::string& text);

// Writes src/Manifest for the tree under src with find, stat and md5sum: a
// V and a T line, the folders sorted (parents first), then the files with
// their MD5 and size. False when the shell pipeline fails.
bool write_resource_manifest(const std::filesystem::path& src);

// Folder holding node_modules with node-heatshrink and heatshrink-ts, or an
// empty path with *why_not set when node, npm or the registry is missing.
std::filesystem::path heatshrink_peer_modules(std::string* why_not);
// Runs tests/archive/heatshrink_peer.js with the given arguments.
int run_heatshrink_peer(const std::filesystem::path& modules, const std::string& args);

// Heatshrink-encodes data with our encoder, sinking and polling in the given
// piece sizes. The encoder is firmware code: call it where the firmware heap
// may be used.
Bytes heatshrink_encode(
    const Bytes& data, uint8_t window, uint8_t lookahead, size_t sink_piece = 4096, size_t poll_piece = 4096);

// Data that exercises an LZSS coder: text with repeats, runs longer than any
// lookahead, incompressible stretches, and references across a whole window.
Bytes lzss_workload(size_t size, uint32_t seed);

} // namespace archive_test
