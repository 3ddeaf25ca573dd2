// GPDMA1 model. See sim_gpdma.h for the method.

#include "sim/models/buses/sim_gpdma.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/mcu/sim_mcu.h"

OPAL_REG_BLOCK_DEFINE(DMA_TypeDef, GPDMA1);

namespace {

constexpr uint32_t kChannelBase = 0x50;
constexpr uint32_t kChannelStride = 0x80;
constexpr uint32_t kOffCFCR = 0x0C, kOffCSR = 0x10, kOffCCR = 0x14, kOffCTR2 = 0x44;
constexpr uint32_t kStatusFlags = 0x7F00u;
constexpr uint32_t kRequestCount = 128;
constexpr uint32_t kFirst2dChannel = 12;
// An address resolves against the nearest record below it this far at most
// (the largest block).
constexpr uint32_t kResolveSpan = 0x10000;
// The interrupt enables of CCR line up with the CSR flags.
constexpr uint32_t kIrqEnables =
    DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_DTEIE | DMA_CCR_ULEIE | DMA_CCR_USEIE | DMA_CCR_SUSPIE | DMA_CCR_TOIE;

constexpr int kChannelIrqn[GPDMA1_CHANNEL_COUNT] = {GPDMA1_Channel0_IRQn, GPDMA1_Channel1_IRQn, GPDMA1_Channel2_IRQn,
    GPDMA1_Channel3_IRQn, GPDMA1_Channel4_IRQn, GPDMA1_Channel5_IRQn, GPDMA1_Channel6_IRQn, GPDMA1_Channel7_IRQn,
    GPDMA1_Channel8_IRQn, GPDMA1_Channel9_IRQn, GPDMA1_Channel10_IRQn, GPDMA1_Channel11_IRQn, GPDMA1_Channel12_IRQn,
    GPDMA1_Channel13_IRQn, GPDMA1_Channel14_IRQn, GPDMA1_Channel15_IRQn};

struct Channel {
    uint32_t flags = 0;      // CSR flags TCF..TOF
    bool active = false;     // enabled with a block loaded
    uintptr_t src = 0;       // host address of the next source byte (memory side)
    uintptr_t dst = 0;       // host address of the next destination byte (memory side)
    uint32_t block_size = 0; // BNDT at the block's start
    uint32_t item = 0;       // bus address of the linked-list item the block came from (0: none)
};

struct Watcher {
    SimGpdmaWatcher fn = nullptr;
    void* context = nullptr;
};

std::array<Channel, GPDMA1_CHANNEL_COUNT> g_channels;
// Bit ch set while channel ch is active (the same as g_channels[ch].active),
// so the search for a request's channel looks only at active ones.
uint32_t g_active_mask = 0;
std::array<Watcher, kRequestCount> g_watchers;
// Low 32 bits -> full host address of every address the firmware recorded.
std::map<uint32_t, uintptr_t> g_addresses;

DMA_Channel_TypeDef& regs(uint32_t ch) { return GPDMA1->CH[ch]; }
uint32_t raw(OpalReg32& r) { return *r.raw(); }
void set_raw(OpalReg32& r, uint32_t v) { *r.raw() = v; }

uint32_t request_of(uint32_t ch) { return raw(regs(ch).CTR2) & DMA_CTR2_REQSEL_Msk; }
bool suspended(uint32_t ch) { return raw(regs(ch).CCR) & DMA_CCR_SUSP; }
bool hardware_request(uint32_t ch) { return !(raw(regs(ch).CTR2) & DMA_CTR2_SWREQ); }
uint32_t block_left(uint32_t ch) { return raw(regs(ch).CBR1) & DMA_CBR1_BNDT_Msk; }
// The list ends where the link register is all zero: no link address and no
// update bits. A link address of 0 with update bits set is an item at the
// start of the 64 KiB region CLBAR names.
constexpr uint32_t kLinkUpdates = DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA |
                                  DMA_CLLR_UT3 | DMA_CLLR_UB2 | DMA_CLLR_ULL;
bool last_item(uint32_t ch) { return (raw(regs(ch).CLLR) & (DMA_CLLR_LA_Msk | kLinkUpdates)) == 0; }

void set_active(uint32_t ch, bool active) {
    g_channels[ch].active = active;
    if (active)
        g_active_mask |= 1u << ch;
    else
        g_active_mask &= ~(1u << ch);
}

void channel_irq(uint32_t ch) {
    const uint32_t ccr = raw(regs(ch).CCR);
    if (g_channels[ch].flags & (ccr & kIrqEnables))
        sim_irq_set_pending(kChannelIrqn[ch]);
    else
        sim_irq_clear_pending(kChannelIrqn[ch]);
}

void notify(uint32_t request) {
    const Watcher& w = g_watchers[request];
    if (w.fn != nullptr) w.fn(w.context);
}

bool resolve(uint32_t bus_address, uintptr_t* host) {
    if (const uintptr_t bus = sim_regs_bus_memory(bus_address)) {
        *host = bus;
        return true;
    }
    auto it = g_addresses.upper_bound(bus_address);
    if (it == g_addresses.begin()) return false;
    --it;
    if (bus_address - it->first >= kResolveSpan) return false;
    *host = it->second + (bus_address - it->first);
    return true;
}

// The channel stops with `error` raised (DTEF or USEF).
void stop_with_error(uint32_t ch, uint32_t error) {
    set_active(ch, false);
    g_channels[ch].flags |= error;
    set_raw(regs(ch).CCR, raw(regs(ch).CCR) & ~DMA_CCR_EN);
    channel_irq(ch);
}

void go_idle(uint32_t ch) {
    set_active(ch, false);
    set_raw(regs(ch).CCR, raw(regs(ch).CCR) & ~DMA_CCR_EN);
}

// Checks the loaded block and resolves its memory side; false (with a fault
// reported and the channel stopped) when it cannot run.
bool start_block(uint32_t ch) {
    Channel& c = g_channels[ch];
    DMA_Channel_TypeDef& r = regs(ch);
    const uint32_t ctr1 = raw(r.CTR1);
    if (ctr1 & (DMA_CTR1_SDW_LOG2_Msk | DMA_CTR1_DDW_LOG2_Msk)) {
        sim_mcu_fault("GPDMA1", "channel %u: data widths other than a byte are not modelled (CTR1 0x%08x)", ch, ctr1);
        stop_with_error(ch, DMA_CSR_DTEF);
        return false;
    }
    if (block_left(ch) == 0) {
        sim_mcu_fault("GPDMA1", "channel %u: enabled with an empty block and no linked-list item", ch);
        stop_with_error(ch, DMA_CSR_USEF);
        return false;
    }
    const bool software = !hardware_request(ch);
    const bool peripheral_is_destination = raw(r.CTR2) & DMA_CTR2_DREQ;
    const bool source_in_memory = software || peripheral_is_destination;
    const bool destination_in_memory = software || !peripheral_is_destination;
    c.src = 0;
    c.dst = 0;
    if (source_in_memory && !resolve(raw(r.CSAR), &c.src)) {
        sim_mcu_fault(
            "GPDMA1", "channel %u: source address 0x%08x was not given through opal_dma_address", ch, raw(r.CSAR));
        stop_with_error(ch, DMA_CSR_DTEF);
        return false;
    }
    if (destination_in_memory && !resolve(raw(r.CDAR), &c.dst)) {
        sim_mcu_fault(
            "GPDMA1", "channel %u: destination address 0x%08x was not given through opal_dma_address", ch, raw(r.CDAR));
        stop_with_error(ch, DMA_CSR_DTEF);
        return false;
    }
    c.block_size = block_left(ch);
    set_active(ch, true);
    return true;
}

// Loads the linked-list item CLBAR/CLLR point at; false (fault reported,
// channel stopped) when its address was not recorded.
bool load_item(uint32_t ch) {
    DMA_Channel_TypeDef& r = regs(ch);
    const uint32_t llr = raw(r.CLLR);
    const uint32_t address = (raw(r.CLBAR) & DMA_CLBAR_LBA_Msk) | (llr & DMA_CLLR_LA_Msk);
    uintptr_t host = 0;
    if (!resolve(address, &host)) {
        sim_mcu_fault(
            "GPDMA1", "channel %u: linked-list item 0x%08x was not given through opal_dma_address", ch, address);
        stop_with_error(ch, DMA_CSR_ULEF);
        return false;
    }
    const bool is_2d = ch >= kFirst2dChannel;
    struct Field {
        uint32_t update;
        OpalReg32* reg;
        bool present;
    };
    const Field fields[] = {
        {DMA_CLLR_UT1, &r.CTR1, true},
        {DMA_CLLR_UT2, &r.CTR2, true},
        {DMA_CLLR_UB1, &r.CBR1, true},
        {DMA_CLLR_USA, &r.CSAR, true},
        {DMA_CLLR_UDA, &r.CDAR, true},
        {DMA_CLLR_UT3, &r.CTR3, is_2d},
        {DMA_CLLR_UB2, &r.CBR2, is_2d},
        {DMA_CLLR_ULL, &r.CLLR, true},
    };
    const auto* words = reinterpret_cast<const uint32_t*>(host);
    size_t n = 0;
    for (const Field& f : fields) {
        if (!f.present || !(llr & f.update)) continue;
        uint32_t word = 0;
        memcpy(&word, words + n++, sizeof word);
        set_raw(*f.reg, word);
    }
    // An item that does not load the link register is the list's last.
    if (!(llr & DMA_CLLR_ULL)) set_raw(r.CLLR, 0);
    g_channels[ch].item = address;
    return true;
}

// The end of the current block: completion flags, then the next item.
void end_block(uint32_t ch) {
    Channel& c = g_channels[ch];
    const uint32_t tcem = raw(regs(ch).CTR2) & DMA_CTR2_TCEM_Msk;
    const bool last = last_item(ch);
    if (tcem != DMA_CTR2_TCEM_LAST_LLI || last) c.flags |= DMA_CSR_TCF;
    if (last) {
        go_idle(ch);
    } else if (load_item(ch)) {
        if (!start_block(ch)) return;
        if (raw(regs(ch).CCR) & DMA_CCR_LSM) go_idle(ch);
    }
    channel_irq(ch);
}

// Moves up to `n` bytes: from `in` (or the channel's memory source when
// null) to `out` (or its memory destination when null).
size_t move(uint32_t ch, const uint8_t* in, uint8_t* out, size_t n) {
    Channel& c = g_channels[ch];
    const uint32_t ctr2 = raw(regs(ch).CTR2);
    // A linked-list item that changes the request or the direction ends what
    // this call may move.
    const uint32_t same = DMA_CTR2_REQSEL_Msk | DMA_CTR2_SWREQ | DMA_CTR2_DREQ;
    size_t done = 0;
    while (done < n && c.active && !suspended(ch) && (raw(regs(ch).CTR2) & same) == (ctr2 & same)) {
        DMA_Channel_TypeDef& r = regs(ch);
        const uint32_t ctr1 = raw(r.CTR1);
        const uint32_t left = block_left(ch);
        const size_t k = std::min<size_t>(n - done, left);
        const bool sinc = ctr1 & DMA_CTR1_SINC;
        const bool dinc = ctr1 & DMA_CTR1_DINC;
        const auto* src = reinterpret_cast<const uint8_t*>(c.src);
        auto* dst = reinterpret_cast<uint8_t*>(c.dst);
        if (in == nullptr && out != nullptr) {
            // To a peripheral: a block copy, or one location read k times.
            if (sinc)
                memcpy(out + done, src, k);
            else if (k > 0)
                memset(out + done, *src, k);
        } else if (in != nullptr && out == nullptr && dinc) {
            memcpy(dst, in + done, k);
        } else {
            for (size_t i = 0; i < k; i++) {
                const uint8_t byte = in != nullptr ? in[done + i] : src[sinc ? i : 0];
                if (out != nullptr)
                    out[done + i] = byte;
                else
                    dst[dinc ? i : 0] = byte;
            }
        }
        if (in == nullptr && sinc) {
            c.src += k;
            set_raw(r.CSAR, raw(r.CSAR) + uint32_t(k));
        }
        if (out == nullptr && dinc) {
            c.dst += k;
            set_raw(r.CDAR, raw(r.CDAR) + uint32_t(k));
        }
        const uint32_t after = left - uint32_t(k);
        set_raw(r.CBR1, (raw(r.CBR1) & ~DMA_CBR1_BNDT_Msk) | after);
        done += k;
        const uint32_t tcem = raw(r.CTR2) & DMA_CTR2_TCEM_Msk;
        const uint32_t half = c.block_size / 2;
        if (left > half && after <= half && (tcem != DMA_CTR2_TCEM_LAST_LLI || last_item(ch))) {
            c.flags |= DMA_CSR_HTF;
        }
        if (after == 0)
            end_block(ch);
        else
            channel_irq(ch);
    }
    return done;
}

int serving_channel(uint32_t request) {
    // Lowest-numbered first.
    for (uint32_t active = g_active_mask; active != 0; active &= active - 1) {
        const uint32_t ch = uint32_t(std::countr_zero(active));
        if (!suspended(ch) && hardware_request(ch) && request_of(ch) == request) return int(ch);
    }
    return -1;
}

void enable(uint32_t ch) {
    g_channels[ch].item = 0;
    if (block_left(ch) == 0 && !last_item(ch) && !load_item(ch)) return;
    if (!start_block(ch)) return;
    if (!hardware_request(ch)) {
        // Memory to memory: the whole list at once.
        while (g_channels[ch].active && !suspended(ch)) move(ch, nullptr, nullptr, block_left(ch));
    }
}

void write_ccr(uint32_t ch, uint32_t value, volatile uint32_t* backing) {
    Channel& c = g_channels[ch];
    if (value & DMA_CCR_RESET) {
        if (c.active && !suspended(ch) && !(value & DMA_CCR_SUSP)) {
            sim_mcu_fault("GPDMA1", "channel %u reset while transferring and not suspended", ch);
        }
        // The channel's state, EN and SUSP are reset; the other settings
        // stay as written.
        set_active(ch, false);
        c.flags &= ~DMA_CSR_SUSPF;
        *backing = value & ~(DMA_CCR_EN | DMA_CCR_SUSP | DMA_CCR_RESET);
        return;
    }
    const bool was_enabled = *backing & DMA_CCR_EN;
    const bool was_suspended = *backing & DMA_CCR_SUSP;
    // Writing 0 to EN is ignored: the channel stops by completing, by an
    // error or by suspend and reset.
    *backing = value | (was_enabled ? DMA_CCR_EN : 0u);
    if ((value & DMA_CCR_SUSP) && !was_suspended && c.active) c.flags |= DMA_CSR_SUSPF;
    if (!was_enabled && (value & DMA_CCR_EN)) enable(ch);
}

bool channel_of(uint32_t offset, uint32_t* ch, uint32_t* reg) {
    if (offset < kChannelBase) return false;
    *ch = (offset - kChannelBase) / kChannelStride;
    *reg = (offset - kChannelBase) % kChannelStride;
    return *ch < GPDMA1_CHANNEL_COUNT;
}

uint32_t dma_read(void*, uint32_t offset, volatile uint32_t* backing) {
    uint32_t ch = 0, reg = 0;
    if (!channel_of(offset, &ch, &reg)) return *backing;
    notify(request_of(ch));
    if (reg == kOffCSR) {
        const bool running = g_channels[ch].active && !suspended(ch);
        return g_channels[ch].flags | (running ? 0u : DMA_CSR_IDLEF);
    }
    if (reg == kOffCFCR) return 0;
    return *backing;
}

void dma_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    uint32_t ch = 0, reg = 0;
    if (!channel_of(offset, &ch, &reg)) {
        *backing = value;
        return;
    }
    const uint32_t request_before = request_of(ch);
    const bool watched = reg == kOffCCR || reg == kOffCTR2;
    notify(request_before);
    switch (reg) {
    case kOffCFCR: g_channels[ch].flags &= ~(value & kStatusFlags); break;
    case kOffCSR: break;
    case kOffCCR: write_ccr(ch, value, backing); break;
    default: *backing = value; break;
    }
    channel_irq(ch);
    if (watched) {
        notify(request_before);
        if (request_of(ch) != request_before) notify(request_of(ch));
    }
}

