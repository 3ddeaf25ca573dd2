// Running the storage service on a fresh virtual device over a host card.
//
// with_storage boots the device, starts the "StorageSrv" service thread as
// the service table does, opens the "storage" record and runs `body` in the
// test thread. Threads of other applications are started with
// run_as_app, which waits until they end.
#pragma once

#include <functional>
#include <string>

#include "applications/services/storage/storage.h"
#include "tests/core/device_fixture.h"
#include "tests/storage/storage_host_fixture.h"

namespace storage_test {

// Boots, starts the service, runs `body` with the service object.
DeviceRun with_storage(const std::function<void(Storage*)>& body, DeviceRunOptions options = {});

// Runs `body` in a new thread with application id `appid` (null: none) and
// waits for it to end.
void run_as_app(const char* appid, const std::function<void()>& body);

// Starts `body` in a new thread with application id `appid` and returns at
// once; join_app waits for it.
struct AppThread;
AppThread* start_app(const char* appid, const std::function<void()>& body);
void join_app(AppThread* thread);

// The test thread's virtual time in ticks.
uint32_t now_ticks();

} // namespace storage_test
