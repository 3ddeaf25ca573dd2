// PNG writer and reader for panel pictures (see panel_png.h).

#include "panel_png.h"

#include "panel_deflate.h"

#include <png.h>
#include <zlib.h>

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

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kIhdrSize = 13;
constexpr size_t kChunkOverhead = 12; // length, type, CRC
constexpr size_t kIdatData = sizeof kSignature + kChunkOverhead + kIhdrSize + 8;

void put_be32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// Length and type go in front of the data at `at`; the CRC after it.
// Returns the offset past the chunk.
size_t close_chunk(uint8_t* file, size_t at, const char type[4], size_t length) {
    put_be32(file + at - 8, static_cast<uint32_t>(length));
    std::memcpy(file + at - 4, type, 4);
    const uint32_t crc = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), file + at - 4, length + 4));
    put_be32(file + at + length, crc);
    return at + length + 4;
}

// The whole file in *file; returns its size, 0 when the picture's data does
// not fit one chunk.
size_t png_encode(std::vector<uint8_t>* file, const PanelDeflatePicture& picture) {
    const size_t data_end = panel_deflate_scanlines(picture, file, kIdatData);
    const size_t data_size = data_end - kIdatData;
    if (data_size > 0x7FFFFFFFu) return 0;
    if (file->size() < data_end + 4 + kChunkOverhead) file->resize(data_end + 4 + kChunkOverhead);
    uint8_t* f = file->data();
    std::memcpy(f, kSignature, sizeof kSignature);
    uint8_t* ihdr = f + sizeof kSignature + 8;
    put_be32(ihdr, static_cast<uint32_t>(picture.width));
    put_be32(ihdr + 4, static_cast<uint32_t>(picture.height));
    ihdr[8] = 8;                             // bits per sample
    ihdr[9] = picture.channels == 1 ? 0 : 2; // grey or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;      // deflate, adaptive filters, no interlace
    close_chunk(f, sizeof kSignature + 8, "IHDR", kIhdrSize);
    const size_t iend = close_chunk(f, kIdatData, "IDAT", data_size) + 8;
    return close_chunk(f, iend, "IEND", 0);
}

bool write_png(const std::string& path, const PanelDeflatePicture& picture, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    // Kept per thread between pictures: most pictures of a run are the same
    // size, so the buffer is set up once.
    thread_local std::vector<uint8_t> file;
    const size_t size = png_encode(&file, picture);
    if (size == 0) return fail("picture too large");
    std::unique_ptr<FILE, FileCloser> out(std::fopen(path.c_str(), "wb"));
    if (!out) return fail("cannot create file");
    const bool written = std::fwrite(file.data(), 1, size, out.get()) == size;
    // Closing flushes what the stream still holds: a full disk shows here.
    return std::fclose(out.release()) == 0 && written ? true : fail("write failed");
}

// An enlarged picture as its distinct rows: rows[y] points into `store`,
// and rows that are the same share their bytes.
struct RowPicture {
    std::unique_ptr<uint8_t[]> store;
    std::vector<const uint8_t*> rows;
};

RowPicture scaled_rows(const std::vector<uint8_t>& pixels, int width, int height, int channels, int factor) {
    const size_t in_row = static_cast<size_t>(width) * channels;
    const size_t out_row = in_row * factor;
    RowPicture p;
    // Every byte is written; 8 spare bytes let a grey pixel be stored as one
    // word whose tail the next pixel overwrites.
    p.store = std::make_unique_for_overwrite<uint8_t[]>(out_row * height + 8);
    p.rows.resize(static_cast<size_t>(height) * factor);
    // Each source row is widened once and stands for `factor` rows.
    for (int y = 0; y < height; y++) {
        const uint8_t* src = pixels.data() + y * in_row;
        uint8_t* d = p.store.get() + y * out_row;
        for (int f = 0; f < factor; f++) p.rows[static_cast<size_t>(y) * factor + f] = d;
        if (channels == 1 && factor <= 8) {
            for (int x = 0; x < width; x++, d += factor) {
                const uint64_t word = src[x] * 0x0101010101010101ull;
                std::memcpy(d, &word, 8);
            }
            continue;
        }
        for (int x = 0; x < width; x++, src += channels)
            for (int f = 0; f < factor; f++)
                for (int c = 0; c < channels; c++) *d++ = src[c];
    }
    return p;
}

