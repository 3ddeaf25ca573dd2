// The USB PD sink as the power service runs it.
#include "power_usb_pd.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/mutex.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/core/timer.h"
#include "power.h"

namespace {

// Connects the PD sink to its hardware, two timers and the power service. Timer callbacks and
// requests become messages on one queue, and the owner thread's loop passes each to the sink
// through power_usb_pd_msg_handler. The sink acts through kPort. A contract it reports goes to
// power_on_usb_pd_update, which may ask for another voltage while the sink is still handling the
// event, so requests are queued or set aside instead of run on the spot.
constexpr uint32_t kQueueLength = 16;
constexpr uint32_t kCcPollMs = 500;
constexpr uint32_t kKeepAliveMs = 10000;

} // namespace

struct PowerUsbPd {
    OpalMessageQueue* message_queue;
    OpalTimer* cc_poll_timer;
    OpalTimer* pps_keep_alive_timer;
    OpalMutex* cap_mutex;
    const PowerUsbPdHw* hw;
    OpalThreadId owner; // the thread that serves the queue
    PdSink sink;
    // A request the serving thread could not queue (the queue was full): it
    // cannot wait for its own queue, so the request is kept and handled
    // after the event in hand.
    bool pending_request;
    PdMessage pending;
};

namespace {

PowerUsbPd* of(void* context) {
    opal_check(context);
    return static_cast<PowerUsbPd*>(context);
}

void post(PowerUsbPd* pd, PdEventId event) {
    PdMessage m{};
    m.event = event;
    opal_check(opal_message_queue_put(pd->message_queue, &m, OpalWaitForever) == OpalStatusOk);
}

// Timer callbacks only post an event; the sink's work stays on the thread that serves the queue.
void cc_poll_fired(void* context) { post(of(context), PdEventIdCCPoll); }
void keep_alive_fired(void* context) { post(of(context), PdEventIdPpsKeepAlive); }

// The context is the PowerUsbPd given to pd_sink_init. The report entry ignores it and finds the
// service through its record.
const PdSinkPort kPort = {
    .init = [](void* c) { of(c)->hw->init(); },
    .read_cc = [](void* c, uint8_t* cc1, uint8_t* cc2) { of(c)->hw->read_cc(cc1, cc2); },
    .cc_detectors = [](void* c, bool on) { of(c)->hw->cc_detectors(on); },
    .select_line = [](void* c, uint8_t line) { of(c)->hw->select_line(line); },
    .receiver_enable = [](void* c, bool on) { of(c)->hw->receiver_enable(on); },
    .transmit = [](void* c, const uint8_t* packet, size_t size) { of(c)->hw->transmit(packet, size); },
    .send_hard_reset = [](void* c) { of(c)->hw->send_hard_reset(); },
    .cc_poll_start = [](void* c) { opal_check(opal_timer_start(of(c)->cc_poll_timer, kCcPollMs) == OpalStatusOk); },
    .keep_alive_start =
        [](void* c) { opal_check(opal_timer_start(of(c)->pps_keep_alive_timer, kKeepAliveMs) == OpalStatusOk); },
    .keep_alive_stop = [](void* c) { opal_timer_stop(of(c)->pps_keep_alive_timer); },
    .report =
        [](void*, uint32_t mv, uint32_t ma) {
            // The service creates this record before its loop runs, and contracts are reported
            // from that loop, so it exists by now.
            Power* power = static_cast<Power*>(opal_record_open("power"));
            power_on_usb_pd_update(power, mv, ma);
            opal_record_close("power");
        },
    .lock = [](void* c) { opal_check(opal_mutex_acquire(of(c)->cap_mutex, OpalWaitForever) == OpalStatusOk); },
    .unlock = [](void* c) { opal_mutex_release(of(c)->cap_mutex); },
};

} // namespace

PowerUsbPd* power_usb_pd_alloc(OpalMessageQueue** queue) {
    opal_check(queue);
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
    pd->message_queue = opal_message_queue_alloc(kQueueLength, sizeof(PdMessage));
    pd->cc_poll_timer = opal_timer_alloc(cc_poll_fired, OpalTimerTypePeriodic, pd);
    // Fires once per start, so the sink has to start it again for each keep-alive, while the CC
    // poll repeats by itself.
    pd->pps_keep_alive_timer = opal_timer_alloc(keep_alive_fired, OpalTimerTypeOnce, pd);
    pd->cap_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    pd->hw = power_usb_pd_hw();
    // Must be the thread that will serve the queue, since requests choose between waiting and not
    // waiting by this id.
    pd->owner = opal_thread_get_current_id();
    pd_sink_init(&pd->sink, &kPort, pd);
    // Comes last because it hands out the queue and the sink, which must both be ready.
    pd->hw->attach(pd->message_queue, &pd->sink);
    *queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    opal_check(pd);
    post(pd, PdEventIdStart);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    opal_check(pd);
    PdMessage m{};
    m.event = PdEventIdRequest;
    m.request.voltage_mv = voltage_mv;
    m.request.current_ma = current_ma;
    if (opal_thread_get_current_id() != pd->owner) {
        opal_check(opal_message_queue_put(pd->message_queue, &m, OpalWaitForever) == OpalStatusOk);
        return;
    }
    if (opal_message_queue_put(pd->message_queue, &m, 0) != OpalStatusOk) {
        pd->pending = m; // the latest request wins
        pd->pending_request = true;
    }
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out) {
    opal_check(pd && out);
    pd_sink_get_capabilities(&pd->sink, out);
}

void power_usb_pd_msg_handler(OpalEventLoopObject* object, void* context) {
    PowerUsbPd* pd = of(context);
    opal_check(object == reinterpret_cast<OpalEventLoopObject*>(pd->message_queue));
    PdMessage m{};
    opal_check(opal_message_queue_get(pd->message_queue, &m, 0) == OpalStatusOk);
    pd_sink_handle(&pd->sink, &m);
    if (pd->pending_request) {
        pd->pending_request = false;
        pd_sink_handle(&pd->sink, &pd->pending);
    }
}
