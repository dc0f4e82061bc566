// Connection profiles: the two per-user stores of connection records and the calls on them.
#pragma once
#include <string>
#include <json/json.h>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Server {

// Which store a call works on.
typedef enum _tag_VFS_CONFIG_MODE_ {
    VFS_CONFIG_MODE_PROFILE = 0,  // saved profiles: /usr/velm/etc/velmvfs/<uid>/servers.conf
    VFS_CONFIG_MODE_CONNECT = 1,  // live connections: /var/tmp/velmvfs/<uid>/connect.conf
} VFS_CONFIG_MODE;

// What a whole-file access of a store does; any other value does nothing and succeeds.
typedef enum _tag_VFS_CONFIG_ACTION_ {
    VFS_CONFIG_ACTION_READ = 0,
    VFS_CONFIG_ACTION_WRITE = 1,
} VFS_CONFIG_ACTION;

// Every call returns true on success; on failure the error state holds the reason.
// A store file is {"servers": {<server ID>: <record>, ...}, ...}; other top-level members survive writes.

// Makes sure the store folder of uid exists (created as root when missing). No error code of its own.
VELMVFS_API bool CfgCheckPath(unsigned int uid, VFS_CONFIG_MODE mode);
// The store file's full path, after making sure of its folder (failure: 3).
VELMVFS_API bool CfgGetPath(unsigned int uid, VFS_CONFIG_MODE mode, std::string& path);
// Reads the whole store into conf, or writes conf as the whole store. Sets no code of its own.
VELMVFS_API bool CfgAccess(unsigned int uid, VFS_CONFIG_MODE mode, VFS_CONFIG_ACTION action, Json::Value& conf);
// Adds a record under a new server ID (taken: 13 in the live store, 14 otherwise; read/write failure: 15).
VELMVFS_API bool CfgAppend(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID, Json::Value record);
// out = every record whose string member key equals value exactly, under its server ID.
VELMVFS_API bool CfgGetByKey(unsigned int uid, VFS_CONFIG_MODE mode, const char* key, const char* value,
                             Json::Value& out);
// True when no further record of that protocol may be added (100 per protocol), or the store is unreadable.
VELMVFS_API bool CfgIsFull(unsigned int uid, VFS_CONFIG_MODE mode, const char* protocol);
// Copies one record out (absent: 17; unreadable store: 15). record is untouched on failure.
VELMVFS_API bool CfgGetByID(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID, Json::Value& record);
// Removes one record; an absent one is no failure (the store is written in every case).
VELMVFS_API bool CfgDeleteByID(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID);
// Replaces a record, moving it to newID when the two differ; a taken newID (13/14) or a failed
// write leaves the store as it was.
VELMVFS_API bool CfgSetByID(unsigned int uid, VFS_CONFIG_MODE mode, std::string oldID, std::string& newID,
                            const Json::Value& record);

}  // namespace Server
}  // namespace VELMVFS
