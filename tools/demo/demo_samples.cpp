// Demo inputs. Images are LVGL binary images (12-byte header, ARGB8888
// pixels); animations are ".anim" frame files (28-byte header, frames of L8
// or RGB888 pixels in blue, green, red order).
#include "demo_samples.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAnimMagic = 105;
constexpr uint8_t kLvglImageMagic = 0x19;
constexpr uint8_t kLvglArgb8888 = 0x10;
constexpr int kSpinnerFrames = 8;
constexpr int kSpinnerFps = 12;

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

// A pseudo-random image of `size` bytes (a fixed generator: same bytes every run).
Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed;
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return out;
}

// An MCU image that starts like one: initial stack pointer at the top of
// SRAM, then a reset vector into the image.
Bytes firmware_image() {
    Bytes out = pattern(48 * 1024, 0xF1A5);
    Bytes vectors;
    put32(vectors, 0x20040000);
    put32(vectors, 0x08000201);
    std::copy(vectors.begin(), vectors.end(), out.begin());
    return out;
}

// Opaque white on transparent, from a predicate of the pixel.
Bytes lvgl_image(int w, int h, const std::function<bool(int, int)>& lit) {
    Bytes out;
    out.push_back(kLvglImageMagic);
    out.push_back(kLvglArgb8888);
    put16(out, 0);
    put16(out, uint16_t(w));
    put16(out, uint16_t(h));
    put16(out, uint16_t(w * 4));
    put16(out, 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t v = lit(x, y) ? 0xFF : 0x00;
            out.insert(out.end(), {v, v, v, v});
        }
    }
    return out;
}

// A dot running round a ring, one step a frame.
Bytes spinner(int size, uint32_t bytes_per_pixel) {
    Bytes out;
    for (uint32_t v : {kAnimMagic, 0u, uint32_t(kSpinnerFps), bytes_per_pixel, uint32_t(size), uint32_t(size),
             uint32_t(kSpinnerFrames)}) {
        put32(out, v);
    }
    const double c = (size - 1) / 2.0;
    const double ring = size / 2.0 - 1.5;
    for (int f = 0; f < kSpinnerFrames; f++) {
        const double angle = f * 2 * M_PI / kSpinnerFrames;
        const double dx = c + ring * std::cos(angle);
        const double dy = c + ring * std::sin(angle);
        for (int y = 0; y < size; y++) {
            for (int x = 0; x < size; x++) {
                const double d = std::hypot(x - dx, y - dy);
                const uint8_t grey = d < 1.2 ? 0xFF : std::fabs(std::hypot(x - c, y - c) - ring) < 0.6 ? 0x40 : 0;
                if (bytes_per_pixel == 1) {
                    out.push_back(grey);
                } else {
                    out.insert(
                        out.end(), {uint8_t(grey / 4), grey, uint8_t(grey / 2)}); // blue, green, red: a green dot
                }
            }
        }
    }
    return out;
}

bool write(const fs::path& path, const Bytes& bytes, std::string* error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        *error = path.string() + ": cannot write the file";
        return false;
    }
    return true;
}

} // namespace

bool demo_samples_write(const std::string& dir, DemoSamples* samples, std::string* error) {
    const fs::path root(dir);
    samples->firmware = (root / "firmware.bin").string();
    samples->radio = (root / "radio_stack.rps").string();
    samples->m4 = (root / "m4_firmware.rps").string();
    samples->stage = (root / "updater_stage.bin").string();
    samples->resources = (root / "resources").string();
    const fs::path updater = root / "resources/apps_assets/updater";
    // A down arrow (installing) and crosses (failed).
    const auto arrow = [](int x, int y) {
        return ((x == 5 || x == 6) && y < 9) ||
               (y >= 6 && std::abs(x - 5.5) <= 11.5 - y - 0.5 && y - 6 >= std::abs(x - 5.5) - 0.5 - 3);
    };
    const auto cross = [](int x, int y) { return x == y || x + y == 11 || x == y + 1 || x + y == 10; };
    const auto small_cross = [](int x, int y) { return x == y || x + y == 7; };
    return write(samples->firmware, firmware_image(), error) &&
           write(samples->radio, pattern(96 * 1024, 0x917A), error) &&
           write(samples->m4, pattern(40 * 1024, 0x917F), error) &&
           write(samples->stage, pattern(16 * 1024, 0x57A6), error) &&
           write(updater / "images/install_back_12x12.bin", lvgl_image(12, 12, arrow), error) &&
           write(updater / "images/fail_back_12x12.bin", lvgl_image(12, 12, cross), error) &&
           write(updater / "images/fail_front_8x8.bin", lvgl_image(8, 8, small_cross), error) &&
           write(updater / "animations/spinner_back_16x16.anim", spinner(16, 1), error) &&
           write(updater / "animations/spinner_front_8x8.anim", spinner(8, 3), error);
}
