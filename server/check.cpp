// The access decision: may a user use remote connections of a protocol.
#include <cstdlib>
#include <cstring>

#include "velmvfs/velmvfs_cfg.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Cfg {

namespace {

constexpr unsigned int kRefusedUID = 1025;

bool IsAdmin(unsigned int uid) {
    return 1 == VLIBGroupIsAdminGroupMemByUid(static_cast<uid_t>(uid), 1);
}

bool EnabledIsTrue(const Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember("enabled")) {
        return false;
    }
    const Json::Value& enabled = entry["enabled"];
    return enabled.isConvertibleTo(Json::booleanValue) && enabled.asBool();
}

}  // namespace

bool CheckPermissionByUID(unsigned int uid, VFS_USER_CONFIG flags, const char* protocol) {
    VFSUser user;
    Json::Value entry;
    if (IsAdmin(uid)) {
        return true;
    }
    if (kRefusedUID == uid) {
        return false;
    }
    if (nullptr != protocol && 0 == strncmp(protocol, "sharing", 7)) {
        return true;
    }
    if (0 == (flags & VFS_USER_CONFIG_CHECK_SETTINGS)) {
        return true;
    }
    user.Get<unsigned int>(uid, entry);
    if (!entry.isNull() && EnabledIsTrue(entry)) {
        return true;
    }
    return CheckPermissionByBelongingGID(uid, flags, protocol);
}

bool CheckPermissionByBelongingGID(unsigned int uid, VFS_USER_CONFIG flags, const char* protocol) {
    VFSGroup group;
    Json::Value entry;
    if (IsAdmin(uid)) {
        return true;
    }
    if (kRefusedUID == uid) {
        return false;
    }
    PVELM_USER user = nullptr;
    if (VELMUserGetByUID(static_cast<uid_t>(uid), &user) < 0 || nullptr == user) {
        VFS_LOGE("Failed to get user (%d), velmerr=" VELMERR_FMT, static_cast<int>(uid), VELMERR_ARGS);
        return false;
    }
    PVLIBC_SZLIST groups = VLIBGroupInfoListGet(user->szName, 0);
    VELMUserFree(user);
    if (nullptr == groups) {
        return false;
    }
    bool allowed = false;
    if (0 != (flags & VFS_USER_CONFIG_CHECK_SETTINGS)) {
        for (int i = 0; !allowed && i < groups->nItem; ++i) {
            const char* gid = VLIBCSzListGet(groups, i);
            if (nullptr == gid) {
                continue;
            }
            group.Get<unsigned long>(strtoul(gid, nullptr, 10), entry);
            allowed = EnabledIsTrue(entry);
        }
    }
    VLIBCSzListFree(groups);
    return allowed;
}

bool CheckPermissionByUserName(const char* name, VFS_USER_CONFIG flags, const char* protocol) {
    PVELM_USER user = nullptr;
    if (nullptr == name || VELMUserGet(name, &user) < 0 || nullptr == user) {
        VFS_LOGE("Failed to get user (%s), velmerr=" VELMERR_FMT, nullptr != name ? name : "", VELMERR_ARGS);
        return false;
    }
    const unsigned int uid = user->uid;
    bool allowed = CheckPermissionByUID(uid, flags, protocol);
    VELMUserFree(user);
    return allowed;
}

}  // namespace Cfg
}  // namespace VELMVFS
