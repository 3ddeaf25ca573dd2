// Back panel on SPI1 (see back_panel_device.h).
//
// Pictures are offered when a command completes or a frame's last row
// arrives, not per data byte, so a frame costs one picture rather than 6400.

#include "sim/models/back_panel/back_panel_device.h"

#include "sim/models/buses/sim_spi.h"
#include "sim/models/mcu/sim_gpio.h"

namespace sim {
namespace {

constexpr uint32_t kPortC = 2;
constexpr uint32_t kPinDc = 4;

BackPanelModel g_panel;
PanelPictureWriter g_pictures;
bool g_write_pictures = false;
bool g_ok = true;
std::string g_error;

uint8_t on_byte(void*, uint8_t byte, uint64_t end_ns) {
    const size_t commands = g_panel.commands.size();
    const uint32_t frames = g_panel.frame_writes;
    back_panel_receive(g_panel, sim_gpio_level(kPortC, kPinDc), &byte, 1);
    if (g_write_pictures && g_ok && (g_panel.commands.size() != commands || g_panel.frame_writes != frames)) {
        g_ok = panel_picture_offer(g_pictures, back_panel_picture(g_panel), end_ns / 1000, &g_error);
    }
    return 0xFF;
}

const SimSpiDevice kDevice{on_byte, nullptr};

} // namespace

void back_panel_device_attach(const std::string& picture_dir) {
    back_panel_reset(g_panel);
    g_pictures = PanelPictureWriter{};
    g_pictures.dir = picture_dir;
    g_pictures.name = "back";
    g_pictures.width = kBackPanelWidth;
    g_pictures.height = kBackPanelHeight;
    g_pictures.channels = 1;
    g_write_pictures = !picture_dir.empty();
    g_ok = true;
    g_error.clear();
    sim_spi_set_device(SimSpi1, &kDevice);
}

void back_panel_device_detach() { sim_spi_set_device(SimSpi1, nullptr); }
BackPanelModel& back_panel_device_model() { return g_panel; }
PanelPictureWriter& back_panel_device_pictures() { return g_pictures; }

bool back_panel_device_ok(std::string* error) {
    if (error) *error = g_error;
    return g_ok;
}

} // namespace sim