RowPicture led_dot_rows(const std::vector<uint8_t>& rgb, int width, int height, int pitch) {
    const size_t row_bytes = static_cast<size_t>(width) * pitch * 3;
    // A dot fills 80 % of the pitch; pixels whose centre lies inside it are
    // lit. A round dot is one run of lit pixels on each of its rows, the same
    // in every cell: worked out once.
    const double r = pitch * 0.4;
    std::vector<int> lo(pitch, 0), hi(pitch, 0);
    for (int cy = 0; cy < pitch; cy++) {
        for (int cx = 0; cx < pitch; cx++) {
            const double dx = cx + 0.5 - pitch / 2.0;
            const double dy = cy + 0.5 - pitch / 2.0;
            if (dx * dx + dy * dy > r * r) continue;
            if (lo[cy] == hi[cy]) lo[cy] = cx;
            hi[cy] = cx + 1;
        }
    }
    // Rows of a cell with the same run (the dot is symmetric) are drawn once:
    // `slot` numbers the distinct runs, -1 for a row with none.
    std::vector<int> slot(pitch, -1);
    std::vector<bool> drawn_here(pitch, false); // the first row of its slot
    int slots = 0;
    for (int cy = 0; cy < pitch; cy++) {
        if (lo[cy] == hi[cy]) continue;
        for (int before = 0; before < cy && slot[cy] < 0; before++)
            if (lo[before] == lo[cy] && hi[before] == hi[cy]) slot[cy] = slot[before];
        if (slot[cy] < 0) {
            slot[cy] = slots++;
            drawn_here[cy] = true;
        }
    }
    RowPicture p;
    p.store =
        std::make_unique<uint8_t[]>((1 + static_cast<size_t>(slots) * height) * row_bytes); // black; a black row first
    p.rows.assign(static_cast<size_t>(height) * pitch, p.store.get());
    for (int sy = 0; sy < height; sy++) {
        const uint8_t* src_row = rgb.data() + static_cast<size_t>(sy) * width * 3;
        if (std::all_of(src_row, src_row + static_cast<size_t>(width) * 3, [](uint8_t v) { return v == 0; }))
            continue; // all black already
        uint8_t* first = p.store.get() + (1 + static_cast<size_t>(sy) * slots) * row_bytes;
        for (int cy = 0; cy < pitch; cy++) {
            if (slot[cy] < 0) continue;
            uint8_t* row = first + slot[cy] * row_bytes;
            p.rows[static_cast<size_t>(sy) * pitch + cy] = row;
            if (!drawn_here[cy]) continue;
            for (int sx = 0; sx < width; sx++) {
                const uint8_t* px = src_row + static_cast<size_t>(sx) * 3;
                if ((px[0] | px[1] | px[2]) == 0) continue; // the background is black already
                for (int cx = lo[cy]; cx < hi[cy]; cx++)
                    std::memcpy(row + (static_cast<size_t>(sx) * pitch + cx) * 3, px, 3);
            }
        }
    }
    return p;
}

std::vector<uint8_t> packed(const RowPicture& p, size_t row_bytes) {
    std::vector<uint8_t> out(p.rows.size() * row_bytes);
    for (size_t y = 0; y < p.rows.size(); y++) std::memcpy(out.data() + y * row_bytes, p.rows[y], row_bytes);
    return out;
}

} // namespace

