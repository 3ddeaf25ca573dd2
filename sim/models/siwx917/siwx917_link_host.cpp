// Virtual UART link between the bootloader dialog and the SiWx917 model.
#include "sim/models/siwx917/siwx917_link_host.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr uint32_t kResetBaud = 115200;
constexpr uint64_t kResetPulseUs = 20000;      // reset held low
constexpr uint64_t kBootSelectHoldUs = 150000; // boot-select still held after the release
constexpr uint64_t kTickUs = 100000;
constexpr uint64_t kGiveUpUs = 600'000'000; // a run that never ends is a fault of the run
constexpr double kTolerance = 0.03;
// Dividing this by a baud rate gives a frame in whole microseconds: at 115200 that is 86,
// remainder 92800.
constexpr uint64_t kFrameBitUs = 10'000'000; // 10 bits a byte, in microseconds times the baud rate

} // namespace

Siwx917Link::Siwx917Link(Siwx917BootloaderHost& chip, Siwx917LinkConfig config) : chip_(chip), config_(config) {
    // Filled by position, so the order must match the fields of SlUpdaterDialogPort. The dialog
    // hands `this` back as the context that the callbacks cast.
    port_ = {port_send, port_set_baud_rate, port_detect_baud_rate, port_delay_ms, port_file_read, port_progress};
    dialog_ = sl_updater_dialog_alloc(&port_, this);
}

Siwx917Link::~Siwx917Link() { sl_updater_dialog_free(dialog_); }

void Siwx917Link::port_send(void* context, const uint8_t* data, size_t size) {
    auto* self = static_cast<Siwx917Link*>(context);
    const bool uploading = self->state() == Si917BootloaderStateKermitSend;
    for (size_t i = 0; i < size; i++) {
        // A frame is 10 bits; the fraction of a microsecond carries to the
        // next byte, so a long run keeps the line's true rate.
        const uint64_t frame = kFrameBitUs + self->frame_remainder_;
        // The clock moves before the chip sees the byte, since a byte is stamped with the end of
        // its stop bit. At 115200 the first frame takes 86 us and carries 92800; the next divides
        // 10092800 and takes 87.
        self->now_us_ += frame / self->port_baud_;
        self->frame_remainder_ = frame % self->port_baud_;
        self->chip_.receive({self->now_us_, data[i], self->port_baud_});
    }
    if (uploading) self->stats_.upload_wire_bytes += size;
}

// The port's divider rounds the rate: the port reports clock / divider.
uint32_t Siwx917Link::port_set_baud_rate(void* context, uint32_t baud_rate) {
    auto* self = static_cast<Siwx917Link*>(context);
    // Rounds to the nearest divider: 921600 from 160 MHz gives 174, so the port really runs at
    // 919540. A zero rate must not be passed.
    const uint32_t divider = (self->config_.core_clock_hz + baud_rate / 2) / baud_rate;
    self->port_baud_ = self->config_.core_clock_hz / divider;
    // The remainder counts in units of the old rate and means nothing at the new one.
    self->frame_remainder_ = 0;
    return self->port_baud_;
}

// Waits for the next 0x55 the chip sends and takes its rate.
bool Siwx917Link::port_detect_baud_rate(void* context, uint32_t timeout_ms, uint32_t* baud_rate) {
    auto* self = static_cast<Siwx917Link*>(context);
    const uint64_t deadline = self->now_us_ + timeout_ms * 1000ull;
    // Only looks at the queue: the 0x55 stays there and still reaches the dialog in a later chunk.
    // The chip is not called while this waits, so nothing new can be queued before the deadline.
    for (const Siwx917WireByte& b : self->chip_.output()) {
        if (b.time_us > deadline) break;
        if (b.byte == 0x55 && b.time_us >= self->now_us_) {
            self->now_us_ = b.time_us;
            // Takes the chip's actual rate, clock error included, so received() sees no mismatch
            // afterwards.
            self->port_baud_ = b.baud;
            self->frame_remainder_ = 0;
            *baud_rate = b.baud;
            return true;
        }
    }
    // A miss costs the whole timeout and leaves the port's rate and `*baud_rate` untouched.
    self->now_us_ = deadline;
    return false;
}

void Siwx917Link::port_delay_ms(void* context, uint32_t ms) {
    static_cast<Siwx917Link*>(context)->now_us_ += ms * 1000ull;
}

int32_t Siwx917Link::port_file_read(void* context, uint8_t* buffer, size_t length) {
    auto* self = static_cast<Siwx917Link*>(context);
    const size_t n = std::min(length, self->image_->size() - self->image_position_);
    std::copy_n(self->image_->begin() + static_cast<ptrdiff_t>(self->image_position_), n, buffer);
    self->image_position_ += n;
    if (n > 0) {
        // The added 1 keeps the figure below 100: a fully read 1000-byte image reports 99.
        port_progress(SL_UPDATER_PROGRESS_PHASE_UPLOADING,
            static_cast<uint8_t>(self->image_position_ * 100 / (self->image_->size() + 1)), self);
    }
    return static_cast<int32_t>(n);
}

