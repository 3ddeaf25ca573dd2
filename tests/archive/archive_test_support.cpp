/*
 * Supplies the archive tests with input data, packed data and places on disk. Generated bytes go
 * straight to the in-process encoder or through files to shell programs, whose exit status comes
 * back as a plain number. Paths hang off a build folder and a source folder, each taken from the
 * environment if set and from a compiled-in default otherwise. Paths are quoted before they enter
 * a shell command, and the peer script needs the module folder that the install step returns.
 */
#include "archive_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <sys/wait.h>

#include "heatshrink_encoder.h"

namespace fs = std::filesystem;

namespace archive_test {

namespace {

// Per build tree, so that test runs of several checkouts never share files.
fs::path build_root() {
    const char* out = std::getenv("BRAMBLE_TEST_OUT");
    return out != nullptr ? fs::path(out) : fs::path(BRAMBLE_ARCHIVE_BINARY_DIR) / "test-out";
}

fs::path source_root() {
    const char* src = std::getenv("BRAMBLE_SOURCE_DIR");
    return src != nullptr ? fs::path(src) : fs::path(BRAMBLE_ARCHIVE_SOURCE_DIR);
}

} // namespace

// A second call within the same test deletes what the first one left, so read results back before
// calling again. Parameterized test names contain slashes and therefore become nested folders.
fs::path scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : std::string("no-test");
    fs::path dir = build_root() / "archive" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const fs::path& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // The value from system() is a wait status, not an exit code. A command ended by a signal has
    // no exit code and is reported as -1, like a shell that could not be started.
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Inside single quotes the shell takes each character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

fs::path heatshrink_peer_modules(std::string* why_not) {
    const fs::path prefix = build_root() / "npm-heatshrink";
    // npm writes the packages' package.json files well before the rest of
    // their files, so only this marker, made after a whole install, says the
    // modules are ready.
    const fs::path installed = prefix / "installed";
    if (fs::exists(installed)) {
        return prefix / "node_modules";
    }
    if (run("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0) {
        *why_not = "node or npm is not installed";
        return {};
    }
    fs::create_directories(prefix);
    // Test processes run in parallel: one installs, the others wait on the
    // lock and then find the marker. Only the installer writes the log.
    const fs::path log = prefix / "install.log";
    // The marker is tested again under the lock, so a process that waited skips npm. It is touched
    // only after npm succeeds; a failure or the 240 second timeout leaves no marker and a later
    // call tries again.
    const std::string install = "[ -f " + shell_quote(installed.string()) +
                                " ] || { timeout 240 npm install --prefix " + shell_quote(prefix.string()) +
                                " --no-audit --no-fund --silent node-heatshrink@1.1.0 heatshrink-ts@0.1.0 >" +
                                shell_quote(log.string()) + " 2>&1 && touch " + shell_quote(installed.string()) + "; }";
    // The install text already holds quoted paths and is quoted once more as a whole, because sh
    // -c takes it as one argument.
    const std::string cmd = "flock " + shell_quote((prefix / ".lock").string()) + " sh -c " + shell_quote(install);
    if (run(cmd) != 0 || !fs::exists(installed)) {
        *why_not =
            "npm could not install node-heatshrink and heatshrink-ts (registry unreachable?), see " + log.string();
        return {};
    }
    return prefix / "node_modules";
}

// The list is built in the parent folder so that find does not pick up the half-written file, and
// an existing Manifest is excluded by path. It replaces the old one only after the list command
// succeeds.
bool write_resource_manifest(const fs::path& src) {
    return run("cd " + shell_quote(src.string()) +
               " && { echo V:1; echo T:1; find . -mindepth 1 -type d -printf 'D:%P\\n' | LC_ALL=C sort;"
               " find . -type f ! -path ./Manifest -printf '%P\\n' | LC_ALL=C sort | while IFS= read -r f; do"
               " printf 'F:%s:%s:%s\\n' \"$(md5sum < \"$f\" | cut -c1-32)\" \"$(stat -c %s \"$f\")\" \"$f\"; done; }"
               " > ../Manifest.new && mv ../Manifest.new Manifest") == 0;
}

// The arguments are pasted in unquoted so that several can be passed; callers quote any path in
// them.
int run_heatshrink_peer(const fs::path& modules, const std::string& args) {
    const fs::path script = source_root() / "tests" / "archive" / "heatshrink_peer.js";
    return run("NODE_PATH=" + shell_quote(modules.string()) + " node " + shell_quote(script.string()) + " " + args);
}

Bytes heatshrink_encode(const Bytes& data, uint8_t window, uint8_t lookahead, size_t sink_piece, size_t poll_piece) {
    heatshrink_encoder* hse = heatshrink_encoder_alloc(window, lookahead);
    EXPECT_NE(hse, nullptr);
    Bytes out;
    Bytes piece(poll_piece);
    // Polls until the encoder has no output left. It must run after each sink, since the encoder
    // accepts no new input while a full buffer is still being encoded.
    auto drain = [&]() {
        HSE_poll_res pr;
        do {
            size_t n = 0;
            pr = heatshrink_encoder_poll(hse, piece.data(), piece.size(), &n);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        } while (pr == HSER_POLL_MORE);
        EXPECT_EQ(pr, HSER_POLL_EMPTY);
    };
    size_t used = 0;
    while (used < data.size()) {
        size_t taken = 0;
        const size_t n = std::min(sink_piece, data.size() - used);
        EXPECT_EQ(heatshrink_encoder_sink(hse, data.data() + used, n, &taken), HSER_SINK_OK);
        // A sink may take fewer bytes than offered, so progress follows the count it reports.
        used += taken;
        drain();
    }
    // Finishing flushes the buffered input and last bits, which still have to be polled out before
    // it reports completion.
    while (heatshrink_encoder_finish(hse) == HSER_FINISH_MORE) {
        drain();
    }
    heatshrink_encoder_free(hse);
    return out;
}

Bytes lzss_workload(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    static const char* const kWords[] = {
        "icons/", "fonts/", "scene ", "progress ", "update ", "bramble ", "0123456789", "\n", "resource "};
    while (out.size() < size) {
        // Values 3 and 4 both reach the default branch, so copies are drawn twice as often as each
        // other kind.
        switch (rng() % 5) {
        case 0: { // text made of a few words
            for (int i = 0; i < 12; ++i) {
                const char* w = kWords[rng() % std::size(kWords)];
                out.insert(out.end(), w, w + std::char_traits<char>::length(w));
            }
            break;
        }
        case 1: { // a run longer than the largest lookahead
            out.insert(out.end(), 1 + rng() % 20000, static_cast<uint8_t>(rng()));
            break;
        }
        case 2: { // incompressible bytes
            for (int i = 0, n = 1 + static_cast<int>(rng() % 300); i < n; ++i) {
                out.push_back(static_cast<uint8_t>(rng()));
            }
            break;
        }
        default: { // a copy of earlier data, near or up to 32 KiB back
            // With no data yet, the modulo below would divide by zero; the outer loop simply draws
            // again.
            if (out.size() < 8) {
                break;
            }
            const size_t back = 1 + rng() % std::min<size_t>(out.size(), 40000);
            const size_t len = 1 + rng() % 600;
            const size_t from = out.size() - back;
            // Copying byte by byte lets the length exceed the distance: 3 back and 7 long after
            // "abc" appends "abcabca".
            for (size_t i = 0; i < len; ++i) {
                out.push_back(out[from + i]);
            }
            break;
        }
        }
    }
    // The last round usually overshoots, so the surplus is cut off.
    out.resize(size);
    return out;
}

} // namespace archive_test
