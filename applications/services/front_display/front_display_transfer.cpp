// The front panel's transfer engine on this board. The OCTOSPI1, timer and
// row-select DMA engine is not wired up yet: register messages are taken as
// sent and frames never complete, so the panel start gives up after its
// bounded wait and the panel stays dark while the rest of the system runs.

#include "applications/services/front_display/front_display_i.h"

#include "lib/opal/core/kernel.h"

namespace {

const FrontDisplayTransferOps kOps = {
    [](void*) {},
    [](void*) {},
    [](void*, const uint8_t*, size_t) { return true; },
    [](void*, const uint8_t*, size_t) {},
    [](void*) {},
    [](void*, bool) {},
    [](void*, uint32_t ms) { opal_delay_ms(ms); },
};

} // namespace

const FrontDisplayTransferOps* front_display_transfer_ops(void** ctx) {
    *ctx = nullptr;
    return &kOps;
}

void front_display_scan_init(void) {}
void front_display_scan_start(void) {}
void front_display_scan_deinit(void) {}
