// The platform library's interface as far as this library may rely on it: only the calls and
// records that it uses and that the platform promises. The library's sources must compile
// against these headers in place of the stand-in's (test unit.build.platform).
#pragma once
#include "velm/json.h"
#include "velm/velmproxy.h"
#include "velm/vlibc.h"
#include "velm/vos_task.h"