constexpr SimRegOps dma_ops = {dma_read, dma_write};

} // namespace

extern "C" uint32_t bramble_dma_address(const volatile void* pointer) {
    const auto full = reinterpret_cast<uintptr_t>(pointer);
    const auto low = static_cast<uint32_t>(full);
    g_addresses[low] = full;
    return low;
}

uintptr_t sim_gpdma_host_address(uint32_t bus_address) {
    uintptr_t host = 0;
    return resolve(bus_address, &host) ? host : 0;
}

void sim_gpdma_reset() {
    sim_reg_block_clear(GPDMA1);
    g_channels = {};
    g_active_mask = 0;
}

void sim_gpdma_attach() {
    sim_gpdma_reset();
    sim_regs_attach(GPDMA1, sizeof(DMA_TypeDef), &dma_ops, nullptr);
}

void sim_gpdma_raise(uint32_t channel, uint32_t flags) {
    g_channels[channel].flags |= flags & kStatusFlags;
    channel_irq(channel);
}

bool sim_gpdma_request_ready(uint32_t request) {
    const int ch = serving_channel(request);
    return ch >= 0 && block_left(uint32_t(ch)) > 0;
}

size_t sim_gpdma_pull(uint32_t request, uint8_t* out, size_t max) {
    const int ch = serving_channel(request);
    if (ch < 0) return 0;
    if (!(raw(regs(uint32_t(ch)).CTR2) & DMA_CTR2_DREQ)) {
        sim_mcu_fault("GPDMA1",
            "channel %d serves request %u peripheral to memory (DREQ clear), but the peripheral"
            " reads from memory",
            ch, request);
        return 0;
    }
    return move(uint32_t(ch), nullptr, out, max);
}

