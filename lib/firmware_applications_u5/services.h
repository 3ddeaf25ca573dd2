// Entry functions of the services in the service table. Each runs as a
// service thread and never returns.
#pragma once

#include <stdint.h>

int32_t storage_srv(void* context);
int32_t power_srv_app(void* context);
int32_t back_display_srv(void* context);
int32_t front_display_srv(void* context);
int32_t gui_srv(void* context);
int32_t update_executor_srv(void* context);
