// Record registry: one dictionary from record name to published instance,
// guarded by a plain mutex that is held only for dictionary work, never while
// a thread waits for a record to be created.

#include "record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "event_flag.h"
#include "mutex.h"

namespace {

// --- constants -----------------------------------------------------------------

// The system publishes five records; a few buckets keep every chain short.
constexpr size_t kRecordBucketCount = 8;
// Event flag bit set once the record has been created.
constexpr uint32_t kRecordFlagCreated = 1;

// --- types ----------------------------------------------------------------------

struct OpalRecordData {
    OpalEventFlag* flags; // kRecordFlagCreated once created
    void* data;           // null until created
    size_t holders_count; // opens minus closes
};

// Entries are never removed, so a pointer to one stays valid for ever.
struct OpalRecordEntry {
    const char* name; // the caller's text, not copied
    OpalRecordData record;
    OpalRecordEntry* next;
};

struct OpalRecord {
    OpalMutex* mutex;
    OpalRecordEntry* buckets[kRecordBucketCount];
};

OpalRecord* opal_record = nullptr;

// --- internal helpers -----------------------------------------------------------

// FNV-1a over the name's bytes.
size_t record_hash(const char* name) {
    uint32_t hash = 2166136261u;
    for (const char* c = name; *c; ++c) {
        hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
    }
    return hash % kRecordBucketCount;
}

void record_lock(void) { opal_check(opal_mutex_acquire(opal_record->mutex, OpalWaitForever) == OpalStatusOk); }

void record_unlock(void) { opal_check(opal_mutex_release(opal_record->mutex) == OpalStatusOk); }

// Caller holds the registry mutex.
OpalRecordEntry* record_find(const char* name) {
    for (OpalRecordEntry* entry = opal_record->buckets[record_hash(name)]; entry; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

// Caller holds the registry mutex. An open that comes before the create makes
// the entry, so the opener has a flag to wait on.
OpalRecordEntry* record_get_or_make(const char* name) {
    OpalRecordEntry* entry = record_find(name);
    if (entry) return entry;

    entry = static_cast<OpalRecordEntry*>(calloc(1, sizeof(OpalRecordEntry)));
    entry->name = name;
    entry->record.flags = opal_event_flag_alloc();
    OpalRecordEntry** bucket = &opal_record->buckets[record_hash(name)];
    entry->next = *bucket;
    *bucket = entry;
    return entry;
}

void record_check_call(const char* name) {
    opal_check(opal_record);
    opal_check(name);
}

} // namespace

// --- public functions -------------------------------------------------------------

void opal_record_init(void) {
    opal_record = static_cast<OpalRecord*>(calloc(1, sizeof(OpalRecord)));
    opal_record->mutex = opal_mutex_alloc(OpalMutexTypeNormal);
}

void opal_record_create(const char* name, void* data) {
    record_check_call(name);
    record_lock();
    OpalRecordEntry* entry = record_get_or_make(name);
    opal_check(entry->record.data == nullptr); // a name is created only once
    entry->record.data = data;
    opal_event_flag_set(entry->record.flags, kRecordFlagCreated);
    record_unlock();
}

void* opal_record_open(const char* name) {
    record_check_call(name);
    record_lock();
    OpalRecordEntry* entry = record_get_or_make(name);
    entry->record.holders_count++;
    record_unlock();

    // Outside the mutex, so creators are never blocked by a waiting opener.
    uint32_t flags = opal_event_flag_wait(
        entry->record.flags, kRecordFlagCreated, OpalFlagWaitAny | OpalFlagNoClear, OpalWaitForever);
    opal_check(flags == kRecordFlagCreated);
    return entry->record.data;
}

void opal_record_close(const char* name) {
    record_check_call(name);
    record_lock();
    OpalRecordEntry* entry = record_find(name);
    opal_check(entry);
    entry->record.holders_count--;
    record_unlock();
}
