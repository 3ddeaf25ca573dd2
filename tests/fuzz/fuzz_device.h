// A libFuzzer target that runs its parser on a booted virtual device.
//
// The device boots once per process, with the storage service over a host
// card (a folder of its own under the build tree's fuzz/work/), and serves
// one input after another in its "Test" thread while libFuzzer waits on the
// host side. A target defines fuzz_device_one (and, where it needs one,
// fuzz_device_setup); both run in the firmware's context.
//
// Every input is checked for more than the sanitizers see:
//   - a crash of the firmware (a failed check, "out of memory", a fault) ends
//     the process with the crash's message, so libFuzzer keeps the input;
//   - the firmware heap must hold as many free bytes after the input as
//     before it; when it does not, the input runs again, and a leak is
//     reported when every run loses heap (a service that keeps a buffer it
//     grew for a long input loses it once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "applications/services/storage/storage.h"

// Runs once, after the storage service has started.
void fuzz_device_setup(Storage* storage);
// Runs the parser over one input.
void fuzz_device_one(Storage* storage, const uint8_t* data, size_t size);

// Writes `size` bytes as the card file `card_path` ("/ext/...") from the
// host side, replacing what was there.
void fuzz_card_write(const char* card_path, const uint8_t* data, size_t size);
// Removes the card file (nothing when it does not exist).
void fuzz_card_remove(const char* card_path);
// The host folder of the card volume "/ext".
std::string fuzz_card_ext_folder();
