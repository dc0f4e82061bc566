// Access settings in user.conf and their listing beside the system's users and groups.
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/root_section.h"
#include "velmvfs/velmvfs_cfg.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/identity.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "vfs/store_file.h"

namespace VELMVFS {
namespace Cfg {

const VFSEntityCfg::_VFS_ENTITY_FILE_SETTINGS VFSEntityCfg::USER = {"user_settings", "/usr/velm/etc/private/ldap_user",
                                                                    "/tmp/domain_user.pid", "/tmp/userlock"};
const VFSEntityCfg::_VFS_ENTITY_FILE_SETTINGS VFSEntityCfg::GROUP = {
    "group_settings", "/usr/velm/etc/private/ldap_group", "/tmp/domain_group.pid", "/tmp/grouplock"};

namespace {

constexpr const char* kDomainUpdating = "/tmp/domain_updating";

// A marker that the platform's own services leave in /tmp: only a regular file of root's counts
// (never through a link), so that no user can keep the listing busy with one of its own.
bool RootMarker(const char* path) {
    struct stat st;
    return 0 == lstat(path, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid;
}

// A pid file of the platform's services counts only when it is root's: one regular file, not
// writable by others, so that no user can make one up (in /tmp) and keep the listing busy.
bool RootPidFile(const char* path) {
    struct stat st;
    return RootMarker(path) && 0 == lstat(path, &st) && SafePath::SingleRegular(st) &&
           0 == (st.st_mode & (S_IWGRP | S_IWOTH));
}

// The list lock lives in /tmp, where every user can make names: root makes it a file of its
// own first (whatever was planted at the name goes), so that the platform's lock opens only
// root's file and no user can hold it.
void PrepareListLock(const char* path) {
    std::string name;
    SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, SafePath::kNoLinks, name);
    if (dir) (void)SafePath::MakeFile(dir.Get(), name.c_str(), 0, 0, Paths::kListLockMode, SafePath::SyslogRepairLog());
}

#define AUTH_LOG(prio, fmt, ...) VFS_LOG(LOG_AUTH | (prio), fmt, ##__VA_ARGS__)

// Switches only the effective user to root around one file access, as the settings file is
// root's; the switch is the identity module's scoped switch with this source's log lines.
class EuidRoot : private Identity::SwitchObserver {
public:
    EuidRoot() : _scope(0, Identity::kKeep, this) {}
    // Gives the earlier user back now; one that cannot be restored ends the process.
    bool Restore() {
        _scope.Release();
        return true;
    }

private:
    void Changed(const char* what, const Identity::Triple& b, const Identity::Triple& a) override {
        if (a.e == 0) AUTH_LOG(LOG_INFO, "WARNING: set%s(%d, %d, %d)", what, -1, 0, -1);
        AUTH_LOG(LOG_DEBUG, "set%s: (%d, %d, %d) -> (%d, %d, %d)", what, b.r, b.e, b.s, a.r, a.e, a.s);
    }
    void Failed(const char* what, unsigned id, int err, bool entering) override {
        char text[256];
        AUTH_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", what, -1, (int)id, -1, strerror_r(err, text, sizeof(text)));
        if (!entering) VFS_LOGE("Failed to restore euid[%d], %m", (int)id);
    }
    Identity::Scoped _scope;
};

void EnsureEtcFolder() {
    if (!VLIBCFileCheckDir(Paths::kEtcDir)) {
        Utils::MkdirP(Paths::kEtcDir, nullptr, 1, static_cast<unsigned>(-1), static_cast<unsigned>(-1),
                      static_cast<unsigned>(-1));
    }
}

bool IsAdmin(unsigned long uid) {
    return 1 == VLIBGroupIsAdminGroupMemByUid(static_cast<uid_t>(uid), 1);
}

// The users that hold live connections (folders under the live-store root) and are not
// administrators, in directory order.
std::vector<std::string> ListNonAdminSessionUIDs() {
    std::vector<std::string> names;
    const char* root = "/var/tmp/velmvfs";
    if (0 != access(root, F_OK)) {
        return names;
    }
    DIR* dir = opendir(root);
    if (nullptr == dir) {
        VFS_LOGE("Failed to opendir, path=%s", root);
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (DT_DIR != entry->d_type || 0 == strcmp(entry->d_name, ".") || 0 == strcmp(entry->d_name, "..")) {
            continue;
        }
        const long long uid = strtoll(entry->d_name, nullptr, 10);
        if (IsAdmin(static_cast<unsigned long>(uid))) {
            continue;
        }
        names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

bool EnabledIsTrue(const Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember("enabled")) {
        return false;
    }
    const Json::Value& enabled = entry["enabled"];
    return enabled.isConvertibleTo(Json::booleanValue) && enabled.asBool();
}

// Whether one of the user's groups is enabled in the settings.
bool GroupAllows(const Json::Value& groups, const char* userName) {
    PVLIBC_SZLIST list = VLIBGroupInfoListGet(userName, 0);
    if (nullptr == list) {
        return false;
    }
    bool allowed = false;
    for (int i = 0; !allowed && i < list->nItem; ++i) {
        const char* gid = VLIBCSzListGet(list, i);
        allowed = nullptr != gid && groups.isObject() && groups.isMember(gid) && EnabledIsTrue(groups[gid]);
    }
    VLIBCSzListFree(list);
    return allowed;
}

}  // namespace

VFSEntityCfg::VFSEntityCfg(const _VFS_ENTITY_FILE_SETTINGS& settings) : _settings(settings) {
    if (0 != access(Paths::kUserConf, F_OK)) {
        return;
    }
    if (!JsonFromFile(_content, Paths::kUserConf)) {
        VFS_LOGE("JsonFromFile failed: %s", Paths::kUserConf);
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
    }
}

VFSEntityCfg::~VFSEntityCfg() {
    if (!_modified) {
        return;
    }
    if (!JsonToFile(Paths::kUserConf)) {
        VFS_LOGE("JsonToFile failed: %s", Paths::kUserConf);
        VFS_SET_ERR(VFS_ERR_CONFIG_WRITE);
    } else if (0 != chmod(Paths::kUserConf, 0744)) {
        VFS_LOGE("Failed to chmod 744 for %s", Paths::kUserConf);
        VFS_SET_ERR(VFS_ERR_CONFIG_WRITE);
    }
}

bool VFSEntityCfg::JsonFromFile(Json::Value& out, const char* path) {
    EuidRoot root;
    bool ok = VJson::fromFile(out, path);
    if (!root.Restore()) {
        return false;
    }
    return ok;
}

bool VFSEntityCfg::JsonToFile(const char* path) {
    EuidRoot root;
    bool ok = Utils::StoreToFile(_content, path, 0744, 0, 0);
    if (!root.Restore()) {
        return false;
    }
    return ok;
}

const Json::Value& VFSEntityCfg::Settings() const {
    static const Json::Value kNull;
    if (!_content.isObject() || !_content.isMember(_settings.key)) {
        return kNull;
    }
    return _content[_settings.key];
}

bool VFSEntityCfg::GetUserEnabledType(std::string& type) {
    type = "admin";
    if (_content.isObject() && _content["user_enabled_type"].isString()) {
        type = _content["user_enabled_type"].asString();
    }
    return true;
}

template <typename T>
bool VFSEntityCfg::Get(T id, Json::Value& entry) {
    const std::string key = std::to_string(id);
    const Json::Value& settings = Settings();
    entry = settings.isObject() && settings.isMember(key) ? settings[key] : Json::Value();
    if (_content.isObject() && _content["user_enabled_type"].isString()) {
        const std::string mode = _content["user_enabled_type"].asString();
        if ("all" == mode || "admin" == mode) {
            if (!entry.isObject()) {
                entry = Json::Value(Json::objectValue);
            }
            entry["enabled"] = "all" == mode;
        }
    }
    return true;
}

template VELMVFS_API bool VFSEntityCfg::Get<unsigned int>(unsigned int, Json::Value&);
template VELMVFS_API bool VFSEntityCfg::Get<unsigned long>(unsigned long, Json::Value&);

bool VFSEntityCfg::Set(Json::Value& request) {
    Server::RootSection section;
    if (!request.isObject()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (!_content.isObject()) {
        _content = Json::Value(Json::objectValue);
    }
    if (!request.isMember("user_enabled_type")) {
        ApplyConf(request);
        DisConnDisabledConf();
    } else {
        const std::string next =
            request["user_enabled_type"].isString() ? request["user_enabled_type"].asString() : std::string();
        const std::string old =
            _content["user_enabled_type"].isString() ? _content["user_enabled_type"].asString() : std::string();
        if ("all" != next && "admin" != next && "custom" != next) {
            VFS_LOGE("Bad parameter: Unknown enabled user type: %s", next.c_str());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        _content["user_enabled_type"] = next;
        if (old != next) {
            if ("admin" == next && ("all" == old || "custom" == old)) {
                if (!FilterNonAdminEntities()) {
                    return false;
                }
            } else if ("custom" == next && "all" == old) {
                ApplyConf(request);
                DisConnDisabledConf();
            } else if ("custom" == next && "admin" == old) {
                ApplyConf(request);
            }
        }
    }
    EnsureEtcFolder();
    _modified = true;
    return true;
}

bool VFSEntityCfg::Delete(Json::Value& ids) {
    if (!ids.isArray()) {
        VFS_LOGE("Bad parameter: jsonUsers should be an array");
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (!_content.isObject() || !_content.isMember(_settings.key)) {
        return true;
    }
    Json::Value& settings = _content[_settings.key];
    for (const Json::Value& id : ids) {
        if (!id.isConvertibleTo(Json::stringValue)) {
            VFS_LOGE("Bad parameter: jsonUser's element should be convertible to string");
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        const std::string key = id.isString() ? id.asString() : JsonMember::TextOrNumber(id);
        if (settings.isObject() && !key.empty()) {
            settings.removeMember(key);
        }
    }
    EnsureEtcFolder();
    _modified = true;
    return true;
}

bool VFSEntityCfg::DisConnDisabledConf() {
    Json::Value disabled(Json::arrayValue);
    const Json::Value users = _content.isObject() ? _content["user_settings"] : Json::Value();
    const Json::Value groups = _content.isObject() ? _content["group_settings"] : Json::Value();
    for (const std::string& name : ListNonAdminSessionUIDs()) {
        if (users.isObject() && users.isMember(name)) {
            const Json::Value& entry = users[name];
            if (!entry.isObject() || !entry.isMember("enabled") || EnabledIsTrue(entry)) {
                continue;
            }
        }
        const long long uid = strtoll(name.c_str(), nullptr, 10);
        PVELM_USER user = nullptr;
        if (VELMUserGetByUID(static_cast<uid_t>(uid), &user) < 0 || nullptr == user) {
            VFS_LOGE("Failed to get user (%d), velmerr=" VELMERR_FMT, static_cast<int>(uid), VELMERR_ARGS);
            continue;
        }
        PVLIBC_SZLIST list = VLIBGroupInfoListGet(user->szName, 0);
        if (nullptr == list) {
            VFS_LOGE("Failed to list belonging groups for user [%s]", user->szName);
            VELMUserFree(user);
            continue;
        }
        VLIBCSzListFree(list);
        if (!GroupAllows(groups, user->szName)) {
            disabled.append(name);
        }
        VELMUserFree(user);
    }
    if (!Server::DeleteUser(disabled, true, true)) {
        VFS_LOGE("Delete user connections failed");
        return false;
    }
    return true;
}

bool VFSEntityCfg::FilterNonAdminEntities() {
    std::map<std::string, bool> names;
    for (const std::string& name : ListNonAdminSessionUIDs()) {
        names[name] = true;
    }
    return DisableConnByMap(names);
}

bool VFSEntityCfg::DisableConnByMap(const std::map<std::string, bool>& names) {
    for (const auto& item : names) {
        if (!item.second) {
            continue;
        }
        Json::Value one(Json::arrayValue);
        one.append(item.first);
        if (!Server::DeleteUser(one, false, false)) {
            VFS_LOGE("DeleteUser %s failed", item.first.c_str());
        }
    }
    return true;
}

bool VFSEntityCfg::ConvertStrToAuthType(AUTH_TYPE& type, const std::string& text) {
    if ("domain" == text) {
        type = AUTH_TYPE_DOMAIN;
        if ((RootPidFile(_settings.domainPid) && VLIBCReadPidFile(_settings.domainPid) >= 0) ||
            RootMarker(kDomainUpdating)) {
            VFS_LOGE("Domain user updating");
            VFS_SET_ERR(VFS_ERR_BUSY);
            return false;
        }
        return true;
    }
    if ("ldap" == text) {
        type = AUTH_TYPE_LDAP;
        if (VELMLDAPIsBinded() && !VLIBCFileExist(_settings.ldapCache)) {
            VFS_LOGE("ldap user updating");
            VFS_SET_ERR(VFS_ERR_BUSY);
            return false;
        }
        return true;
    }
    if ("local" == text) {
        type = AUTH_TYPE_LOCAL;
        return true;
    }
    if ("all" == text) {
        type = AUTH_TYPE_ALL;
        return true;
    }
    VFS_LOGE("Unsupported auth type: %s", text.c_str());
    VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
    return false;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the exported signature takes its texts by value
bool VFSEntityCfg::List(int start, int limit, std::string authType, std::string substr, std::string domain,
                        bool uidLess, bool byPrefix, Json::Value& out) {
    Server::RootSection section;
    if (start < 0 || limit < -1) {
        VFS_LOGE("Bad parameter, start=%d, limit=%d", start, limit);
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    AUTH_TYPE type = AUTH_TYPE_LOCAL;
    if (!ConvertStrToAuthType(type, authType)) {
        return false;
    }
    int fd = -1;
    PrepareListLock(_settings.listLock);
    if (0 == VLIBCFileLockTimeByFile(_settings.listLock, 1, 1, &fd)) {
        VFS_LOGE("Failed to lock file: %s " VELMERR_FMT ", reason=%m", _settings.listLock, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_BUSY);
        return false;
    }
    out = Json::Value(Json::objectValue);
    out["offset"] = start;
    out["usergrp_settings"] = Json::Value(Json::arrayValue);
    bool result = SDKEnum(start, limit, out, substr, domain, type, byPrefix, uidLess);
    if (-1 != fd) {
        VLIBCFileUnlockByFile(fd);
    }
    return result;
}

namespace {

struct EnumContext {
    bool uidLess;
    PVLIBC_SZLIST admins;  // users only
    Json::Value settings;
    Json::Value* rows;
};

bool CaseEquals(const char* a, const char* b) {
    return 0 == strcasecmp(a, b);
}

Json::Value EnabledFrom(const Json::Value& settings, const std::string& id) {
    if (settings.isObject() && settings.isMember(id) && settings[id].isObject()) {
        const Json::Value& enabled = settings[id]["enabled"];
        return enabled.isConvertibleTo(Json::booleanValue) ? Json::Value(enabled.asBool()) : Json::Value(false);
    }
    return Json::Value(false);
}

int UserEnumCallback(const VLIB_USER_INFO* info, int, void* data) {
    if (nullptr == info || nullptr == data) {
        return -1;
    }
    EnumContext* ctx = static_cast<EnumContext*>(data);
    const char* name = nullptr != info->szName ? info->szName : "";
    std::string id;
    if (!ctx->uidLess) {
        uid_t uid = info->uid;
        if (static_cast<uid_t>(-1) == uid) {
            PVELM_USER user = nullptr;
            if (0 <= VELMUserGet(name, &user) && nullptr != user) {
                uid = user->uid;
            }
            if (nullptr != user) {
                VELMUserFree(user);
            }
        }
        id = std::to_string(static_cast<unsigned int>(uid));
    }
    Json::Value row(Json::objectValue);
    if (nullptr != ctx->admins && VLIBCSzListCaseFind(ctx->admins, name) >= 0) {
        row["is_modifiable"] = false;
        row["enabled"] = true;
    } else {
        row["enabled"] = EnabledFrom(ctx->settings, id);
        row["is_modifiable"] = !CaseEquals(name, "admin") && !CaseEquals(name, "guest");
    }
    row["uid"] = id;
    row["name"] = name;
    ctx->rows->append(row);
    return 0;
}

int GroupEnumCallback(const VLIB_GROUP_INFO* info, int, void* data) {
    if (nullptr == info || nullptr == data) {
        return -1;
    }
    EnumContext* ctx = static_cast<EnumContext*>(data);
    const char* name = nullptr != info->szName ? info->szName : "";
    std::string id;
    if (!ctx->uidLess) {
        gid_t gid = info->gid;
        if (static_cast<gid_t>(-1) == gid && 0 != VELMGroupGetGID(name, &gid)) {
            VFS_LOGE("VELMGroupGetGID: %s", name);
        }
        id = std::to_string(static_cast<unsigned int>(gid));
    }
    Json::Value row(Json::objectValue);
    if (VELMGroupIsAdminGroup(name)) {
        row["is_modifiable"] = false;
        row["enabled"] = true;
    } else {
        row["enabled"] = EnabledFrom(ctx->settings, id);
        row["is_modifiable"] = !CaseEquals(name, "admin") && !CaseEquals(name, "guest");
    }
    row["gid"] = id;
    row["name"] = name;
    ctx->rows->append(row);
    return 0;
}

// Copies "enabled" of each element of request[key] that names its ID in idKey into
// content[key][ID]; a request without that array leaves content as it is.
void ApplyEnabledFlags(const Json::Value& request, const std::string& key, const char* idKey, Json::Value& content) {
    if (!request.isObject() || !request[key].isArray()) {
        return;
    }
    if (!content.isObject()) {
        content = Json::Value(Json::objectValue);
    }
    for (const Json::Value& element : request[key]) {
        if (!element.isObject()) {
            continue;
        }
        const std::string id = JsonMember::TextOrNumber(element, idKey);
        if (id.empty()) {
            continue;
        }
        content[key][id]["enabled"] = element["enabled"];
    }
}

}  // namespace

VFSUser::VFSUser() : VFSEntityCfg(USER) {}

bool VFSUser::ApplyConf(const Json::Value& request) {
    ApplyEnabledFlags(request, _settings.key, "uid", _content);
    return true;
}

bool VFSUser::SDKEnum(int start, int limit, Json::Value& out, const std::string& substr, const std::string& domain,
                      AUTH_TYPE type, bool byPrefix, bool uidLess) {
    PVLIBC_SZLIST admins = VLIBCSzListAlloc(512);
    if (nullptr == admins) {
        VFS_LOGE("VLIBCSzListAlloc failed " VELMERR_FMT, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    if (-1 == VLIBUserAdminListGet(type, &admins)) {
        VFS_LOGE("VLIBUserAdminListGet failed, type=%u " VELMERR_FMT, type, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_FAILED);
        VLIBCSzListFree(admins);
        return false;
    }
    EnumContext ctx{uidLess, admins, Settings(), &out["usergrp_settings"]};
    int total;
    if (substr.empty()) {
        total = VLIBUserInfoEnum(type, domain.c_str(), start, limit, UserEnumCallback, &ctx);
        if (total < 0) {
            VFS_LOGE("VLIBUserInfoEnum failed, type=%u domain=%s", type, domain.c_str());
        }
    } else if (byPrefix) {
        total = VLIBUserInfoEnumByPrefix(type, domain.c_str(), start, limit, substr.c_str(), 1, UserEnumCallback, &ctx);
        if (total < 0) {
            VFS_LOGE("VLIBUserInfoEnumByPrefix failed, type=%u, substr=%s, domain=%s", type, substr.c_str(),
                     domain.c_str());
        }
    } else {
        total = VLIBUserInfoEnumBySubstr(type, domain.c_str(), start, limit, substr.c_str(), 1, UserEnumCallback, &ctx);
        if (total < 0) {
            VFS_LOGE("VLIBUserInfoEnumBySubstr failed, type=%u, substr=%s, domain=%s", type, substr.c_str(),
                     domain.c_str());
        }
    }
    VLIBCSzListFree(admins);
    if (total < 0) {
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    out["total"] = total;
    return true;
}

VFSGroup::VFSGroup() : VFSEntityCfg(GROUP) {}

bool VFSGroup::ApplyConf(const Json::Value& request) {
    ApplyEnabledFlags(request, _settings.key, "gid", _content);
    return true;
}

bool VFSGroup::SDKEnum(int start, int limit, Json::Value& out, const std::string& substr, const std::string& domain,
                       AUTH_TYPE type, bool byPrefix, bool uidLess) {
    EnumContext ctx{uidLess, nullptr, Settings(), &out["usergrp_settings"]};
    int total;
    if (byPrefix || substr.empty()) {
        total =
            VLIBGroupInfoEnumByPrefix(type, domain.c_str(), start, limit, substr.c_str(), 1, GroupEnumCallback, &ctx);
        if (total < 0) {
            VFS_LOGE("VLIBGroupInfoEnumByPrefix failed, type=%u, substr=%s, domain=%s", type, substr.c_str(),
                     domain.c_str());
        }
    } else {
        total =
            VLIBGroupInfoEnumBySubstr(type, domain.c_str(), start, limit, substr.c_str(), 1, GroupEnumCallback, &ctx);
        if (total < 0) {
            VFS_LOGE("VLIBGroupInfoEnumBySubstr failed, type=%u, substr=%s, domain=%s", type, substr.c_str(),
                     domain.c_str());
        }
    }
    if (total < 0) {
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    out["total"] = total;
    return true;
}

VFSEntityCfg* MakeCfgBySettings(const std::string& key) {
    if ("user_settings" == key) {
        return new VFSUser();
    }
    if ("group_settings" == key) {
        return new VFSGroup();
    }
    return nullptr;
}

VFSEntityCfg* MakeCfgBySettings(const Json::Value& request) {
    if (!request.isObject() || request.empty()) {
        return nullptr;
    }
    return MakeCfgBySettings(request.getMemberNames().front());
}

}  // namespace Cfg
}  // namespace VELMVFS
