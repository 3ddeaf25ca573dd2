// Sample inputs of the demo package, generated rather than stored: MCU
// firmware, SiWx917 radio stack and firmware images, an updater stage file,
// and a resource tree holding the updater's own assets (its scene images and
// spinner animations). The same call always writes the same bytes.
#pragma once

#include <string>

struct DemoSamples {
    std::string firmware;  // raw MCU image for 0x08000000
    std::string radio;     // SiWx917 radio stack image
    std::string m4;        // SiWx917 firmware image
    std::string stage;     // updater stage file
    std::string resources; // resource folder
};

// Writes the samples under `dir`; false with a reason when a file cannot be written.
bool demo_samples_write(const std::string& dir, DemoSamples* samples, std::string* error);
