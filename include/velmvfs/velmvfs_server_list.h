// One page of a user's saved profiles or live connections, filtered by protocol, sorted by a
// column and named from the protocol catalogue.
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"

namespace VELMVFS {
namespace Server {

// The order of listing rows by one sort key: "port" (numbers), "hostname", "alias",
// "account", "codepage" or "uri" (texts without regard to case); any other key, "" and "id"
// included, sorts by protocol.
class VELMVFS_API ConfigCompare {
public:
    explicit ConfigCompare(const std::string& sortBy) : _strSortBy(sortBy) {}
    // True when a comes before b.
    bool operator()(const _tag_VFS_CONFIG_INFO_& a, const _tag_VFS_CONFIG_INFO_& b) const;

private:
    std::string _strSortBy;
};

// out = {"total": rows before paging, "offset": offset, "connections" (mode 1) or "profiles"
// (otherwise): [{"id", "protocol", "port", "hostname", "alias", "account", "codepage", "api",
// "protocol_name", "uri_path", "uri", "connect_status"}, ...]}.
// protocol: exact filter (null or "" lists all). sortBy: null keeps the store's order
// (ascending is then ignored); descending reverses the stably sorted rows. limit 0: no paging.
// Records that cannot be loaded are left out (logged). In mode 1 every cloud record asks its
// provider for the account. Unreadable store: 15, out untouched; unreadable catalogue: 15,
// out keeps "total" and "offset".
VELMVFS_API bool List(unsigned int uid, VFS_CONFIG_MODE mode, const char* protocol, const char* sortBy, bool ascending,
                      unsigned long offset, unsigned long limit, Json::Value& out);

}  // namespace Server
}  // namespace VELMVFS
