// Shared reading of one protocol's "Mount" section for the catalogue sources.
#pragma once
#include <string>
#include "velm/platform.h"

namespace VELMVFS {
namespace Protocol {
namespace Internal {

constexpr int kHashSize = 1024;

// "<catalogue>/<protocol>.mount"; false for a protocol text that could leave the folder.
bool ProtocolFilePath(const char* protocol, std::string& path);
// The text of key in hash, or def when missing.
std::string HashText(const VLIBC_SZHASH* hash, const char* key, const char* def);

}  // namespace Internal
}  // namespace Protocol
}  // namespace VELMVFS
