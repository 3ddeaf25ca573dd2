// PNG writer and reader for panel pictures (see panel_png.h).

#include "panel_png.h"

#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {
namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

bool panel_png_write(const std::string& path, int width, int height, int channels,
                     const std::vector<uint8_t>& pixels, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    if ((channels != 1 && channels != 3) || width <= 0 || height <= 0 ||
        pixels.size() != static_cast<size_t>(width) * height * channels)
        return fail("picture size does not match");
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return fail("cannot create file");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("write failed");
    }
    png_init_io(png, file.get());
    // A run writes a picture pair per changed frame: fast compression and
    // no per-row filter search keep that a small part of the run, and panel
    // pictures (flat areas, enlarged pixels) still come out at a few KB.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) {
        png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * width * channels));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fflush(file.get()) == 0 ? true : fail("write failed");
}

bool panel_png_read(const std::string& path, int* width, int* height, int* channels,
                    std::vector<uint8_t>* pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    const bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    pixels->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr)) return false;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    *channels = grey ? 1 : 3;
    return true;
}

std::vector<uint8_t> panel_png_scale(const std::vector<uint8_t>& pixels, int width, int height, int channels,
                                     int factor) {
    const size_t in_row = static_cast<size_t>(width) * channels;
    const size_t out_row = in_row * factor;
    std::vector<uint8_t> out(out_row * height * factor);
    // Each source row is widened once, then repeated `factor` times.
    for (int y = 0; y < height; y++) {
        const uint8_t* src = pixels.data() + y * in_row;
        uint8_t* dst = out.data() + static_cast<size_t>(y) * factor * out_row;
        uint8_t* d = dst;
        for (int x = 0; x < width; x++, src += channels)
            for (int f = 0; f < factor; f++)
                for (int c = 0; c < channels; c++) *d++ = src[c];
        for (int f = 1; f < factor; f++) std::memcpy(dst + f * out_row, dst, out_row);
    }
    return out;
}

std::vector<uint8_t> panel_png_led_dots(const std::vector<uint8_t>& rgb, int width, int height, int pitch) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * pitch * height * pitch * 3, 0);
    const int ow = width * pitch;
    // A dot fills 80 % of the pitch; pixels whose centre lies inside it are lit.
    const double r = pitch * 0.4;
    // The dot's shape is the same in every cell: worked out once.
    std::vector<uint8_t> lit(static_cast<size_t>(pitch) * pitch);
    for (int cy = 0; cy < pitch; cy++) {
        for (int cx = 0; cx < pitch; cx++) {
            const double dx = cx + 0.5 - pitch / 2.0;
            const double dy = cy + 0.5 - pitch / 2.0;
            lit[static_cast<size_t>(cy) * pitch + cx] = dx * dx + dy * dy <= r * r;
        }
    }
    // A round dot is one run of lit cells on each of its rows.
    std::vector<int> lo(pitch, 0), hi(pitch, 0);
    for (int cy = 0; cy < pitch; cy++) {
        for (int cx = 0; cx < pitch; cx++) {
            if (!lit[static_cast<size_t>(cy) * pitch + cx]) continue;
            if (lo[cy] == hi[cy]) lo[cy] = cx;
            hi[cy] = cx + 1;
        }
    }
    for (int sy = 0; sy < height; sy++) {
        const uint8_t* src_row = rgb.data() + static_cast<size_t>(sy) * width * 3;
        for (int cy = 0; cy < pitch; cy++) {
            uint8_t* row = out.data() + (static_cast<size_t>(sy) * pitch + cy) * ow * 3;
            for (int sx = 0; sx < width; sx++) {
                const uint8_t* px = src_row + static_cast<size_t>(sx) * 3;
                if ((px[0] | px[1] | px[2]) == 0) continue; // the background is black already
                for (int cx = lo[cy]; cx < hi[cy]; cx++) std::memcpy(row + (static_cast<size_t>(sx) * pitch + cx) * 3, px, 3);
            }
        }
    }
    return out;
}

} // namespace sim