bool panel_png_write(const std::string& path, int width, int height, int channels, const std::vector<uint8_t>& pixels,
    std::string* error, PanelPngCells cells) {
    if ((channels != 1 && channels != 3) || width <= 0 || height <= 0 ||
        pixels.size() != static_cast<size_t>(width) * height * channels) {
        if (error) *error = path + ": picture size does not match";
        return false;
    }
    std::vector<const uint8_t*> rows(height);
    for (int y = 0; y < height; y++) rows[y] = pixels.data() + static_cast<size_t>(y) * width * channels;
    return write_png(path, PanelDeflatePicture{rows.data(), width, height, channels, cells.width, cells.height}, error);
}

bool panel_png_read(const std::string& path, int* width, int* height, int* channels, std::vector<uint8_t>* pixels) {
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

std::vector<uint8_t> panel_png_scale(
    const std::vector<uint8_t>& pixels, int width, int height, int channels, int factor) {
    return packed(scaled_rows(pixels, width, height, channels, factor), static_cast<size_t>(width) * channels * factor);
}

std::vector<uint8_t> panel_png_stretch(const std::vector<uint8_t>& pixels) {
    uint8_t brightest = 0;
    for (uint8_t v : pixels) brightest = std::max(brightest, v);
    if (brightest == 0 || brightest == 255) return pixels;
    uint8_t table[256];
    for (uint32_t v = 0; v < 256; v++) table[v] = static_cast<uint8_t>(std::min<uint32_t>(v * 255 / brightest, 255));
    std::vector<uint8_t> out(pixels.size());
    for (size_t i = 0; i < pixels.size(); i++) out[i] = table[pixels[i]];
    return out;
}

std::vector<uint8_t> panel_png_led_dots(const std::vector<uint8_t>& rgb, int width, int height, int pitch) {
    return packed(led_dot_rows(rgb, width, height, pitch), static_cast<size_t>(width) * pitch * 3);
}

} // namespace sim

namespace sim {

// What a writer's background writes have come to.
struct PanelPictureJobs {
    std::mutex lock;
    std::condition_variable done;
    size_t pending = 0;
    bool ok = true;
    std::string error; // the first failure
};

namespace {

bool write_pair(const std::string& base, int width, int height, int channels, const std::vector<uint8_t>& picture,
    std::string* error) {
    if (!panel_png_write(base + ".png", width, height, channels, picture, error)) return false;
    const bool grey = (channels == 1);
    const int factor = grey ? 4 : 12;
    const std::vector<uint8_t> stretched = panel_png_stretch(picture);
    const RowPicture large =
        grey ? scaled_rows(stretched, width, height, 1, factor) : led_dot_rows(stretched, width, height, factor);
    return write_png(base + "-large.png",
        PanelDeflatePicture{large.rows.data(), width * factor, height * factor, channels, factor, factor}, error);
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
    std::condition_variable room; // the queue has fallen below its limit
    std::deque<Job> queue;
    bool started = false;
};

// Pictures waiting for a thread at most: past it the run waits for the
// encoders (it waits for them at its end anyway), so the pictures kept in
// memory stay a few hundred kilobytes however long the run.
constexpr size_t kQueuedPicturesMax = 32;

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
        p.room.notify_one();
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
    std::unique_lock<std::mutex> hold(p.lock);
    if (!p.started) {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
        for (unsigned i = 0; i < threads; i++) std::thread(worker).detach();
        p.started = true;
    }
    p.room.wait(hold, [&p] { return p.queue.size() < kQueuedPicturesMax; });
    p.queue.push_back(std::move(job));
    p.work.notify_one();
}

} // namespace

PanelPictureWriter panel_picture_writer(const std::string& dir, const char* name, int width, int height, int channels) {
    PanelPictureWriter w;
    w.dir = dir;
    w.name = name;
    w.width = width;
    w.height = height;
    w.channels = channels;
    w.background = true; // files are complete once panel_picture_wait has answered
    return w;
}

bool panel_picture_offer(
    PanelPictureWriter& w, const std::vector<uint8_t>& picture, uint64_t time_us, std::string* error) {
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
