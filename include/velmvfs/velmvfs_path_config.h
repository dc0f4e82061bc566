// Locations of the acting user's live connections turned into local paths, through the
// connection records.
#pragma once
#include <string>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// The local FUSE path of uri: the "path" of the live record of uri's base (the server ID)
// followed by the rest of uri. When the live record has no folder yet, the saved profile of
// that server ID is connected first. base and mountPath receive the server ID and the folder.
VELMVFS_API bool GetFullPathByConfig(const char* uri, std::string& base, std::string& mountPath, std::string& fullPath);
VELMVFS_API bool GetFullPathByConfig(const char* uri, std::string& fullPath);
// The stored (enciphered) password of the live record of uri's base; empty when it has none.
VELMVFS_API bool GetPasswordByConfig(const char* uri, std::string& password);

}  // namespace Utils
}  // namespace VELMVFS
