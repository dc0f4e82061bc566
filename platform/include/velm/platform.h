// The NAS platform system library (stand-in): every VLIBC*/VLIB*/VELM* call the library
// makes, the proxy library, the task manager and the JSON helpers.
#pragma once
#include "velm/json.h"
#include "velm/platform_settings.h"
#include "velm/vlibc.h"
#include "velm/velmproxy.h"
#include "velm/vos_task.h"
