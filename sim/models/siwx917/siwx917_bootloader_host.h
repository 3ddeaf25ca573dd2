// The SiWx917 model: the chip as its UART and its reset and boot-select
// lines see it.
//
// Released from reset with boot-select low it runs a stand-in of the ROM
// bootloader: it prints its prompts, answers the menu characters, changes its
// baud rate (with a configurable clock error), locks onto "U" characters at
// the new rate, receives a Kermit upload with the strict receiver, stores the
// image per image type and slot, takes its install time and prints the result
// text. Released with boot-select high it stays silent (normal operation).
//
// Method: modelled per byte. Every byte carries the time its stop bit ends
// and the baud rate it was sent at; a byte whose sender runs more than 3 %
// away from the receiver's rate arrives garbled. Output is queued with those
// times and taken by the owner of the virtual wire.
//
// What the chip keeps across a power cycle is its stored images; with a
// `state_folder` they are read from there when the model is made and written
// there as they are stored, so the next run finds them. An image is stored
// once its upload has ended (the Break packet acknowledged); an upload cut
// short stores nothing and the chip keeps the image it had.
//
// Power cuts (sim/device/sim_cut.h): every Kermit packet the chip receives
// is a cut point; a cut packet is not answered and, as the power is gone,
// the upload it belongs to is lost.
//
// Faults (sim/device/sim_fault.h): a planned reset at a packet restarts the
// chip in its ROM bootloader, as a reset with boot-select low would; the
// packet is not answered and the upload is lost.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/models/siwx917/kermit_receiver_host.h"

// Behaviours selectable for tests and users.
enum class Siwx917Behaviour {
    Normal,
    Silent,                // never says anything
    InstallFailure,        // the install ends with "Upgradation Failed"
    NakOnPacket,           // NAKs Kermit packet `fault_packet`
    WrongSequence,         // acknowledges packet `fault_packet` with the next SEQ
    ShortSendInit,         // answers the Send-Init with 9 parameter bytes
    SmallMaxPacketLength,  // announces MAXL 20 and MAXLX 200
    NoLockAtNewRate,       // never answers at the raised baud rate
    GarbageBetweenPrompts, // diagnostic noise before every prompt
    SlowInstall,           // the install takes `slow_install_time_ms`
    SplitPrompts,          // prompts come in pieces of 3 bytes, 3 ms apart
};

// Parses a behaviour name ("normal", "silent", "install-failure", "nak",
// "wrong-sequence", "short-send-init", "small-max-packet", "no-lock",
// "garbage", "slow-install", "split-prompts"); false when unknown.
bool siwx917_behaviour_from_name(const std::string& name, Siwx917Behaviour* behaviour);

struct Siwx917ModelConfig {
    Siwx917Behaviour behaviour = Siwx917Behaviour::Normal;
    uint32_t fault_packet = 3;       // Kermit packet NakOnPacket and WrongSequence act on (1 = Send-Init)
    int32_t clock_error_ppm = 15000; // the chip's UART rate error after a baud-rate change
    uint32_t install_time_ms = 2000; // from the acknowledged Break to the result text
    uint32_t slow_install_time_ms = 40000;
    std::string image_folder; // stored images are also written here; empty: memory only
    std::string state_folder; // images kept across runs (read at start, written when stored); empty: none
};

struct Siwx917WireByte {
    uint64_t time_us; // end of the stop bit
    uint8_t byte;
    uint32_t baud; // rate it was sent at
};

class Siwx917BootloaderHost {
public:
    explicit Siwx917BootloaderHost(Siwx917ModelConfig config = {});

    // Reset: the chip stops at `time_us` and stays quiet until released.
    void hold_in_reset(uint64_t time_us);
    // Reset released at `time_us`; the boot-select line decides the mode.
    void release_from_reset(uint64_t time_us, bool boot_select_low);

    // One byte from the microcontroller.
    void receive(const Siwx917WireByte& byte);
    // Bytes from the microcontroller in time order; the same as one at a
    // time, with a Kermit upload's packet bodies taken in one go.
    void receive(const Siwx917WireByte* bytes, size_t count);
    // How many of the next bytes from the microcontroller surely bring no
    // answer and change nothing it sends (SIZE_MAX while it ignores the line).
    size_t quiet_bytes() const;

    // Bytes the chip sends, in time order.
    bool has_output() const { return !output_.empty(); }
    const Siwx917WireByte& peek_output() const { return output_.front(); }
    Siwx917WireByte pop_output();
    const std::deque<Siwx917WireByte>& output() const { return output_; }

    uint32_t baud_rate() const { return baud_; } // the chip's actual UART rate

    // Test-facing side.
    // Image stored for a type ('B' radio stack, '4' application) and slot, or null.
    const std::vector<uint8_t>* stored_image(char type, char slot) const;
    // File a stored image is written to (in `image_folder`).
    static std::string image_file_name(char type, char slot);
    // First protocol fault seen in what the microcontroller sent; empty when none.
    const std::string& error() const { return error_; }
    const KermitReceiverHost* kermit() const { return kermit_.get(); }
    // Releases from reset so far, and whether the last one started the ROM
    // bootloader (boot-select low).
    uint32_t starts() const { return starts_; }
    bool started_in_bootloader() const { return started_in_bootloader_; }

private:
    enum class Stage {
        Off,
        Running,
        WaitKick,
        WaitLeader,
        MainMenu,
        BaudMenu,
        WaitNewLeader,
        Locked,
        ImageMenu,
        WaitSlot,
        Kermit,
        Installing,
        Finished
    };

    void say(const std::string& text, uint64_t after_us = 0);
    void say_bytes(const std::vector<uint8_t>& bytes, uint64_t at_us);
    void prompt(const std::string& text, uint64_t after_us = 0);
    void fail(const std::string& why);
    void handle(uint8_t byte, const Siwx917WireByte& in);
    uint8_t garbling(uint32_t baud) const;
    void kermit_took(uint64_t time_us);
    void finish_kermit(uint64_t time_us);
    KermitReceiverConfig kermit_config() const;
    void load_state();
    void write_image(const std::string& folder, const KermitFileBytes& image) const;

    Siwx917ModelConfig config_;
    Stage stage_ = Stage::Off;
    uint32_t baud_ = 115200;
    uint64_t now_us_ = 0;     // time of the last event handled
    uint64_t tx_free_us_ = 0; // the transmitter is busy until then
    char image_type_ = 0;
    char image_slot_ = 0;
    std::unique_ptr<KermitReceiverHost> kermit_;
    size_t kermit_packets_ = 0; // packets of the upload counted as cut points
    std::vector<uint8_t> run_;  // a run of bytes for the Kermit receiver
    std::deque<Siwx917WireByte> output_;
    std::map<std::pair<char, char>, KermitFileBytes> images_; // each as the upload left it, in pieces
    std::string error_;
    uint32_t starts_ = 0;
    bool started_in_bootloader_ = false;
};