size_t sim_gpdma_push(uint32_t request, const uint8_t* in, size_t n) {
    const int ch = serving_channel(request);
    if (ch < 0) return 0;
    if (raw(regs(uint32_t(ch)).CTR2) & DMA_CTR2_DREQ) {
        sim_mcu_fault("GPDMA1",
            "channel %d serves request %u memory to peripheral (DREQ set), but the peripheral"
            " writes to memory",
            ch, request);
        return 0;
    }
    return move(uint32_t(ch), in, nullptr, n);
}

bool sim_gpdma_request_state(uint32_t request, SimGpdmaRequestState* out) {
    const int found = serving_channel(request);
    if (found < 0) return false;
    const uint32_t ch = uint32_t(found);
    const uint32_t ctr2 = raw(regs(ch).CTR2);
    out->channel = ch;
    out->block_left = block_left(ch);
    out->block_size = g_channels[ch].block_size;
    out->linked = !last_item(ch);
    const uint32_t next = (raw(regs(ch).CLBAR) & DMA_CLBAR_LBA_Msk) | (raw(regs(ch).CLLR) & DMA_CLLR_LA_Msk);
    out->self_linked = out->linked && g_channels[ch].item == next;
    out->irq_enables = raw(regs(ch).CCR) & kIrqEnables;
    out->triggered = (ctr2 & DMA_CTR2_TRIGPOL_Msk) != DMA_CTR2_TRIGPOL_NONE;
    out->trigger = (ctr2 & DMA_CTR2_TRIGSEL_Msk) >> DMA_CTR2_TRIGSEL_Pos;
    out->trigger_mode = (ctr2 & DMA_CTR2_TRIGM_Msk) >> DMA_CTR2_TRIGM_Pos;
    return true;
}

void sim_gpdma_set_watcher(uint32_t request, SimGpdmaWatcher watcher, void* context) {
    if (request >= kRequestCount) return;
    g_watchers[request] = Watcher{watcher, context};
}

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
