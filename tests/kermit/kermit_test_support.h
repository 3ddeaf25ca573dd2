// Test support for the Kermit sender: a file source, a wire between the
// sender and a peer, and the log lines the sender wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "applications/system/updater/helpers/kermit.h"

// Everything logged so far (one "[L][tag] message\r\n" per line).
std::string kermit_test_log();

// Test images.
std::vector<uint8_t> kermit_test_random_image(size_t size, uint32_t seed);
// Each of the 256 byte values in turn, repeated up to `size`.
std::vector<uint8_t> kermit_test_every_byte_image(size_t size);
// Only bytes that need a prefix (C0, C1, DEL and "#"), repeated up to `size`.
std::vector<uint8_t> kermit_test_prefix_only_image(size_t size);

// A sender over an in-memory file whose packets go to `peer`; replies are
// fed back by `pump`.
class KermitSenderHarness {
public:
    explicit KermitSenderHarness(std::vector<uint8_t> file);
    ~KermitSenderHarness();

    kermit_t* sender() { return kermit_; }
    // Reads the file from its start again and forgets what was sent.
    void rewind() {
        position_ = 0;
        sent_.clear();
    }
    // Every packet the sender wrote, in order, one element per comms_send call.
    const std::vector<std::vector<uint8_t>>& sent() const { return sent_; }

    // Where sent bytes go (besides `sent()`); default: nowhere.
    std::function<void(const std::vector<uint8_t>&)> on_send;
    // What comms_send reports for a packet of `size` bytes; default: all of it.
    std::function<int32_t(size_t size)> send_result;
    // What src_file_read reports instead of reading; default: unset (reads the file).
    std::function<int32_t(size_t length)> read_override;

    // Starts the transfer and then alternates: replies from `take_reply` are
    // fed to the sender in pieces of `chunk` bytes, until no reply comes, a
    // feed fails or the transfer is done. Returns the last feed's result.
    bool run(const std::function<std::vector<uint8_t>()>& take_reply, size_t chunk = SIZE_MAX, uint8_t timeout = 2);

private:
    static int32_t read(void* context, uint8_t* buffer, size_t length);
    static int32_t send(void* context, const uint8_t* buffer, size_t length);

    kermit_io_t io_;
    kermit_t* kermit_;
    std::vector<uint8_t> file_;
    size_t position_ = 0;
    std::vector<std::vector<uint8_t>> sent_;
};

// A normal packet as a peer would build it (for malformed-answer cases).
std::vector<uint8_t> kermit_test_packet(uint8_t seq, char type, const std::vector<uint8_t>& data);
