// The update executor service: owns the update task, shows its progress and
// starts its worker. Its thread allocates everything, starts the worker and
// then idles in its event loop; the worker's end decides the device's fate.
#pragma once

#include <stdint.h>

typedef struct UpdateExecutor UpdateExecutor;

UpdateExecutor* update_executor_alloc(void);
// Waits for the worker to end before releasing the task.
void update_executor_free(UpdateExecutor* executor);

// The service's entry ("UpdateExecutorSvc"): never returns in practice,
// since nothing stops its event loop.
int32_t update_executor_srv(void* arg);
