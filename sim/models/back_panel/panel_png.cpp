// PNG writer and reader for panel pictures (see panel_png.h).

#include "panel_png.h"

#include <png.h>

#include <cstdio>
#include <memory>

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
    std::vector<uint8_t> out(static_cast<size_t>(width) * factor * height * factor * channels);
    const int ow = width * factor;
    for (int y = 0; y < height * factor; y++)
        for (int x = 0; x < ow; x++)
            for (int c = 0; c < channels; c++)
                out[(static_cast<size_t>(y) * ow + x) * channels + c] =
                    pixels[(static_cast<size_t>(y / factor) * width + x / factor) * channels + c];
    return out;
}

std::vector<uint8_t> panel_png_led_dots(const std::vector<uint8_t>& rgb, int width, int height, int pitch) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * pitch * height * pitch * 3, 0);
    const int ow = width * pitch;
    // A dot fills 80 % of the pitch; pixels whose centre lies inside it are lit.
    const double r = pitch * 0.4;
    for (int y = 0; y < height * pitch; y++) {
        for (int x = 0; x < ow; x++) {
            const double dx = (x % pitch) + 0.5 - pitch / 2.0;
            const double dy = (y % pitch) + 0.5 - pitch / 2.0;
            if (dx * dx + dy * dy > r * r) continue;
            for (int c = 0; c < 3; c++)
                out[(static_cast<size_t>(y) * ow + x) * 3 + c] =
                    rgb[(static_cast<size_t>(y / pitch) * width + x / pitch) * 3 + c];
        }
    }
    return out;
}

} // namespace sim

namespace sim {

bool panel_picture_offer(PanelPictureWriter& w, const std::vector<uint8_t>& picture, uint64_t time_us,
                         std::string* error) {
    if (picture == w.last) return true;
    w.last = picture;
    char stem[64];
    std::snprintf(stem, sizeof stem, "-%04u-%lluus", static_cast<unsigned>(++w.sequence),
                  static_cast<unsigned long long>(time_us));
    const std::string base = w.dir + "/" + w.name + stem;
    if (!panel_png_write(base + ".png", w.width, w.height, w.channels, picture, error)) return false;
    w.written.push_back(base + ".png");
    const bool grey = (w.channels == 1);
    const int factor = grey ? 4 : 12;
    const std::vector<uint8_t> large = grey ? panel_png_scale(picture, w.width, w.height, 1, 4)
                                            : panel_png_led_dots(picture, w.width, w.height, factor);
    if (!panel_png_write(base + "-large.png", w.width * factor, w.height * factor, w.channels, large, error))
        return false;
    w.written.push_back(base + "-large.png");
    return true;
}

} // namespace sim