namespace sim {

// What a writer's background writes have come to.
struct PanelPictureJobs {
    std::mutex lock;
    std::condition_variable done;
    size_t pending = 0;
    bool ok = true;
    std::string error;  // the first failure
};

namespace {

bool write_pair(const std::string& base, int width, int height, int channels, const std::vector<uint8_t>& picture,
                std::string* error) {
    if (!panel_png_write(base + ".png", width, height, channels, picture, error)) return false;
    const bool grey = (channels == 1);
    const int factor = grey ? 4 : 12;
    const std::vector<uint8_t> large = grey ? panel_png_scale(picture, width, height, 1, 4)
                                            : panel_png_led_dots(picture, width, height, factor);
    return panel_png_write(base + "-large.png", width * factor, height * factor, channels, large, error);
}

struct Job {
    std::shared_ptr<PanelPictureJobs> jobs;
    std::string base;
    int width, height, channels;
    std::vector<uint8_t> picture;
};

// A few host threads shared by every background writer. Never destroyed:
// its threads may still wait on it while the process exits.
struct Pool {
    std::mutex lock;
    std::condition_variable work;
    std::deque<Job> queue;
    bool started = false;
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

void worker() {
    Pool& p = pool();
    for (;;) {
        std::unique_lock<std::mutex> hold(p.lock);
        p.work.wait(hold, [&p] { return !p.queue.empty(); });
        Job job = std::move(p.queue.front());
        p.queue.pop_front();
        hold.unlock();
        std::string error;
        const bool ok = write_pair(job.base, job.width, job.height, job.channels, job.picture, &error);
        std::lock_guard<std::mutex> note(job.jobs->lock);
        if (!ok && job.jobs->ok) {
            job.jobs->ok = false;
            job.jobs->error = error;
        }
        job.jobs->pending--;
        job.jobs->done.notify_all();
    }
}

void queue_job(Job job) {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.started) {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
        for (unsigned i = 0; i < threads; i++) std::thread(worker).detach();
        p.started = true;
    }
    p.queue.push_back(std::move(job));
    p.work.notify_one();
}

} // namespace

PanelPictureWriter panel_picture_writer(const std::string& dir, const char* name, int width, int height,
                                        int channels) {
    PanelPictureWriter w;
    w.dir = dir;
    w.name = name;
    w.width = width;
    w.height = height;
    w.channels = channels;
    w.background = true; // files are complete once panel_picture_wait has answered
    return w;
}

bool panel_picture_offer(PanelPictureWriter& w, const std::vector<uint8_t>& picture, uint64_t time_us,
                         std::string* error) {
    if (picture == w.last) return true;
    w.last = picture;
    char stem[64];
    std::snprintf(stem, sizeof stem, "-%04u-%lluus", static_cast<unsigned>(++w.sequence),
                  static_cast<unsigned long long>(time_us));
    const std::string base = w.dir + "/" + w.name + stem;
    if (!w.background) {
        if (!write_pair(base, w.width, w.height, w.channels, picture, error)) return false;
        w.written.push_back(base + ".png");
        w.written.push_back(base + "-large.png");
        return true;
    }
    if (!w.jobs) w.jobs = std::make_shared<PanelPictureJobs>();
    {
        std::lock_guard<std::mutex> hold(w.jobs->lock);
        if (!w.jobs->ok) {
            if (error) *error = w.jobs->error;
            return false;
        }
        w.jobs->pending++;
    }
    w.written.push_back(base + ".png");
    w.written.push_back(base + "-large.png");
    queue_job(Job{w.jobs, base, w.width, w.height, w.channels, picture});
    return true;
}

bool panel_picture_wait(PanelPictureWriter& w, std::string* error) {
    if (!w.jobs) return true;
    std::unique_lock<std::mutex> hold(w.jobs->lock);
    w.jobs->done.wait(hold, [&w] { return w.jobs->pending == 0; });
    if (!w.jobs->ok && error) *error = w.jobs->error;
    return w.jobs->ok;
}

} // namespace sim
