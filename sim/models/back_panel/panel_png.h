// PNG pictures of the panel models: 8-bit grey or RGB, 1:1 or enlarged.
// Written by our own encoder (panel_deflate.h), read back with libpng. Host
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// How an enlarged picture was made: each source pixel became a cell of
// width x height pixels (a block of one value, or a round dot). The encoder
// looks for repeats there; the pixels come out the same whatever is given.
struct PanelPngCells {
    int width = 1, height = 1;
};

// channels: 1 (grey) or 3 (RGB). Returns false with errno-free reason in
// *error when the file cannot be written (created, or written and closed
// completely).
bool panel_png_write(const std::string& path, int width, int height, int channels, const std::vector<uint8_t>& pixels,
    std::string* error = nullptr, PanelPngCells cells = {});
// Reads back an 8-bit grey or RGB PNG (used by tests to check written files).
bool panel_png_read(const std::string& path, int* width, int* height, int* channels, std::vector<uint8_t>* pixels);

// Each pixel as a factor x factor block.
std::vector<uint8_t> panel_png_scale(
    const std::vector<uint8_t>& pixels, int width, int height, int channels, int factor);
// The picture with its levels stretched so that the brightest used level is
// full brightness (every byte times 255 / the largest byte, rounded down); an
// all-black picture stays black. The enlarged pictures are made from it, so
// a dim panel stays readable there while the 1:1 picture keeps what a
// person sees.
std::vector<uint8_t> panel_png_stretch(const std::vector<uint8_t>& pixels);
// RGB picture as round LED dots of pitch `pitch` on black.
std::vector<uint8_t> panel_png_led_dots(const std::vector<uint8_t>& rgb, int width, int height, int pitch);

} // namespace sim

namespace sim {

struct PanelPictureJobs;

// Writes a panel's picture whenever it changes: "<name>-<seq>-<time>us.png"
// at 1:1 and "<name>-<seq>-<time>us-large.png" enlarged (grey pictures by 4,
// RGB pictures as LED dots with a pitch of 12) with its levels stretched
// (panel_png_stretch), seq counting from 0001.
//
// With `background` set, the enlarging, encoding and writing happen on host
// threads of their own while the run goes on (a run offers a picture for
// every changed frame, and encoding is most of a run's host time); the names
// and their order are decided at the offer, so the files are the same either
// way. panel_picture_wait must then be called before the files are read.
struct PanelPictureWriter {
    std::string dir;
    std::string name;
    int width = 0, height = 0, channels = 1;
    bool background = false;
    uint32_t sequence = 0;
    std::vector<uint8_t> last;
    std::vector<std::string> written;       // paths, in order
    std::shared_ptr<PanelPictureJobs> jobs; // background writes of this writer
};

// A writer for one panel's pictures in `dir` ("<name>-<seq>-<time>us.png"),
// encoding in the background; an empty `dir` writes nothing.
PanelPictureWriter panel_picture_writer(const std::string& dir, const char* name, int width, int height, int channels);

// Returns false only when a file could not be written (reason in *error); an
// unchanged picture writes nothing and returns true. In the background a
// failed write is reported by the next offer or by panel_picture_wait.
bool panel_picture_offer(
    PanelPictureWriter& w, const std::vector<uint8_t>& picture, uint64_t time_us, std::string* error = nullptr);
// Waits until every picture offered so far is written. Returns false when
// one could not be (reason in *error).
bool panel_picture_wait(PanelPictureWriter& w, std::string* error = nullptr);

} // namespace sim
