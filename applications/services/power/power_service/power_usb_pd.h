// The USB PD sink as the power service runs it: the protocol engine behind
// its own message queue, with the CC poll and PPS keep-alive timers.
//
// Rule: the queue is served by the power service's event loop; the UCPD
// interrupt and the timers only post to it, without waiting.
#pragma once

#include <stdint.h>

#include "power_usb_pd_sink.h"

typedef struct PowerUsbPd PowerUsbPd;
typedef struct OpalMessageQueue OpalMessageQueue;
typedef struct OpalEventLoopObject OpalEventLoopObject;

// The UCPD1 side of the sink. `attach` hands it the queue its interrupt posts
// to and the sink whose GoodCRC replies it sends.
typedef struct {
    void (*attach)(OpalMessageQueue* queue, PdSink* sink);
    void (*init)(void);
    void (*read_cc)(uint8_t* cc1, uint8_t* cc2);
    void (*cc_detectors)(bool enable);
    void (*select_line)(uint8_t line);
    void (*receiver_enable)(bool enable);
    void (*transmit)(const uint8_t* packet, size_t size);
    void (*send_hard_reset)(void);
} PowerUsbPdHw;

// The port of this build (UCPD1 on the device, the source model on the
// virtual device).
const PowerUsbPdHw* power_usb_pd_hw(void);

// Creates the sink; `queue` receives the queue to subscribe with
// power_usb_pd_msg_handler. Contracts go to the record "power".
PowerUsbPd* power_usb_pd_alloc(OpalMessageQueue** queue);
// Posts Start. Failed check: the post fails.
void power_usb_pd_start(PowerUsbPd* pd);
// Posts a request; a current of 0 takes the capability's maximum.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
// Copies the capability record. Null arguments are failed checks.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out);
// Event loop callback of the sink's queue; the context is the sink.
void power_usb_pd_msg_handler(OpalEventLoopObject* object, void* context);
