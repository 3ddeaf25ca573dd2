// Event flags over a kernel event group, in one heap block.

#include "event_flag.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <event_groups.h>

#include "kernel.h"
#include "sync_private.h"

// Keeps a kernel event group and an event loop link in one heap block, so a thread can block on
// the flags or an event loop can be told about them. Set, clear and get choose between the
// kernel's thread and interrupt calls, while alloc, free and wait crash in an exception. Setting
// signals the link's In side; clearing or a met wait signals Out. The group must stay the first
// member because its handle is the block's own address.
struct OpalEventFlag {
    StaticEventGroup_t container; // the kernel event group; its handle is this object
    OpalEventLoopLink event_loop_link;
};

namespace {

EventGroupHandle_t flag_handle(OpalEventFlag* flag) { return reinterpret_cast<EventGroupHandle_t>(flag); }

} // namespace

OpalEventFlag* opal_event_flag_alloc(void) {
    opal_check(!opal_kernel_is_exception());
    auto* flag = static_cast<OpalEventFlag*>(malloc(sizeof(OpalEventFlag)));
    EventGroupHandle_t handle = xEventGroupCreateStatic(&flag->container);
    opal_check(handle == flag_handle(flag));
    return flag;
}

void opal_event_flag_free(OpalEventFlag* flag) {
    opal_check(!opal_kernel_is_exception());
    opal_check(flag != nullptr);
    // A watching item still points at this object, so freeing it now would leave the loop with a
    // dangling pointer.
    opal_check(flag->event_loop_link.item_in == nullptr && flag->event_loop_link.item_out == nullptr);
    vEventGroupDelete(flag_handle(flag));
    free(flag);
}

uint32_t opal_event_flag_set(OpalEventFlag* flag, uint32_t flags) {
    opal_check(flag != nullptr);
    // The kernel keeps the top eight bits of the 32-bit word for itself.
    opal_check(flags < OPAL_EVENT_FLAG_LIMIT);
    uint32_t result;
    // Setting and reading back happen as one step for other setters.
    OPAL_CRITICAL_ENTER();
    if (opal_kernel_is_exception()) {
        // The kernel defers the change to its timer task.
        BaseType_t woken = pdFALSE;
        if (xEventGroupSetBitsFromISR(flag_handle(flag), flags, &woken) != pdPASS) {
            result = OpalFlagErrorResource;
        } else {
            opal_sync_yield_from_isr(woken);
            result = flags;
        }
    } else {
        result = xEventGroupSetBits(flag_handle(flag), flags);
    }
    OPAL_CRITICAL_EXIT();
    if (result == OpalFlagErrorResource) return result;
    // A waiter that clears on exit may already have consumed the bits: setting 0x4 for such a
    // waiter can return without 0x4, and then In is not signalled.
    if ((result & flags) != 0) opal_event_loop_link_notify(&flag->event_loop_link, OpalEventLoopEventIn);
    return result;
}

uint32_t opal_event_flag_clear(OpalEventFlag* flag, uint32_t flags) {
    opal_check(flag != nullptr);
    opal_check(flags < OPAL_EVENT_FLAG_LIMIT);
    uint32_t before;
    if (opal_kernel_is_exception()) {
        before = xEventGroupGetBitsFromISR(flag_handle(flag));
        if (xEventGroupClearBitsFromISR(flag_handle(flag), flags) != pdPASS) return OpalFlagErrorResource;
        // The kernel's clear call reports no woken task, so a switch is always requested to let
        // the timer task run.
        opal_sync_yield_from_isr(pdTRUE);
    } else {
        before = xEventGroupClearBits(flag_handle(flag), flags);
    }
    if ((before & flags) != 0) opal_event_loop_link_notify(&flag->event_loop_link, OpalEventLoopEventOut);
    return before;
}

uint32_t opal_event_flag_wait(OpalEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    opal_check(!opal_kernel_is_exception());
    opal_check(flag != nullptr);
    opal_check(flags < OPAL_EVENT_FLAG_LIMIT);
    const bool wait_all = (options & OpalFlagWaitAll) != 0;
    const bool clear = (options & OpalFlagNoClear) == 0;
    const uint32_t result =
        xEventGroupWaitBits(flag_handle(flag), flags, clear ? pdTRUE : pdFALSE, wait_all ? pdTRUE : pdFALSE, timeout);
    // The kernel also returns bits on timeout, so success is worked out here: waiting for 0x3 and
    // getting 0x1 meets "any" but not "all".
    const bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    if (!met) return timeout != 0 ? OpalFlagErrorTimeout : OpalFlagErrorResource;
    opal_event_loop_link_notify(&flag->event_loop_link, OpalEventLoopEventOut);
    return result;
}

uint32_t opal_event_flag_get(OpalEventFlag* flag) {
    opal_check(flag != nullptr);
    return opal_kernel_is_exception() ? xEventGroupGetBitsFromISR(flag_handle(flag))
                                      : xEventGroupGetBits(flag_handle(flag));
}
