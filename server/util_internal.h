// The location lookup of a connection whose record the caller already chose.
#pragma once
#include <string>

namespace VELMVFS {
namespace Server {

// GetUserAndURI on the live record of serverID only: uri must be that server ID, alone or
// followed by a path, and no other record (a longer key that is a prefix of uri) is taken.
// False with VFS_ERR_BAD_PARAMETER when uri does not begin with the ID, and as GetUserAndURI
// otherwise.
bool GetUserAndURIOfRecord(const std::string& serverID, const char* uri, std::string& user, std::string& location);

}  // namespace Server
}  // namespace VELMVFS
