#pragma once
#include "vfs/json_member.h"

namespace VELMCloud {
namespace JsonMember = VELMVFS::JsonMember;
}  // namespace VELMCloud
