// Publish/subscribe hub: a list of subscriptions, newest first, under a plain
// mutex that a publisher holds while it calls every subscriber.

#include "pubsub.h"

#include <cstdlib>

#include "check.h"
#include "mutex.h"
#include "thread.h"

namespace {

// --- types ----------------------------------------------------------------------

// The subscription record lives in its node; its address is its identity.
struct OpalPubSubItem {
    OpalPubSubSubscription subscription;
    OpalPubSubItem* next;
};

} // namespace

struct OpalPubSub {
    OpalPubSubItem* items; // newest first
    OpalMutex* mutex;
};

namespace {

// --- internal helpers -----------------------------------------------------------

// The mutex is not recursive: a callback that came back into its own hub
// would wait for itself for ever. Fail loudly instead.
void pubsub_lock(OpalPubSub* pubsub) {
    opal_check(opal_mutex_get_owner(pubsub->mutex) != opal_thread_get_current_id());
    opal_check(opal_mutex_acquire(pubsub->mutex, OpalWaitForever) == OpalStatusOk);
}

void pubsub_unlock(OpalPubSub* pubsub) { opal_check(opal_mutex_release(pubsub->mutex) == OpalStatusOk); }

} // namespace

// --- public functions -------------------------------------------------------------

OpalPubSub* opal_pubsub_alloc(void) {
    auto* pubsub = static_cast<OpalPubSub*>(calloc(1, sizeof(OpalPubSub)));
    pubsub->mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    return pubsub;
}

OpalPubSubSubscription* opal_pubsub_subscribe(OpalPubSub* pubsub, OpalPubSubCallback callback, void* context) {
    opal_check(pubsub);
    opal_check(callback);

    auto* item = static_cast<OpalPubSubItem*>(calloc(1, sizeof(OpalPubSubItem)));
    item->subscription.callback = callback;
    item->subscription.callback_context = context;

    pubsub_lock(pubsub);
    item->next = pubsub->items;
    pubsub->items = item;
    pubsub_unlock(pubsub);
    return &item->subscription;
}

void opal_pubsub_unsubscribe(OpalPubSub* pubsub, OpalPubSubSubscription* subscription) {
    opal_assert(pubsub);
    opal_assert(subscription);

    pubsub_lock(pubsub);
    OpalPubSubItem* found = nullptr;
    for (OpalPubSubItem** link = &pubsub->items; *link; link = &(*link)->next) {
        if (&(*link)->subscription == subscription) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    pubsub_unlock(pubsub);

    opal_check(found);
    free(found);
}

void opal_pubsub_publish(OpalPubSub* pubsub, void* message) {
    opal_check(pubsub);
    pubsub_lock(pubsub);
    for (OpalPubSubItem* item = pubsub->items; item; item = item->next) {
        item->subscription.callback(message, item->subscription.callback_context);
    }
    pubsub_unlock(pubsub);
}
