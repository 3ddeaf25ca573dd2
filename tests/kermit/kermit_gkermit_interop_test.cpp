// The Kermit sender and the SiWx917 model's receiver against G-Kermit
// (Debian's gkermit), an independent Kermit implementation, over a
// pseudo-terminal: G-Kermit receives what the sender sends, and the model's
// receiver receives what G-Kermit sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "applications/system/updater/helpers/kermit.h"
#include "sim/models/siwx917/kermit_receiver_host.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int kReplyTimeoutMs = 5000;

bool gkermit_is_installed() { return system("command -v gkermit >/dev/null 2>&1") == 0; }

// G-Kermit on the far end of a raw pseudo-terminal, in its own folder.
class GKermit {
public:
    GKermit(const std::vector<std::string>& args, const fs::path& folder) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave = ptsname(master_);
        // Raw before the fork: a packet written while the line still echoes
        // and edits would come straight back to the sender. This side stays
        // open, or the master would read a hang-up until G-Kermit opens it.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return;
        cfmakeraw(&tio);
        if (tcsetattr(slave_, TCSANOW, &tio) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            if (chdir(folder.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("gkermit"));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("gkermit", argv.data());
            _exit(127);
        }
    }
    ~GKermit() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool is_running() const { return pid_ > 0; }

    void write_all(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // What G-Kermit wrote, waiting up to `timeout_ms` for the first byte.
    Bytes read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return {};
        uint8_t buffer[16384];
        ssize_t n = read(master_, buffer, sizeof(buffer));
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // Exit status, or -1 when it has not ended within `timeout_ms`.
    int wait_exit(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            // Keep its output from filling the terminal; once it has closed
            // its side, poll returns at once, so pause as well.
            read_some(10);
            usleep(1000);
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
};

class KermitGKermit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gkermit_is_installed()) GTEST_SKIP() << "gkermit is not installed (Debian package gkermit)";
        char pattern[] = "/tmp/kermit-gkermit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        if (folder_.empty()) return;
        if (HasFailure()) {
            printf("G-Kermit's folder is kept for inspection: %s\n", folder_.c_str());
        } else {
            fs::remove_all(folder_);
        }
    }
    Bytes read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    fs::path folder_;
};

struct Image {
    const char* name;
    Bytes data;
};

std::vector<Image> images() {
    return {
        {"random", kermit_test_random_image(300000, 11)},
        {"every byte value", kermit_test_every_byte_image(70000)},
        {"only prefixed bytes", kermit_test_prefix_only_image(30000)},
        {"zero filled", Bytes(20000, 0)},
        {"empty", {}},
    };
}

TEST_F(KermitGKermit, GKermitReceivesWhatTheSenderSends) {
    // G-Kermit's default long-packet size (4000), and nearly its largest: at
    // 9000 its own buffer has no room left for the frame around a packet that
    // uses the whole length it announced.
    const std::vector<std::vector<std::string>> option_sets = {{}, {"-e", "8990"}};
    for (const auto& options : option_sets) {
        for (const Image& image : images()) {
            SCOPED_TRACE(std::string(image.name) + (options.empty() ? "" : ", -e 8990"));
            fs::remove(folder_ / "firmwa.rps");
            std::vector<std::string> args = {"-r", "-i", "-w", "-q", "-b", "5"};
            args.insert(args.end(), options.begin(), options.end());
            GKermit peer(args, folder_);
            ASSERT_TRUE(peer.is_running());
            KermitSenderHarness sender(image.data);
            sender.on_send = [&](const Bytes& bytes) { peer.write_all(bytes); };
            EXPECT_TRUE(sender.run([&] { return peer.read_some(kReplyTimeoutMs); }));
            EXPECT_FALSE(kermit_is_active(sender.sender())) << "G-Kermit stopped answering";
            EXPECT_EQ(peer.wait_exit(5000), 0);
            // G-Kermit stores the name in lower case.
            EXPECT_TRUE(read_file(folder_ / "firmwa.rps") == image.data);
        }
    }
}

TEST_F(KermitGKermit, ModelReceivesWhatGKermitSends) {
    for (const Image& image : images()) {
        SCOPED_TRACE(image.name);
        {
            std::ofstream out(folder_ / "image.rps", std::ios::binary);
            out.write(
                reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
        }
        GKermit peer({"-s", "image.rps", "-i", "-q", "-b", "5", "-d"}, folder_);
        ASSERT_TRUE(peer.is_running());
        KermitReceiverHost receiver;
        // A silent peer ends the loop at the reply timeout; this only stops a
        // peer that never finishes, with room for a slow, loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!receiver.is_done() && !receiver.has_failed() && std::chrono::steady_clock::now() < deadline) {
            Bytes got = peer.read_some(kReplyTimeoutMs);
            if (got.empty()) break;
            receiver.feed(got);
            Bytes reply = receiver.take_output();
            if (!reply.empty()) peer.write_all(reply);
        }
        EXPECT_EQ(receiver.error(), "");
        EXPECT_TRUE(receiver.is_done());
        EXPECT_EQ(receiver.file_name(), "IMAGE.RPS");
        if (image.data.size() > 1000) {
            bool extended = false;
            for (const auto& p : receiver.packets()) extended |= p.extended;
            EXPECT_TRUE(extended) << "G-Kermit sent no extended-length packet";
        }
        EXPECT_TRUE(receiver.file_data() == image.data);
        EXPECT_EQ(peer.wait_exit(5000), 0);
    }
}

} // namespace
