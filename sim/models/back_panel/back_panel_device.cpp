// Back panel on SPI1 (see back_panel_device.h).
//
// Pictures are offered when a command completes or a frame's last row
// arrives, not per data byte, so a frame costs one picture rather than 6400.
//
// FR: one scheduled event per refresh period (at multiples of the model's
// period) raises PC5 while the display is on, the way the controller's frame
// output rises once per frame; with the display off the line stays low.

#include "sim/models/back_panel/back_panel_device.h"

#include <array>
#include <cstring>

#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/mcu/sim_gpio.h"

// The device runner, when it is linked (tests of the model alone run without).
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace sim {
namespace {

constexpr uint32_t kPortC = 2;
constexpr uint32_t kPinDc = 4;
constexpr uint32_t kPinFr = 5;
constexpr uint64_t kNsPerUs = 1000;

BackPanelModel g_panel;
PanelPictureWriter g_pictures;
bool g_write_pictures = false;
bool g_ok = true;
std::string g_error;

// The DC level the bytes being handed over were sent under: -1 while it is
// the pin's present level, else the level just before a change.
int g_dc_before = -1;

// What the picture depends on besides the RAM, as last offered: a command
// that changes none of it (an address window, a timing setting) and no new
// data since leave the picture as it was, so it is not worked out again.
struct Shown {
    bool display_on;
    uint8_t contrast;
    uint8_t mode;
    std::array<uint8_t, 15> grey_table;
    bool operator==(const Shown&) const = default;
};
Shown g_shown{};
uint64_t g_shown_data_bytes = 0;
bool g_shown_valid = false;
// The shown part of the RAM as last offered: a frame written again with the
// same bytes gives the same picture, which the writer would drop.
constexpr size_t kShownRamBytes = size_t(kBackPanelWidth) * kBackPanelHeight / 2;
std::array<uint8_t, kShownRamBytes> g_shown_ram{};

bool shown_ram_unchanged(const BackPanelModel& m) {
    return std::memcmp(m.ram.data(), g_shown_ram.data(), kShownRamBytes) == 0;
}

Shown shown_of(const BackPanelModel& m) { return Shown{m.display_on, m.contrast, m.mode, m.grey_table}; }

// A run of bytes sent under one DC level (the bus hands them over in runs and
// the DC listener below settles the bus before each change), taken up to
// each moment the picture may change.
void on_bytes(void*, const uint8_t* bytes, const uint64_t* end_ns, size_t length) {
    const bool dc = g_dc_before >= 0 ? g_dc_before != 0 : sim_gpio_level(kPortC, kPinDc);
    for (size_t taken = 0; taken < length;) {
        const uint64_t commands = g_panel.commands;
        const uint32_t frames = g_panel.frame_writes;
        taken += back_panel_take(g_panel, dc, bytes + taken, length - taken);
        if (!g_write_pictures || !g_ok || (g_panel.commands == commands && g_panel.frame_writes == frames)) {
            continue;
        }
        const Shown shown = shown_of(g_panel);
        if (g_shown_valid && shown == g_shown &&
            (g_panel.data_bytes == g_shown_data_bytes || shown_ram_unchanged(g_panel))) {
            g_shown_data_bytes = g_panel.data_bytes;
            continue;
        }
        g_ok = panel_picture_offer(g_pictures, back_panel_picture(g_panel), end_ns[taken - 1] / 1000, &g_error);
        g_shown = shown;
        g_shown_data_bytes = g_panel.data_bytes;
        std::memcpy(g_shown_ram.data(), g_panel.ram.data(), kShownRamBytes);
        g_shown_valid = true;
    }
}

const SimSpiDevice kDevice{nullptr, nullptr, on_bytes};

bool g_attached = false;
uint64_t g_fr_event = 0;

// The bus hands bytes over late (see sim_spi.h): the ones sent before DC
// changed go with the level they were sent under.
void on_dc_change(void*, uint32_t, uint32_t, bool level) {
    if (!g_attached) return;
    g_dc_before = level ? 0 : 1;
    sim_spi_settle(SimSpi1, sim_clock_now_ns());
    g_dc_before = -1;
}

void on_fr_edge(void*) {
    g_fr_event = 0;
    if (!g_attached) return;
    // The panel as it was when the edge came: a byte that completes at the
    // same nanosecond counts after it.
    sim_spi_settle(SimSpi1, sim_clock_now_ns() - 1);
    // A rising edge when the display is on; the line falls again before the
    // next edge, so each period gives exactly one rise.
    sim_gpio_drive(kPortC, kPinFr, false);
    if (g_panel.display_on) sim_gpio_drive(kPortC, kPinFr, true);
    const uint64_t period_ns = uint64_t(g_panel.fr_period_us) * kNsPerUs;
    g_fr_event = sim_event_schedule_at((sim_clock_now_ns() / period_ns + 1) * period_ns, on_fr_edge, nullptr);
}

void panel_boot(void*) {
    g_fr_event = 0;
    if (!g_attached) return;
    sim_gpio_listen(kPortC, kPinDc, on_dc_change, nullptr);
    const uint64_t period_ns = uint64_t(g_panel.fr_period_us) * kNsPerUs;
    g_fr_event = sim_event_schedule_at(period_ns, on_fr_edge, nullptr);
}

} // namespace

void back_panel_device_attach(const std::string& picture_dir) {
    back_panel_reset(g_panel);
    g_pictures = panel_picture_writer(picture_dir, "back", kBackPanelWidth, kBackPanelHeight, 1);
    g_write_pictures = !picture_dir.empty();
    g_shown_valid = false;
    g_ok = true;
    g_error.clear();
    sim_spi_set_device(SimSpi1, &kDevice);
    g_attached = true;
    // The edges start with each boot: the boot returns the CPU to power-on,
    // which drops every scheduled event.
    static bool hook_added = false;
    if (!hook_added && sim_device_add_boot_hook) {
        sim_device_add_boot_hook(panel_boot, nullptr);
        hook_added = true;
    }
    if (g_fr_event != 0) sim_event_cancel(g_fr_event);
    g_fr_event = 0;
}

void back_panel_device_detach() {
    sim_spi_set_device(SimSpi1, nullptr);
    g_attached = false;
    if (g_fr_event != 0) sim_event_cancel(g_fr_event);
    g_fr_event = 0;
}
BackPanelModel& back_panel_device_model() {
    if (g_attached) sim_spi_settle(SimSpi1, sim_clock_now_ns());
    g_shown_valid = false; // the caller may change it
    return g_panel;
}
PanelPictureWriter& back_panel_device_pictures() {
    if (g_attached) sim_spi_settle(SimSpi1, sim_clock_now_ns());
    return g_pictures;
}

bool back_panel_device_ok(std::string* error) {
    if (g_attached) sim_spi_settle(SimSpi1, sim_clock_now_ns());
    if (g_ok && !panel_picture_wait(g_pictures, &g_error)) g_ok = false;
    if (error) *error = g_error;
    return g_ok;
}

} // namespace sim
