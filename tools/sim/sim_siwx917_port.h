// --siwx917-port: the SiWx917's line (USART2) to whatever is outside, in
// place of the chip's model: a pseudo-terminal ("pty", its path printed on
// standard error) or a serial device (a real board on a USB-serial adapter).
//
// Method: paced in real time. Every byte the firmware sends waits until the
// wall clock has caught up with its virtual time and is then written; what
// the outside sends is read every virtual millisecond (after the same wait)
// and put on the line towards the firmware at the port's rate. A serial
// device follows the port's baud rate; the chip's reset and boot-select
// lines reach nothing outside.
//
// Lifecycle: open before the device boots, keep until the run has ended.
#pragma once

#include <string>

class Siwx917Port {
public:
    Siwx917Port() = default;
    ~Siwx917Port();
    Siwx917Port(const Siwx917Port&) = delete;
    Siwx917Port& operator=(const Siwx917Port&) = delete;

    // "pty" or a device path. False, with the reason, when it cannot be opened.
    bool open(const std::string& where, std::string* error);
    // The pseudo-terminal's path, or the device's.
    const std::string& path() const { return path_; }

private:
    static void boot(void* context);
    static void on_byte(void* context, uint8_t byte, uint64_t end_ns, uint32_t baud);
    static void poll(void* context);
    void follow_baud(uint32_t baud);

    int fd_ = -1;
    bool is_device_ = false;
    uint32_t device_baud_ = 0;
    std::string path_;
};
