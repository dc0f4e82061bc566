// The server classes: one object per connection profile that knows the profile's keys,
// forms its server ID, enciphers and deciphers its credentials, mounts and unmounts it and
// fills a listing row; and ServerMgr, which picks the class for a profile's "protocol".
#pragma once
#include <cstdint>
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_server.h"

namespace VELMVFS {
namespace Server {

// One row of the profile listing. The listing sets id; the server classes fill the rest
// through DumpToStruct (texts they do not fill stay empty, numbers 0).
typedef struct _tag_VFS_CONFIG_INFO_ {
    std::string id;
    std::string protocol;
    uint32_t port = 0;
    std::string hostname;
    std::string alias;
    std::string account;
    std::string codepage;
    std::string uri_path;
    std::string uri;
    int32_t connect_status = 0;
    uint32_t max_connection = 0;
} VFS_CONFIG_INFO;

// Root of the server classes. Every operation returns true on success; on failure the
// error state holds the reason.
class VELMVFS_API ServerBase {
public:
    ServerBase();
    virtual ~ServerBase();
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;

    // Fills the object from a profile (the object's own copy). fromStore: the credentials in
    // cfg are enciphered. fetchAccount: a cloud class asks its provider for the account.
    virtual bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) = 0;
    virtual bool GetServerID(std::string& id) = 0;
    // The profile record, built from an empty object; forStore: credentials enciphered.
    // In the live-connection mode it carries the FUSE folder in "path".
    virtual bool CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) = 0;
    // Deciphers the credential members of cfg in place.
    virtual bool DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) = 0;
    // Removes the credential members from cfg.
    virtual bool RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) = 0;
    // Cleans up what a connection left behind once its record was removed.
    virtual bool DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) = 0;
    virtual bool DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) = 0;
    // Whether applying changes to a live connection needs a new mount.
    virtual bool IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) = 0;
    // Mounts through the mount engine; answers serve the backend's questions.
    virtual bool Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) = 0;
    // Unmounts the connection of the object's server ID, whatever the mode.
    virtual bool Unmount(unsigned int uid, VFS_CONFIG_MODE mode) = 0;

    // True for an alias of at most 255 bytes.
    bool IsAliasValid(const char* alias);
    // 1 when the live record of the object's server ID names a FUSE folder that exists, else 0.
    // A missing live record leaves the store's code (17 or 15) in the error state.
    uint32_t GetConnectStatus(unsigned int uid);

    const std::string& GetProtocolName() const { return _strProtocol; }
    const std::string& GetMountPath() const { return _strPath; }
    const std::string& GetClientID() const { return _strClientID; }
    uint32_t GetConnectStatusValue() const { return _uConnectStatus; }

protected:
    std::string _strProtocol;  // the profile's "protocol"
    std::string _strPath;      // the FUSE folder of the live connection ("path")
    std::string _strClientID;  // OAuth client identifier (cloud classes only)
    uint32_t _uConnectStatus;  // 1 when the connection is live
};

// Connections of the protocol "sharing": keyed by an e-mail address, no credentials.
class VELMVFS_API SharingServer : public ServerBase {
public:
    SharingServer();
    ~SharingServer() override;

    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    bool GetServerID(std::string& id) override;
    bool CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) override;
    bool DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    bool RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    bool DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) override;
    bool DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) override;
    bool IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) override;
    bool Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) override;
    bool Unmount(unsigned int uid, VFS_CONFIG_MODE mode) override;

    // Always true: a sharing profile has no further rules.
    bool IsConfigValid(Json::Value& cfg);
    // The e-mail up to its last "@" (the whole e-mail without one): the mount's user name.
    void GetAccountName(std::string& name);
    // The server ID, "sharing://" + e-mail.
    bool GetURI(std::string& uri);

    const std::string& GetAlias() const { return _strAlias; }
    const std::string& GetEmail() const { return _strEmail; }

protected:
    std::string _strAlias;
    std::string _strEmail;
};

// Network file servers: every protocol that names no other class (ftp, ftps, sftp, dav,
// davs and whatever the installed GVFS backends offer).
class VELMVFS_API VFSServer : public ServerBase {
public:
    VFSServer();
    ~VFSServer() override;

    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    bool GetServerID(std::string& id) override;
    bool CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) override;
    bool DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    bool RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    bool DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) override;
    bool DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) override;
    bool IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) override;
    bool Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) override;
    bool Unmount(unsigned int uid, VFS_CONFIG_MODE mode) override;

    bool IsHostnameValid(const char* hostname);
    // 1 to 65535.
    bool IsPortValid(unsigned int port);
    bool IsCodepageValid(const char* codepage);
    // Checks each of "hostname", "port", "alias" and "codepage" that cfg has.
    bool IsConfigValid(Json::Value& cfg);
    // protocol://hostname[:port][/uri path], for the listing.
    bool GetURI(std::string& uri);

    const std::string& GetHostname() const { return _strHostname; }
    uint32_t GetPort() const { return _uPort; }
    const std::string& GetAlias() const { return _strAlias; }
    const std::string& GetAccount() const { return _strAccount; }
    const std::string& GetCodepage() const { return _strCodepage; }
    const std::string& GetURIPath() const { return _strURIPath; }
    uint32_t GetMaxConnection() const { return _uMaxConnection; }

protected:
    std::string _strHostname;
    uint32_t _uPort;
    std::string _strAlias;
    std::string _strAccount;   // empty: anonymous login
    std::string _strPassword;  // plain in memory
    std::string _strCodepage;
    std::string _strURIPath;  // location path on the server, in UTF-8
    uint32_t _uMaxConnection;
    // The FUSE folder of the mount that this object's Mount made (empty before): its Unmount
    // takes that mount down, whatever the server ID reads.
    std::string _strMountRoot;
};

// Picks, owns and drives the server class of one profile, for one public call. Mount,
// Unmount and DeletePostProcess run with root as the effective user and group.
class VELMVFS_API ServerMgr {
public:
    ServerMgr();
    ~ServerMgr();
    ServerMgr(const ServerMgr&) = delete;
    ServerMgr& operator=(const ServerMgr&) = delete;

    // Makes the class of cfg's "protocol" ("google", "dropbox", "onedrive", "box",
    // "sharing"; anything else a file server) and loads a copy of cfg into it. A profile
    // that is not an object or has no text "protocol" fails with 2.
    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg, bool fromStore, bool fetchAccount);
    bool GetServerID(std::string& id);
    bool CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore);
    bool DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg);
    bool RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg);
    bool DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row);
    bool IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes);
    bool DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode);
    // The object's Mount, then the start of the file manager's service, whatever the result.
    bool Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force);
    bool Unmount(unsigned int uid, VFS_CONFIG_MODE mode);

    // The object held (null before a Load that made one).
    ServerBase* GetInstance() const { return _pServer; }

private:
    ServerBase* _pServer;
};

}  // namespace Server
}  // namespace VELMVFS
