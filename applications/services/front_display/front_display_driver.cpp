// Front panel LED driver (see front_display_driver.h).

#include "front_display_driver.h"

#include "lib/opal/core/check.h"

#include <cstring>

namespace {

// One instance, zeroed at every initialisation. refresh_count and
// vsync_count change in interrupt handlers and are read on the thread.
struct FrontDisplayDriver {
    // Shared by register messages, blank frames and real frames. An armed transfer reads it later,
    // so it may be rewritten with new content only when none is in flight.
    uint8_t spi_buf[kFrontDisplayStreamBytes];
    uint16_t gamma_lut[256];
    uint16_t index_lut[kFrontDisplayPixels];
    // Doubles as the start-up state: 0..9 warming up, 10 waiting to turn the rows on, 11 running.
    // It stops at 11.
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    FrontDisplayLoadDoneCallback load_done_callback;
    void* callback_context;
};

FrontDisplayDriver driver;
// Kept outside the driver struct so that the binding survives the zeroing at each initialisation.
const FrontDisplayTransferOps* engine_ops;
void* engine_ctx;
constexpr uint32_t kWarmupStepMs = 5;

const FrontDisplayTransferOps& engine() {
    opal_check(engine_ops != nullptr, "front display: no transfer engine bound");
    return *engine_ops;
}

// write_now returns after the bytes are out, so the next register can reuse spi_buf at once.
bool led_driver_write_reg(const LedDriverRegWrite& reg) {
    led_driver_encode_reg_message(driver.spi_buf, reg.command, reg.val0, reg.val1, reg.val2);
    return engine().write_now(engine_ctx, driver.spi_buf, kLedDriverRegMessageBytes);
}

} // namespace

void front_display_driver_bind(const FrontDisplayTransferOps* ops, void* ctx) {
    engine_ops = ops;
    engine_ctx = ctx;
}

bool front_display_driver_init(uint8_t initial_brightness) {
    // Also resets both counters and the callback, so each restart repeats the warm-up and the
    // VSYNC commands.
    std::memset(&driver, 0, sizeof driver);
    front_display_index_lut_generate(driver.index_lut);
    front_display_gamma_lut_generate(driver.gamma_lut, initial_brightness);
    engine().open(engine_ctx);
    for (const LedDriverRegWrite& reg : led_driver_init_sequence)
        if (!led_driver_write_reg(reg)) return false;
    return true;
}

void front_display_driver_deinit(void) { engine().close(engine_ctx); }

// A frame in flight is already encoded and keeps its old brightness.
void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(driver.gamma_lut, brightness);
}

void front_display_driver_set_update_callback(FrontDisplayLoadDoneCallback callback, void* context) {
    driver.load_done_callback = callback;
    driver.callback_context = context;
}

void front_display_driver_send_frame(const uint8_t* frame) {
    opal_check(frame != nullptr);
    led_driver_encode_buffer(driver.spi_buf, frame, driver.index_lut, driver.gamma_lut);
    engine().arm_frame(engine_ctx, driver.spi_buf, kFrontDisplayStreamBytes);
}

bool front_display_driver_start(void) {
    // Encoded once; each pass of the loop arms the same blank content again.
    led_driver_encode_empty_buffer(driver.spi_buf);
    // An armed frame starts only at the next scan cycle, so the loop ends with
    // one more blank frame in flight; its completion turns the rows on.
    for (uint32_t waited = 0; driver.refresh_count < kFrontDisplayWarmupFrames; waited += kWarmupStepMs) {
        // With 5 ms steps this allows 200 waits. The count is tested first, so frames completed
        // during the last wait still succeed.
        if (waited >= kFrontDisplayStartTimeoutMs) return false;
        engine().delay_ms(engine_ctx, kWarmupStepMs);
        engine().arm_frame(engine_ctx, driver.spi_buf, kFrontDisplayStreamBytes);
    }
    return true;
}

// Interrupt side: the first 10 frame starts after initialisation, blank ones included, send a
// VSYNC and later ones do not.
void front_display_driver_frame_start(void) {
    if (driver.vsync_count < kFrontDisplayVsyncLimit) {
        engine().write_vsync(engine_ctx);
        driver.vsync_count = driver.vsync_count + 1;
    }
}

// Interrupt side. Completions 1 to 10 only count, the 11th turns the rows on, and from the 12th on
// each is reported to the service. Rows therefore stay blank until the chips have received blank
// frames.
void front_display_driver_transfer_complete(void) {
    const uint32_t count = driver.refresh_count;
    if (count < kFrontDisplayWarmupFrames) {
        driver.refresh_count = count + 1;
    } else if (count == kFrontDisplayWarmupFrames) {
        engine().scan_output_enable(engine_ctx, true);
        driver.refresh_count = count + 1;
    } else if (driver.load_done_callback) {
        driver.load_done_callback(driver.callback_context);
    }
}

uint32_t front_display_driver_refresh_count(void) { return driver.refresh_count; }
uint32_t front_display_driver_vsync_count(void) { return driver.vsync_count; }
