// The NAS platform system library (stand-in): every VLIBC*/VLIB*/VELM* call the library makes.
#pragma once
#include "velm/json.h"
