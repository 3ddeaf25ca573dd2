// Link notification for images without an event loop: nothing can watch an
// object, so a link never has an item and a notification does nothing. The
// event loop module replaces this file with the real notification.

#include "event_loop_link.h"

#include "check.h"
#include "kernel.h"

void opal_event_loop_link_notify(OpalEventLoopLink* instance, OpalEventLoopEvent event) {
    opal_assert(instance != nullptr);
    if (event != OpalEventLoopEventIn && event != OpalEventLoopEventOut) opal_crash();
    OPAL_CRITICAL_ENTER();
    OpalEventLoopItem* item = event == OpalEventLoopEventIn ? instance->item_in : instance->item_out;
    OPAL_CRITICAL_EXIT();
    // Only an event loop sets items; without one, a set item is a corrupted object.
    opal_check(item == nullptr, "event loop link without event loop");
}