void Siwx917Link::port_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    static_cast<Siwx917Link*>(context)->progress_.emplace_back(phase, percentage);
}

uint8_t Siwx917Link::received(const Siwx917WireByte& b) const {
    // Compares with the port's rate when the byte is taken, not when it was sent.
    const double mismatch = std::fabs(static_cast<double>(b.baud) / port_baud_ - 1.0);
    return mismatch > kTolerance ? static_cast<uint8_t>(b.byte ^ 0xA5) : b.byte;
}

void Siwx917Link::note_state() {
    const Si917BootloaderState state = sl_updater_dialog_get_state(dialog_);
    // Zero means not yet noted, so only the first entry into the upload counts. The time already
    // includes whatever the dialog sent during the call just made.
    if (state == Si917BootloaderStateKermitSend && stats_.upload_start_us == 0) stats_.upload_start_us = now_us_;
    if (state >= Si917BootloaderStateWaitInstall && stats_.upload_end_us == 0 && stats_.upload_start_us != 0)
        stats_.upload_end_us = now_us_;
}

// The clock and the progress list run on from one attempt to the next; the position and statistics
// start afresh. The image is borrowed, not copied.
bool Siwx917Link::run_attempt(
    const std::vector<uint8_t>& image, bool is_stack_image, uint8_t baud_throttle, uint8_t install_timeout_seconds) {
    image_ = &image;
    image_position_ = 0;
    stats_ = {};
    stats_.start_us = now_us_;
    sl_updater_dialog_start(dialog_, is_stack_image, baud_throttle, install_timeout_seconds);
    uint32_t interval_ms = sl_updater_dialog_idle_timeout_ms;
    uint64_t idle_deadline = now_us_ + interval_ms * 1000ull;
    // An earlier attempt may have left the port at another rate.
    port_baud_ = kResetBaud;
    frame_remainder_ = 0;

    // Reset into the bootloader: boot-select low through the pulse and after it.
    chip_.hold_in_reset(now_us_);
    chip_.release_from_reset(now_us_ + kResetPulseUs, true);
    now_us_ += kResetPulseUs + kBootSelectHoldUs;
    const uint8_t kick = 0x00;
    port_send(this, &kick, 1);

    uint64_t next_tick = now_us_ + kTickUs;
    const uint64_t give_up = now_us_ + kGiveUpUs;
    bool running = true;
    while (running && now_us_ < give_up) {
        // Bytes may have arrived while the dialog was sending, so the wake-up is never earlier
        // than now. With nothing queued the maximum value never wins the minimum below.
        const uint64_t first_byte = chip_.has_output()
                                        ? std::max(chip_.peek_output().time_us, now_us_) + config_.chunk_latency_us
                                        : std::numeric_limits<uint64_t>::max();
        const uint64_t next = std::min({first_byte, idle_deadline, next_tick});
        // Sending and delays can carry the clock past a deadline; it must not run back.
        now_us_ = std::max(now_us_, next);
        if (next == first_byte) {
            std::vector<uint8_t> chunk;
            while (chip_.has_output() && chip_.peek_output().time_us <= now_us_)
                chunk.push_back(received(chip_.pop_output()));
            // Set before the dialog runs, so time it spends sending counts against the idle
            // interval.
            idle_deadline = now_us_ + interval_ms * 1000ull;
            // An overflowing chunk is dropped whole: 512 bytes pass, 513 only report the overflow.
            if (chunk.size() > config_.rx_buffer_size) {
                running = sl_updater_dialog_receive_overflowed(dialog_);
            } else {
                running = sl_updater_dialog_receive(dialog_, chunk.data(), chunk.size());
            }
            note_state();
        } else if (next == idle_deadline) {
            // The dialog may change the interval, so the next deadline is computed after this
            // call.
            running = sl_updater_dialog_watchdog_expired(dialog_, &interval_ms);
            idle_deadline = now_us_ + interval_ms * 1000ull;
        } else {
            sl_updater_dialog_install_progress(
                dialog_, interval_ms, static_cast<uint32_t>((idle_deadline - now_us_) / 1000));
            // Steps from the planned tick rather than from now, so late ticks are caught up one
            // per pass.
            next_tick += kTickUs;
        }
    }

    // Back to normal operation.
    chip_.hold_in_reset(now_us_);
    chip_.release_from_reset(now_us_ + kResetPulseUs, false);
    now_us_ += kResetPulseUs;
    stats_.end_us = now_us_;
    return sl_updater_dialog_is_installed(dialog_);
}
