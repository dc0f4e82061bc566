// The listing of a user's saved profiles or live connections.
#include <algorithm>
#include <string>
#include <vector>

#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_list.h"
#include "vfs/json_member.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

int TextCompare(const std::string& a, const std::string& b) {
    return VLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
}

// The catalogue's "api" text as an array: split at every ",", empty pieces dropped.
Json::Value SplitActions(const std::string& api) {
    Json::Value out(Json::arrayValue);
    size_t start = 0;
    while (start <= api.size()) {
        size_t comma = api.find(',', start);
        if (comma == std::string::npos) comma = api.size();
        if (comma > start) out.append(api.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

}  // namespace

bool ConfigCompare::operator()(const _tag_VFS_CONFIG_INFO_& a, const _tag_VFS_CONFIG_INFO_& b) const {
    if (_strSortBy == "port") return a.port < b.port;
    if (_strSortBy == "hostname") return TextCompare(a.hostname, b.hostname) < 0;
    if (_strSortBy == "alias") return TextCompare(a.alias, b.alias) < 0;
    if (_strSortBy == "account") return TextCompare(a.account, b.account) < 0;
    if (_strSortBy == "codepage") return TextCompare(a.codepage, b.codepage) < 0;
    if (_strSortBy == "uri") return TextCompare(a.uri, b.uri) < 0;
    return TextCompare(a.protocol, b.protocol) < 0;
}

bool List(unsigned int uid, VFS_CONFIG_MODE mode, const char* protocol, const char* sortBy, bool ascending,
          unsigned long offset, unsigned long limit, Json::Value& out) {
    Json::Value conf(Json::objectValue);
    if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_READ, conf)) {
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        return false;
    }
    const bool filter = protocol != nullptr && protocol[0] != '\0';
    std::vector<_tag_VFS_CONFIG_INFO_> rows;
    const Json::Value& servers = conf.isObject() ? conf["servers"] : Json::Value::nullSingleton();
    if (servers.isObject()) {
        for (const std::string& id : servers.getMemberNames()) {
            Json::Value record = servers[id];
            if (filter && (!record.isObject() || !record.isMember("protocol") || !record["protocol"].isString() ||
                           record["protocol"].asString() != protocol)) {
                continue;
            }
            ServerMgr mgr;
            _tag_VFS_CONFIG_INFO_ row;
            row.id = id;
            if (!mgr.Load(uid, mode, record, true, mode == VFS_CONFIG_MODE_CONNECT) ||
                !mgr.DumpToStruct(uid, mode, row)) {
                VFS_LOGE("Skip malformed server config, serverID=%s, code=%u", id.c_str(), (unsigned)GetError());
                continue;
            }
            rows.push_back(row);
        }
    }

    if (!out.isObject()) out = Json::Value(Json::objectValue);
    out["total"] = static_cast<Json::UInt64>(rows.size());
    out["offset"] = static_cast<Json::UInt64>(offset);

    if (sortBy != nullptr && !rows.empty()) {
        std::stable_sort(rows.begin(), rows.end(), ConfigCompare(sortBy));
        if (!ascending) std::reverse(rows.begin(), rows.end());
    }
    if (limit != 0) {
        const size_t skip = std::min<size_t>(offset, rows.size());
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
        if (rows.size() > limit) rows.resize(limit);
    }

    Json::Value catalogue;
    if (!Protocol::ListProtocol(catalogue)) {
        VFS_LOGE("Failed to list protocol, code=%u", (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        return false;
    }

    Json::Value list(Json::arrayValue);
    for (const _tag_VFS_CONFIG_INFO_& row : rows) {
        const Json::Value* entry = nullptr;
        for (const Json::Value& c : catalogue) {
            if (c.isObject() && c["protocol"].isString() && c["protocol"].asString() == row.protocol) {
                entry = &c;
                break;
            }
        }
        Json::Value item(Json::objectValue);
        item["id"] = row.id;
        item["protocol"] = row.protocol;
        item["port"] = static_cast<Json::UInt>(row.port);
        item["hostname"] = row.hostname;
        item["alias"] = row.alias;
        item["account"] = row.account;
        item["codepage"] = row.codepage;
        item["api"] = entry != nullptr ? SplitActions(JsonMember::Text(*entry, "api")) : Json::Value(Json::arrayValue);
        item["protocol_name"] = entry != nullptr ? JsonMember::Text(*entry, "name") : row.protocol;
        item["uri_path"] = row.uri_path;
        item["uri"] = row.uri;
        item["connect_status"] = static_cast<Json::Int>(row.connect_status);
        list.append(item);
    }
    out[mode == VFS_CONFIG_MODE_CONNECT ? "connections" : "profiles"] = list;
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
