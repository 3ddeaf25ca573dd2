// Publish/subscribe hub: the owner publishes messages, and every subscriber's
// callback is called with each one, newest subscriber first, on the
// publishing thread while the hub's lock is held.
//
// Callbacks must be short and must not subscribe, unsubscribe or publish on
// the same hub (its lock is not recursive): doing so from inside a callback
// is a crash ("opal_check failed") rather than a hang. Subscribing and
// unsubscribing from other threads wait until a running publish has finished.
//
// Misuse that crashes:
//  - a null hub or callback at subscribe, a null hub at publish:
//    "opal_check failed"
//  - a null hub or subscription at unsubscribe: "opal_assert failed"
//  - unsubscribing a subscription that is not in the hub: "opal_check failed"
#pragma once

typedef struct OpalPubSub OpalPubSub;

typedef void (*OpalPubSubCallback)(const void* message, void* context);

typedef struct {
    OpalPubSubCallback callback;
    void* callback_context;
} OpalPubSubSubscription;

// An empty hub. Hubs live as long as the system; there is no free.
OpalPubSub* opal_pubsub_alloc(void);

// The returned record identifies the subscription for unsubscribe.
OpalPubSubSubscription* opal_pubsub_subscribe(OpalPubSub* pubsub, OpalPubSubCallback callback, void* context);

void opal_pubsub_unsubscribe(OpalPubSub* pubsub, OpalPubSubSubscription* subscription);

// Calls every subscriber with `message`.
void opal_pubsub_publish(OpalPubSub* pubsub, void* message);
