// User clean-up, the location behind a connection's address, and the credential cipher.
#pragma once
#include <string>
#include <json/json.h>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Server {

// Takes each user in uids (numbers or decimal texts; anything else is skipped) off remote
// storage: unmounts the live connections, removes the live store and, when asked, the saved
// profiles and the runtime folder. Always true.
VELMVFS_API bool DeleteUser(Json::Value& uids, bool removeProfiles, bool removeUserTmp);
// The user and the server-side address of uri (a server ID, alone or followed by a path) from
// the acting user's live record of that connection.
VELMVFS_API bool GetUserAndURI(const char* uri, std::string& user, std::string& location);
// The platform's string cipher; 0 is failure. Callers pass zeroed areas of 4096 (encipher)
// and 4097 (decipher) bytes.
VELMVFS_API int SzEncrypt(const char* text, char* out, unsigned int size);
VELMVFS_API int SzDecrypt(const char* text, char* out, unsigned int size);
// The name under which an SFTP server's key stands in a known_hosts file: the bare host, or
// "[host]:port" for a port other than 22.
VELMVFS_API bool GetSFTPHost(const char* uri, std::string& host);

}  // namespace Server
}  // namespace VELMVFS
