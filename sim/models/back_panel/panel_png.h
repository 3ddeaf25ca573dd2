// PNG pictures of the panel models (libpng): 8-bit grey or RGB, 1:1 or
// enlarged. Host only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// channels: 1 (grey) or 3 (RGB). Returns false with errno-free reason in
// *error when the file cannot be written.
bool panel_png_write(const std::string& path, int width, int height, int channels,
                     const std::vector<uint8_t>& pixels, std::string* error = nullptr);
// Reads back an 8-bit grey or RGB PNG (used by tests to check written files).
bool panel_png_read(const std::string& path, int* width, int* height, int* channels,
                    std::vector<uint8_t>* pixels);

// Each pixel as a factor x factor block.
std::vector<uint8_t> panel_png_scale(const std::vector<uint8_t>& pixels, int width, int height, int channels,
                                     int factor);
// RGB picture as round LED dots of pitch `pitch` on black.
std::vector<uint8_t> panel_png_led_dots(const std::vector<uint8_t>& rgb, int width, int height, int pitch);

} // namespace sim

namespace sim {

// Writes a panel's picture whenever it changes: "<name>-<seq>-<time>us.png"
// at 1:1 and "<name>-<seq>-<time>us-large.png" enlarged (grey pictures by 4,
// RGB pictures as LED dots with a pitch of 12), seq counting from 0001.
struct PanelPictureWriter {
    std::string dir;
    std::string name;
    int width = 0, height = 0, channels = 1;
    uint32_t sequence = 0;
    std::vector<uint8_t> last;
    std::vector<std::string> written; // paths, in order
};

// Returns false only when a file could not be written (reason in *error); an
// unchanged picture writes nothing and returns true.
bool panel_picture_offer(PanelPictureWriter& w, const std::vector<uint8_t>& picture, uint64_t time_us,
                         std::string* error = nullptr);

} // namespace sim
