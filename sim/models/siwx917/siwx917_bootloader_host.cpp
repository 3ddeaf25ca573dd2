// SiWx917 model: ROM bootloader stand-in (host code).
#include "sim/models/siwx917/siwx917_bootloader_host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "sim/device/sim_cut.h"
#include "sim/device/sim_fault.h"

namespace {

// Plays the chip's end of the UART in virtual time. Each incoming byte carries its time and rate;
// receive garbles it if the rates disagree, and handle drives the console stages from the first
// kick through the menus and an optional rate change to slot choice. Then a KermitReceiverHost
// takes the upload, kermit_took passes on its replies, and finish_kermit stores the image and
// queues the result. Output waits in a queue of bytes stamped with the time they arrive. A reset
// must be released before anything is heard.
constexpr uint32_t kResetBaud = 115200;
constexpr double kTolerance = 0.03;       // bytes arrive intact within 3 % of the rate
constexpr double kLeaderTolerance = 0.10; // a "U" is recognised within 10 %
constexpr uint64_t kBootTimeUs = 30000;   // from release to listening
constexpr uint64_t kReplyDelayUs = 100;   // the chip's time to react to a byte
constexpr uint64_t kMenuDelayUs = 20000;  // between the rate confirmation and the menu
constexpr size_t kSplitPiece = 3;
constexpr uint64_t kSplitGapUs = 3000;
constexpr size_t kStateReadBytes = 65536; // a stored image is read back in blocks of this size

// Baud-rate menu: choice character and rate.
constexpr std::pair<char, uint32_t> kBaudMenu[] = {
    {'0', 9600},
    {'1', 38400},
    {'2', 230400},
    {'3', 460800},
    {'4', 921600},
    {'5', 115200},
};

const char kBanner[] = "\r\nSiWx917 ROM bootloader (virtual device)\r\nEnter 'U' to continue\r\n";
const char kMainMenu[] =
    "\r\nWELCOME TO SiWx917 BOOTLOADER\r\n"
    "1 Load Default Wireless Firmware\r\n"
    "B Burn Wireless Firmware (Image No : 0-f)\r\n"
    "4 Burn M4 Firmware (Image No : 1-f)\r\n"
    "b Change UART Baud Rate\r\n"
    "Enter Next Command\r\n";
// The choices handle obeys come from kBaudMenu; this text must be kept in step with it.
const char kBaudRateMenu[] = "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";
const char kNoise[] = "\r\n[dbg] pll ok; flash id 0xc8 0x40 0x16 ~#&%\r\n";

const std::pair<const char*, Siwx917Behaviour> kBehaviourNames[] = {
    {"normal", Siwx917Behaviour::Normal},
    {"silent", Siwx917Behaviour::Silent},
    {"install-failure", Siwx917Behaviour::InstallFailure},
    {"nak", Siwx917Behaviour::NakOnPacket},
    {"wrong-sequence", Siwx917Behaviour::WrongSequence},
    {"short-send-init", Siwx917Behaviour::ShortSendInit},
    {"small-max-packet", Siwx917Behaviour::SmallMaxPacketLength},
    {"no-lock", Siwx917Behaviour::NoLockAtNewRate},
    {"garbage", Siwx917Behaviour::GarbageBetweenPrompts},
    {"slow-install", Siwx917Behaviour::SlowInstall},
    {"split-prompts", Siwx917Behaviour::SplitPrompts},
};

// Upper-case digits are not accepted, so slot 'A' is refused where 'a' is taken.
bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Relative to the second rate, for which callers pass the chip's own: 115200 against 921600 is
// 0.875.
double rate_mismatch(uint32_t a, uint32_t b) { return std::fabs(static_cast<double>(a) / b - 1.0); }

} // namespace

// An unknown name returns false and leaves the caller's value as it was.
bool siwx917_behaviour_from_name(const std::string& name, Siwx917Behaviour* behaviour) {
    for (const auto& [text, value] : kBehaviourNames) {
        if (name == text) {
            *behaviour = value;
            return true;
        }
    }
    return false;
}

Siwx917BootloaderHost::Siwx917BootloaderHost(Siwx917ModelConfig config) : config_(std::move(config)) { load_state(); }

