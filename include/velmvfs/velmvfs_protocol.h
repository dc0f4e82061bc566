// The protocol catalogue: the mount types that the installed GVFS backends declare in their
// .mount files, read from /usr/share/gvfs/mounts.
#pragma once
#include <string>
#include <json/json.h>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Protocol {

// One row of the catalogue, fields in catalogue order.
typedef struct _tag_VFS_PROTOCOL_INFO_ {
    std::string protocol;
    std::string name;
    std::string api;
    std::string enable_curl;
    int default_port;
} VFS_PROTOCOL_INFO;

// Catalogue order: a before b when a's name compares below b's without regard to case.
VELMVFS_API bool ProtocolCompare(const VFS_PROTOCOL_INFO& a, const VFS_PROTOCOL_INFO& b);

// info = {"protocol", "name", "api", "enable_curl"} of the protocol's .mount file.
VELMVFS_API bool GetProtocol(const char* protocol, Json::Value& info);
// value = the raw text of one key of the protocol's "Mount" section ("" when missing).
VELMVFS_API bool GetByKey(const char* protocol, const char* key, std::string& value);
// list = the catalogue rows {"protocol", "name", "api", "enable_curl", "default_port"}, sorted.
VELMVFS_API bool ListProtocol(Json::Value& list);
// The rows of ListProtocol, each with "has_server" for the user's saved profiles.
VELMVFS_API bool ListProtocolByUID(unsigned int uid, Json::Value& list);

}  // namespace Protocol
}  // namespace VELMVFS
