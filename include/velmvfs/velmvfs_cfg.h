// Access settings: who may use remote connections (user.conf), the access decision and the
// listing of users and groups with their settings.
#pragma once
#include <map>
#include <string>
#include <vector>
#include <json/json.h>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Cfg {

// Account source of the platform's user and group enumerations.
typedef enum _tag_AUTH_TYPE_ {
    AUTH_TYPE_LOCAL = 1,
    AUTH_TYPE_DOMAIN = 2,
    AUTH_TYPE_LDAP = 8,
    AUTH_TYPE_ALL = 11,
} AUTH_TYPE;

// The caller's flag word of the access decision.
typedef enum _VFS_USER_CONFIG_ {
    VFS_USER_CONFIG_NONE = 0,
    VFS_USER_CONFIG_CHECK_SETTINGS = 1,
} VFS_USER_CONFIG;

// One read of user.conf; changes go to the copy and are written back whole, as root, when
// the object is destroyed after a change.
class VELMVFS_API VFSEntityCfg {
public:
    // What distinguishes users from groups.
    struct _VFS_ENTITY_FILE_SETTINGS {
        const char* key;        // settings member in user.conf
        const char* ldapCache;  // present when the directory's accounts are available
        const char* domainPid;  // pid file of a running domain account update
        const char* listLock;   // lock file of the listing
    };
    static const _VFS_ENTITY_FILE_SETTINGS USER;
    static const _VFS_ENTITY_FILE_SETTINGS GROUP;

    explicit VFSEntityCfg(const _VFS_ENTITY_FILE_SETTINGS& settings);
    virtual ~VFSEntityCfg();
    VFSEntityCfg(const VFSEntityCfg&) = delete;
    VFSEntityCfg& operator=(const VFSEntityCfg&) = delete;

    virtual bool SDKEnum(int start, int limit, Json::Value& out, const std::string& substr, const std::string& domain,
                         AUTH_TYPE type, bool byPrefix, bool uidLess) = 0;
    virtual bool DisableConnByMap(const std::map<std::string, bool>& names);
    virtual bool ApplyConf(const Json::Value& request) = 0;

    // The stored mode, "admin" when none is stored; always true.
    bool GetUserEnabledType(std::string& type);
    // The entry of id (null when none), with "enabled" forced by the modes "all" and "admin".
    template <typename T>
    bool Get(T id, Json::Value& entry);
    bool Set(Json::Value& request);
    bool Delete(Json::Value& ids);
    bool DisConnDisabledConf();
    bool FilterNonAdminEntities();
    bool JsonFromFile(Json::Value& out, const char* path);
    bool JsonToFile(const char* path);
    // One page of users (on a VFSUser) or groups (on a VFSGroup) with their settings.
    bool List(int start, int limit, std::string authType, std::string substr, std::string domain, bool uidLess,
              bool byPrefix, Json::Value& out);
    bool ConvertStrToAuthType(AUTH_TYPE& type, const std::string& text);

protected:
    const Json::Value& Settings() const;
    _VFS_ENTITY_FILE_SETTINGS _settings;
    Json::Value _content;
    bool _modified = false;
};

class VELMVFS_API VFSUser : public VFSEntityCfg {
public:
    VFSUser();
    bool SDKEnum(int start, int limit, Json::Value& out, const std::string& substr, const std::string& domain,
                 AUTH_TYPE type, bool byPrefix, bool uidLess) override;
    bool ApplyConf(const Json::Value& request) override;
};

class VELMVFS_API VFSGroup : public VFSEntityCfg {
public:
    VFSGroup();
    bool SDKEnum(int start, int limit, Json::Value& out, const std::string& substr, const std::string& domain,
                 AUTH_TYPE type, bool byPrefix, bool uidLess) override;
    bool ApplyConf(const Json::Value& request) override;
};

// "user_settings" gives a new VFSUser, "group_settings" a new VFSGroup, anything else null.
// The caller deletes the object (which saves user.conf when it was changed).
VELMVFS_API VFSEntityCfg* MakeCfgBySettings(const std::string& key);
// The same for the name of the request's first member.
VELMVFS_API VFSEntityCfg* MakeCfgBySettings(const Json::Value& request);

// Whether the user may use remote connections of the protocol.
VELMVFS_API bool CheckPermissionByUID(unsigned int uid, VFS_USER_CONFIG flags, const char* protocol);
VELMVFS_API bool CheckPermissionByBelongingGID(unsigned int uid, VFS_USER_CONFIG flags, const char* protocol);
VELMVFS_API bool CheckPermissionByUserName(const char* name, VFS_USER_CONFIG flags, const char* protocol);

}  // namespace Cfg
}  // namespace VELMVFS