// The images stored before: one file per type and slot in the state folder.
void Siwx917BootloaderHost::load_state() {
    if (config_.state_folder.empty()) return;
    for (char type : {'B', '4'}) {
        for (char slot : std::string("0123456789abcdef")) {
            std::ifstream in(config_.state_folder + "/" + image_file_name(type, slot), std::ios::binary);
            if (!in) continue;
            KermitFileBytes image;
            std::vector<char> block(kStateReadBytes);
            // The last, partly filled block makes read fail but still has a byte count, so both
            // are tested; the next read gets 0 bytes and ends the loop. An empty file is kept as
            // an empty image.
            while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
                image.append(reinterpret_cast<const uint8_t*>(block.data()), size_t(in.gcount()));
            }
            images_[{type, slot}] = std::move(image);
        }
    }
}

// The file name comes from the type and slot last chosen in the menus, so this must run before
// another choice changes them. An empty folder name switches storing off.
void Siwx917BootloaderHost::write_image(const std::string& folder, const KermitFileBytes& image) const {
    if (folder.empty()) return;
    std::ofstream out(folder + "/" + image_file_name(image_type_, image_slot_), std::ios::binary | std::ios::trunc);
    for (const std::vector<uint8_t>& piece : image.pieces()) {
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
}

// Drops unsent output and a half-received upload; the stored images survive.
void Siwx917BootloaderHost::hold_in_reset(uint64_t time_us) {
    now_us_ = time_us;
    stage_ = Stage::Off;
    output_.clear();
    kermit_.reset();
}

void Siwx917BootloaderHost::release_from_reset(uint64_t time_us, bool boot_select_low) {
    // The chip's clock starts at the end of the boot time, so a byte stamped earlier than that is
    // refused by receive as out of order.
    now_us_ = time_us + kBootTimeUs;
    tx_free_us_ = now_us_;
    baud_ = kResetBaud;
    output_.clear();
    kermit_.reset();
    // Without the boot-select level the chip counts as running its own firmware and ignores the
    // line.
    stage_ = boot_select_low ? Stage::WaitKick : Stage::Running;
    starts_++;
    started_in_bootloader_ = boot_select_low;
}

// The queue must not be empty.
Siwx917WireByte Siwx917BootloaderHost::pop_output() {
    Siwx917WireByte b = output_.front();
    output_.pop_front();
    return b;
}

// Null when nothing was ever stored for that type and slot. Otherwise the pointer refers to the
// image held here, and a new upload to the same slot changes what it shows.
const std::vector<uint8_t>* Siwx917BootloaderHost::stored_image(char type, char slot) const {
    auto it = images_.find({type, slot});
    return it == images_.end() ? nullptr : &it->second.joined();
}

std::string Siwx917BootloaderHost::image_file_name(char type, char slot) {
    return std::string("siwx917_") + (type == 'B' ? "nwp" : "m4") + "_slot" + slot + ".rps";
}

// Records the first reason only and leaves the stage alone; callers that want to end the session
// set Finished themselves.
void Siwx917BootloaderHost::fail(const std::string& why) {
    if (error_.empty()) error_ = why;
}

void Siwx917BootloaderHost::say_bytes(const std::vector<uint8_t>& bytes, uint64_t at_us) {
    // Only the output is suppressed: the stages still advance on what comes in.
    if (config_.behaviour == Siwx917Behaviour::Silent) return;
    // A text never overtakes the one before it: it starts at the wanted time or when the line
    // becomes free, whichever is later.
    uint64_t t = std::max(at_us, tx_free_us_);
    // Ten bit times per byte, cut to whole microseconds: 86 at 115200 baud, 10 at 921600. Each
    // byte is stamped with the end of its frame and the rate in force when it was queued.
    const uint64_t frame_us = 10'000'000ull / baud_;
    for (uint8_t b : bytes) {
        t += frame_us;
        output_.push_back({t, b, baud_});
    }
    tx_free_us_ = t;
}

void Siwx917BootloaderHost::say(const std::string& text, uint64_t after_us) {
    const uint64_t start = now_us_ + kReplyDelayUs + after_us;
    if (config_.behaviour != Siwx917Behaviour::SplitPrompts) {
        say_bytes(std::vector<uint8_t>(text.begin(), text.end()), start);
        return;
    }
    for (size_t at = 0; at < text.size(); at += kSplitPiece) {
        const std::string piece = text.substr(at, kSplitPiece);
        // Piece n is due n gaps after the first. At 115200 baud three bytes take 258 us, so the
        // line then lies idle until the 3000 us mark.
        say_bytes(std::vector<uint8_t>(piece.begin(), piece.end()), start + (at / kSplitPiece) * kSplitGapUs);
    }
}

void Siwx917BootloaderHost::prompt(const std::string& text, uint64_t after_us) {
    // Both texts ask for the same start time; the busy line puts the noise in front and the real
    // prompt directly after it.
    if (config_.behaviour == Siwx917Behaviour::GarbageBetweenPrompts) say(kNoise, after_us);
    say(text, after_us);
}

KermitReceiverConfig Siwx917BootloaderHost::kermit_config() const {
    KermitReceiverConfig c;
    switch (config_.behaviour) {
    case Siwx917Behaviour::NakOnPacket: c.nak_packet = config_.fault_packet; break;
    case Siwx917Behaviour::WrongSequence: c.wrong_sequence_packet = config_.fault_packet; break;
    case Siwx917Behaviour::ShortSendInit: c.short_init_answer = true; break;
    case Siwx917Behaviour::SmallMaxPacketLength:
        c.max_packet_length = 20;
        c.max_ext_packet_length = 200;
        break;
    default: break;
    }
    return c;
}

void Siwx917BootloaderHost::receive(const Siwx917WireByte& in) {
    if (in.time_us < now_us_) {
        fail("bytes from the microcontroller out of time order");
        return;
    }
    now_us_ = in.time_us;
    // The original byte goes along with the garbled one because the rate-change stages judge the
    // "U" by its raw value and its rate.
    handle(static_cast<uint8_t>(in.byte ^ garbling(in.baud)), in);
}

// A byte sent too far off the rate arrives as some other byte.
uint8_t Siwx917BootloaderHost::garbling(uint32_t baud) const {
    // A non-zero XOR changes every byte value: 'U' (0x55) arrives as 0xF0.
    return rate_mismatch(baud, baud_) > kTolerance ? 0xA5 : 0;
}

// Gives the same stages as feeding the bytes singly, but hands the Kermit receiver whole runs.
// Outside the upload each byte goes alone, since any of them may change the stage.
void Siwx917BootloaderHost::receive(const Siwx917WireByte* in, size_t count) {
    size_t i = 0;
    while (i < count) {
        if (stage_ != Stage::Kermit) {
            receive(in[i++]);
            continue;
        }
        // The bytes in time order from here go to the Kermit receiver
        // together; it stops at the byte that ends a packet, whose time the
        // answer is timed from.
        run_.clear();
        uint64_t t = now_us_;
        uint32_t baud = 0;
        uint8_t garble = 0;
        for (size_t j = i; j < count && in[j].time_us >= t; j++) {
            t = in[j].time_us;
            // The mismatch is worked out only when the sender's rate changes; the chip's own rate
            // stays fixed during a run.
            if (in[j].baud != baud) {
                baud = in[j].baud;
                garble = garbling(baud);
            }
            run_.push_back(static_cast<uint8_t>(in[j].byte ^ garble));
        }
        if (run_.empty()) {
            receive(in[i++]); // out of time order: refused as such
            continue;
        }
        // At least one byte counts as used, so the loop moves on even if the receiver takes none.
        const size_t used = std::max<size_t>(1, kermit_->feed_until_packet(run_.data(), run_.size()));
        i += used;
        // The clock follows the last byte actually consumed, not the end of the run. kermit_took
        // may then end the upload or reset the chip, so the stage is looked at again for the bytes
        // left over.
        now_us_ = in[i - 1].time_us;
        kermit_took(now_us_);
    }
}

// How many further bytes surely bring no answer. In the console stages any byte may, hence 0;
// while installing, the result is already queued and input is ignored.
size_t Siwx917BootloaderHost::quiet_bytes() const {
    switch (stage_) {
    case Stage::Off:
    case Stage::Running:
    case Stage::Finished:
    case Stage::Installing: return SIZE_MAX;
    case Stage::Kermit: return kermit_->quiet_bytes();
    default: return 0;
    }
}

void Siwx917BootloaderHost::handle(uint8_t byte, const Siwx917WireByte& in) {
    const uint64_t time_us = in.time_us;
    switch (stage_) {
    case Stage::Off:
    case Stage::Running:
    case Stage::Finished: return;
    case Stage::WaitKick:
        // Any activity on the line wakes the bootloader's console.
        prompt(kBanner);
        stage_ = Stage::WaitLeader;
        return;
    case Stage::WaitLeader:
        if (byte == 'U') {
            prompt(kMainMenu);
            stage_ = Stage::MainMenu;
        }
        return;
    case Stage::MainMenu:
        if (byte == 'b') {
            prompt(kBaudRateMenu);
            stage_ = Stage::BaudMenu;
        } else if (byte == 'B' || byte == '4') {
            image_type_ = static_cast<char>(byte);
            prompt(byte == 'B' ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            stage_ = Stage::WaitSlot;
        }
        return;
    case Stage::BaudMenu:
        for (const auto& [choice, rate] : kBaudMenu) {
            if (byte == static_cast<uint8_t>(choice)) {
                // The new rate takes effect once the menu character is taken,
                // off by the chip's clock error.
                baud_ = static_cast<uint32_t>(std::llround(rate * (1.0 + config_.clock_error_ppm / 1e6)));
                tx_free_us_ = std::max(tx_free_us_, time_us);
                stage_ = Stage::WaitNewLeader;
                return;
            }
        }
        return;
    case Stage::WaitNewLeader:
    case Stage::Locked:
        if (config_.behaviour == Siwx917Behaviour::NoLockAtNewRate) return;
        // A "U" is recognised by its bit pattern even when the rates differ
        // by more than a data byte survives.
        if (in.byte == 'U' && rate_mismatch(in.baud, baud_) <= kLeaderTolerance) {
            // Two leaders are needed: the first is echoed at the new rate, the second brings the
            // confirmation and, after a pause, the menu.
            if (stage_ == Stage::WaitNewLeader) {
                say("U");
                stage_ = Stage::Locked;
            } else {
                say("\r\nBaud Rate was updated successfully!\r\n");
                prompt(kMainMenu, kMenuDelayUs);
                stage_ = Stage::ImageMenu;
            }
        }
        return;
    case Stage::ImageMenu:
        if (byte == 'B' || byte == '4') {
            image_type_ = static_cast<char>(byte);
            prompt(byte == 'B' ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            stage_ = Stage::WaitSlot;
        } else if (byte != 'U') {
            fail(std::string("unexpected menu character 0x") + std::to_string(byte));
        }
        return;
    case Stage::WaitSlot:
        // Slot 0 exists for the wireless image only.
        if (!is_hex_digit(byte) || (image_type_ == '4' && byte == '0')) {
            fail("invalid image slot character");
            stage_ = Stage::Finished;
            return;
        }
        image_slot_ = static_cast<char>(byte);
        kermit_ = std::make_unique<KermitReceiverHost>(kermit_config());
        // Must restart with the new receiver: kermit_took compares it with that receiver's packet
        // list, and an old count would hide the first packets.
        kermit_packets_ = 0;
        prompt(image_type_ == 'B' ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
        stage_ = Stage::Kermit;
        return;
    case Stage::Kermit:
        kermit_->feed(&byte, 1);
        kermit_took(time_us);
        return;
    case Stage::Installing: return;
    }
}

// After the Kermit receiver took bytes up to one that ended at `time_us`.
void Siwx917BootloaderHost::kermit_took(uint64_t time_us) {
    // A packet has come in: a cut here loses it unanswered.
    while (kermit_packets_ < kermit_->packets().size()) {
        kermit_packets_++;
        if (sim_cut_event(SimCutRadio)) sim_cut_now();
        if (sim_fault_siwx917_packet()) {
            // The chip resets on its own and starts its ROM bootloader again
            // (its boot-select line is still low): the upload is gone.
            hold_in_reset(time_us);
            release_from_reset(time_us, true);
            // The reset has destroyed the receiver, so nothing below may run.
            return;
        }
    }
    const std::vector<uint8_t> reply = kermit_->take_output();
    // Queued before the outcome is examined, so the ACK of the Break packet goes out ahead of the
    // installation result.
    if (!reply.empty()) say_bytes(reply, time_us + kReplyDelayUs);
    if (kermit_->has_failed()) {
        fail("kermit: " + kermit_->error());
        stage_ = Stage::Finished;
    } else if (kermit_->is_done()) {
        finish_kermit(time_us);
    }
}

void Siwx917BootloaderHost::finish_kermit(uint64_t time_us) {
    // The image moves out of the receiver: the chip holds each image once.
    KermitFileBytes& image = images_[{image_type_, image_slot_}];
    image = kermit_->take_file();
    write_image(config_.image_folder, image);
    write_image(config_.state_folder, image);
    const uint32_t install_ms =
        config_.behaviour == Siwx917Behaviour::SlowInstall ? config_.slow_install_time_ms : config_.install_time_ms;
    const char* result = config_.behaviour == Siwx917Behaviour::InstallFailure ? "\r\nUpgradation Failed\r\n"
                                                                               : "\r\nUpgradation Successful\r\n";
    // say counts from now_us_, so the clock must stand at the last packet's end before the result
    // is queued.
    now_us_ = time_us;
    // Milliseconds become microseconds in 64 bits: 2000 ms puts the text 2000000 us ahead, plus
    // the reply delay.
    say(result, install_ms * 1000ull);
    // Only a reset leads out of this stage; the result leaves the queue without further input.
    stage_ = Stage::Installing;
}
