// Writing the panels' pictures: the host time of each picture pair (1:1 and
// enlarged) as a run writes them, from real frames, and the same enlarged
// pictures written by libpng at its fastest level with no row filter, for
// comparison.
//
// The frames are the 1:1 pictures of a demo run: the screens directory given
// as the first argument, else the one bench_demo_update leaves behind
// (build/host/bench-out/demo_update/out/screens). Second argument: rounds,
// the best of which is reported.
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/models/back_panel/panel_png.h"

namespace fs = std::filesystem;

namespace {

// Loads each panel's 1:1 pictures into memory, then times two writers over the same frames.
// Reading comes first, so decoding stays outside the measured time. main passes each writer as a
// lambda to best_ms, which keeps the fastest round; both lambdas empty their output directory
// first and record failures in one shared flag. The directory sizes are taken afterwards, from
// what the last round left.
struct Frame {
    int width, height, channels;
    std::vector<uint8_t> pixels;
};

// The enlarged picture a run writes next to a frame.
std::vector<uint8_t> enlarged(const Frame& f) {
    // The factors 4 and 12 must match those main passes to libpng_write, which takes its row
    // length and row count from them: a 10x5 one-channel frame becomes 40x20.
    return f.channels == 1 ? sim::panel_png_scale(f.pixels, f.width, f.height, 1, 4)
                           : sim::panel_png_led_dots(f.pixels, f.width, f.height, 12);
}

bool libpng_write(const std::string& path, int width, int height, int channels, const std::vector<uint8_t>& px) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so a failure in a later png_ call ends in this
    // branch, which frees the structs and closes the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding: at width 10 with 3 channels, row 2 starts at byte 60.
    for (int y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(px.data() + static_cast<size_t>(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered tail, so a full disk may show up only here.
    return std::fclose(file) == 0;
}

uintmax_t bytes_in(const fs::path& dir) {
    uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.file_size();
    return n;
}

template <typename F>
double best_ms(int rounds, F&& run) {
    // Larger than any real time, so the first round always replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; r++) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path bench_out = self.parent_path().parent_path() / "bench-out";
    const fs::path screens = argc > 1 ? fs::path(argv[1]) : bench_out / "demo_update/out/screens";
    // atoi gives 0 for text that is no number; raising it to 1 makes best_ms measure at least
    // once.
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    std::error_code ec;
    // With the error code, a missing directory gives false instead of an exception, and the
    // benchmark is skipped with exit status 0.
    if (!fs::is_directory(screens, ec)) {
        std::printf(
            "bench_panel_pictures: no frames in %s (run bench_demo_update first, or give a screens "
            "directory): skipped\n",
            screens.c_str());
        return 0;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(screens)) {
        const std::string name = e.path().filename().string();
        // The enlarged pictures are left out because both writers derive them again from the 1:1
        // frames.
        if (name.size() > 4 && name.ends_with(".png") && !name.ends_with("-large.png")) names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the frame sequence the same on every run.
    std::sort(names.begin(), names.end());
    for (const char* panel : {"back", "front"}) {
        std::vector<Frame> frames;
        for (const std::string& name : names) {
            if (!name.starts_with(std::string(panel) + "-")) continue;
            Frame f;
            if (!sim::panel_png_read((screens / name).string(), &f.width, &f.height, &f.channels, &f.pixels)) {
                std::fprintf(stderr, "bench_panel_pictures: cannot read %s\n", name.c_str());
                return 2;
            }
            frames.push_back(std::move(f));
        }
        if (frames.empty()) continue;
        const Frame& first = frames.front();
        const fs::path ours = bench_out / "panel_pictures" / panel;
        const fs::path reference = bench_out / "panel_pictures" / (std::string(panel) + "-libpng");
        std::string error;
        bool ok = true;
        // Emptying and recreating the directory is inside the timed part for both writers, so
        // neither gains from it.
        const double ours_ms = best_ms(rounds, [&] {
            fs::remove_all(ours);
            fs::create_directories(ours);
            sim::PanelPictureWriter w;
            w.dir = ours.string();
            w.name = panel;
            w.width = first.width;
            w.height = first.height;
            w.channels = first.channels;
            uint64_t t = 0;
            // The call stands left of && so that every frame is still offered after a failure,
            // while ok stays false.
            for (const Frame& f : frames) ok = sim::panel_picture_offer(w, f.pixels, t++, &error) && ok;
        });
        const double reference_ms = best_ms(rounds, [&] {
            fs::remove_all(reference);
            fs::create_directories(reference);
            int i = 0;
            for (const Frame& f : frames) {
                const std::string base = (reference / std::to_string(i++)).string();
                ok = libpng_write(base + ".png", f.width, f.height, f.channels, f.pixels) && ok;
                const int factor = f.channels == 1 ? 4 : 12;
                // enlarged() runs inside the timed part, so the reference time covers scaling as
                // well as compression.
                ok = libpng_write(base + "-large.png", f.width * factor, f.height * factor, f.channels, enlarged(f)) &&
                     ok;
            }
        });
        if (!ok) {
            std::fprintf(
                stderr, "bench_panel_pictures: %s\n", error.empty() ? "a picture was not written" : error.c_str());
            return 2;
        }
        std::printf("%s panel, %zu frames of %dx%d, picture pairs (1:1 and enlarged), best of %d:\n", panel,
            frames.size(), first.width, first.height, rounds);
        std::printf(
            "  ours                %8.3f ms per pair  %8ju bytes in all\n", ours_ms / frames.size(), bytes_in(ours));
        // The last figure is above 1 when libpng is slower: 90 ms against 30 ms prints 3.0.
        std::printf("  libpng level 1      %8.3f ms per pair  %8ju bytes in all  (%.1f x the time)\n",
            reference_ms / frames.size(), bytes_in(reference), reference_ms / ours_ms);
    }
    return 0;
}
