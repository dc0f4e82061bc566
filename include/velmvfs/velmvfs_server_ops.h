// The public profile and connection calls: a user's saved profiles (mode 0, servers.conf)
// and live connections (mode 1, connect.conf) added, read, changed, deleted, connected and
// disconnected. Every call returns true on success; on failure the error state holds the
// reason (successful calls do not clear it).
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_server.h"

namespace VELMVFS {
namespace Server {

// Adds a saved profile (mode 0) or a new live connection (mode 1, mounted first). With a
// non-empty id and a null cfg the saved profile of that ID is used. id receives the server
// ID, out the record as stored (credentials enciphered). At most 100 records per protocol
// and store (22).
VELMVFS_API bool Add(unsigned int uid, VFS_CONFIG_MODE mode, std::string& id, Json::Value cfg, bool force,
                     Json::Value& out);
// out = the record (credentials in plain with withCredentials, else without them) plus the
// catalogue's "api" and "protocol_name".
VELMVFS_API bool Get(unsigned int uid, VFS_CONFIG_MODE mode, const char* id, bool withCredentials, bool fetchAccount,
                     Json::Value& out);
// Removes the record, unmounts the connection of that server ID and cleans up after it.
// An ID that is not stored is no failure; a null id is (2).
VELMVFS_API bool Delete(unsigned int uid, VFS_CONFIG_MODE mode, const char* id);
// Merges changes (non-null members, credentials in plain) into the record; a live
// file-server connection is mounted anew when the location changes. id receives the new
// server ID when the record moved.
VELMVFS_API bool Set(unsigned int uid, VFS_CONFIG_MODE mode, std::string& id, const Json::Value& changes, bool force);
// Mounts a connection recorded in the live store.
VELMVFS_API bool Connect(unsigned int uid, const char* id, bool force);
// Unmounts a connection recorded in the live store; the record stays.
VELMVFS_API bool Disconnect(unsigned int uid, const char* id);

}  // namespace Server
}  // namespace VELMVFS
