/*
 * Supplies what surrounds the Kermit sender in a test: the file it reads, the line it writes to,
 * the replies it gets and the log. The harness gives kermit_alloc two static callbacks and its own
 * address, and the callbacks use that address to find the object again. Its run loop starts the
 * transfer, then takes a reply and feeds it in, and that feed makes the sender read and send the
 * next packet from within the call. Log text collects in one string for the whole process and is
 * never cleared.
 */
#include "tests/kermit/kermit_test_support.h"

#include <algorithm>
#include <random>

#include "lib/opal/core/log.h"

namespace {

// Defined before g_log_capture, so it is already constructed when that constructor installs the
// handler.
std::string g_log;

void capture(const uint8_t* data, size_t size, void*) { g_log.append(reinterpret_cast<const char*>(data), size); }

// The logger is set up before any test runs, with a handler that keeps every
// byte of every line.
struct LogCapture {
    LogCapture() {
        opal_log_init();
        opal_log_add_handler({capture, nullptr});
    }
} g_log_capture;

} // namespace

// The lines without their colour sequences, so "[E][Kermit] text" reads as one.
std::string kermit_test_log() {
    std::string plain;
    for (size_t i = 0; i < g_log.size(); i++) {
        // Skips from the escape to its closing "m", which the loop's own increment then passes. A
        // sequence cut off at the end of the log just ends the loop.
        if (g_log[i] == '\x1b') {
            while (i < g_log.size() && g_log[i] != 'm') i++;
            continue;
        }
        plain += g_log[i];
    }
    return plain;
}

std::vector<uint8_t> kermit_test_random_image(size_t size, uint32_t seed) {
    // The standard fixes this generator's output, so a seed gives the same image on every
    // platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> image(size);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    return image;
}

std::vector<uint8_t> kermit_test_every_byte_image(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; i++) image[i] = static_cast<uint8_t>(i);
    return image;
}

std::vector<uint8_t> kermit_test_prefix_only_image(size_t size) {
    std::vector<uint8_t> values;
    for (int b = 0; b < 256; b++) {
        // The mask picks 0x00 to 0x1F and 0x80 to 0x9F; with DEL and "#" that makes 66 values.
        if ((b & 0x60) == 0 || b == 0x7F || b == '#') values.push_back(static_cast<uint8_t>(b));
    }
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; i++) image[i] = values[i % values.size()];
    return image;
}

KermitSenderHarness::KermitSenderHarness(std::vector<uint8_t> file) : file_(std::move(file)) {
    io_ = {read, send};
    // The sender is given the addresses of io_ and of this object, so a harness must stay where it
    // was built.
    kermit_ = kermit_alloc(&io_, this);
}

KermitSenderHarness::~KermitSenderHarness() { kermit_free(kermit_); }

int32_t KermitSenderHarness::read(void* context, uint8_t* buffer, size_t length) {
    auto* self = static_cast<KermitSenderHarness*>(context);
    if (self->read_override) return self->read_override(length);
    size_t n = std::min(length, self->file_.size() - self->position_);
    std::copy_n(self->file_.begin() + static_cast<ptrdiff_t>(self->position_), n, buffer);
    self->position_ += n;
    return static_cast<int32_t>(n);
}

int32_t KermitSenderHarness::send(void* context, const uint8_t* buffer, size_t length) {
    auto* self = static_cast<KermitSenderHarness*>(context);
    std::vector<uint8_t> bytes(buffer, buffer + length);
    // Recorded before the result is chosen, so a send reported as short still appears in sent().
    self->sent_.push_back(bytes);
    if (self->on_send) self->on_send(bytes);
    return self->send_result ? self->send_result(length) : static_cast<int32_t>(length);
}

bool KermitSenderHarness::run(const std::function<std::vector<uint8_t>()>& take_reply, size_t chunk, uint8_t timeout) {
    if (!kermit_start(kermit_, timeout)) return false;
    while (kermit_is_active(kermit_)) {
        std::vector<uint8_t> reply = take_reply();
        if (reply.empty()) return true;
        // chunk must not be 0, or the loop would never advance. SIZE_MAX feeds the reply in one
        // piece.
        for (size_t at = 0; at < reply.size(); at += chunk) {
            size_t n = std::min(chunk, reply.size() - at);
            if (!kermit_feed_serial_data(kermit_, reply.data() + at, n)) return false;
        }
    }
    return true;
}

std::vector<uint8_t> kermit_test_packet(uint8_t seq, char type, const std::vector<uint8_t>& data) {
    // LEN counts SEQ, TYPE and check besides the data, so at most 91 data bytes fit the limit of
    // 94.
    std::vector<uint8_t> packet = {
        0x01, static_cast<uint8_t>(data.size() + 3 + 32), static_cast<uint8_t>(seq + 32), static_cast<uint8_t>(type)};
    for (uint8_t b : data) packet.push_back(b);
    uint32_t s = 0;
    for (size_t i = 1; i < packet.size(); i++) s += packet[i];
    packet.push_back(static_cast<uint8_t>(((s + ((s & 192) >> 6)) & 63) + 32));
    packet.push_back(0x0D);
    return packet;
}
