// The protocol catalogue, sorted for display.
#include <cstdlib>
#include <list>

#include "server/protocol_internal.h"
#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/platform_numbers.h"

namespace VELMVFS {
namespace Protocol {

bool ProtocolCompare(const VFS_PROTOCOL_INFO& a, const VFS_PROTOCOL_INFO& b) {
    return VLIBCUnicodeUTF8StrCaseCmp(a.name.c_str(), b.name.c_str()) < 0;
}

bool ListProtocol(Json::Value& list) {
    PVLIBC_SZLIST names = VLIBCSzListAlloc(Internal::kHashSize);
    if (nullptr == names) {
        VFS_LOGE("VLIBCSzListAlloc(%u) failed " VELMERR_FMT, Internal::kHashSize, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(Internal::kHashSize);
    if (nullptr == hash) {
        VFS_LOGE("VLIBCSzHashAlloc(%u) failed " VELMERR_FMT, Internal::kHashSize, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        VLIBCSzListFree(names);
        return false;
    }
    list = Json::Value(Json::arrayValue);
    bool ok = true;
    std::list<VFS_PROTOCOL_INFO> rows;
    if (VLIBCFileCheckDir(Paths::kMountsDir)) {
        if (VLIBCFileEnumDir(Paths::kMountsDir, ".mount", names, PLAT_ENUM_DIR_REGULAR) < 0) {
            VFS_LOGE("VLIBCFileEnumDir failed: %s, velmerr=" VELMERR_FMT, Paths::kMountsDir, VELMERR_ARGS);
            VFS_SET_ERR(VFS_ERR_FAILED);
            ok = false;
        }
        for (int i = 0; ok && i < names->nItem; ++i) {
            std::string path = std::string(Paths::kMountsDir) + "/" + VLIBCSzListGet(names, i);
            VLIBCHashRemoveAll(hash);
            if (-1 == VLIBCFileGetSection(path.c_str(), "Mount", hash)) {
                VFS_LOGE("VLIBCFileGetSection failed: %s, velmerr=" VELMERR_FMT, path.c_str(), VELMERR_ARGS);
                VFS_SET_ERR(VFS_ERR_FAILED);
                ok = false;
                break;
            }
            VFS_PROTOCOL_INFO row;
            row.protocol = Internal::HashText(hash, "Protocol", "");
            row.name = Internal::HashText(hash, "Name", "");
            row.api = Internal::HashText(hash, "Actions", "");
            row.enable_curl = Internal::HashText(hash, "EnableCurl", "false");
            std::string port = Internal::HashText(hash, "DefaultPort", "80");
            row.default_port = static_cast<int>(strtol(port.c_str(), nullptr, 10));
            rows.push_back(row);
        }
    }
    if (ok) {
        // std::list::sort is a stable merge sort: equal names keep the enumeration order.
        rows.sort(ProtocolCompare);
        for (const VFS_PROTOCOL_INFO& row : rows) {
            Json::Value item(Json::objectValue);
            item["protocol"] = row.protocol;
            item["name"] = row.name;
            item["api"] = row.api;
            item["enable_curl"] = row.enable_curl;
            item["default_port"] = static_cast<Json::UInt>(row.default_port);
            list.append(item);
        }
    }
    VLIBCSzHashFree(hash);
    VLIBCSzListFree(names);
    return ok;
}

bool ListProtocolByUID(unsigned int uid, Json::Value& list) {
    if (!ListProtocol(list)) {
        VFS_LOGE("ListProtocol failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
        return false;
    }
    Json::Value conf;
    if (!Server::CfgAccess(uid, Server::VFS_CONFIG_MODE_PROFILE, Server::VFS_CONFIG_ACTION_READ, conf)) {
        VFS_LOGE("LoadVFSServerCfg failed: %d, velmerr=" VELMERR_FMT, uid, VELMERR_ARGS);
        return false;
    }
    const Json::Value servers =
        conf.isObject() && conf["servers"].isObject() ? conf["servers"] : Json::Value(Json::objectValue);
    for (Json::Value& row : list) {
        const Json::Value& protocol = row["protocol"];
        bool has = protocol.isString() && protocol.asString() == "sharing";
        for (Json::Value::const_iterator it = servers.begin(); !has && it != servers.end(); ++it) {
            has = it->isObject() && (*it)["protocol"] == protocol;
        }
        row["has_server"] = has;
    }
    return true;
}

}  // namespace Protocol
}  // namespace VELMVFS
