// The server classes of the four public clouds: one OAuth profile (tokens, expiry time,
// account) written to a store, handed to a caller, shown in a listing, mounted and unmounted.
//
// A cloud record in the stores holds exactly "protocol", "alias" (the e-mail when no alias
// was given), "email", "account_info" (JSON text of the provider's account answer),
// "client_id", "access_token" and "refresh_token" (enciphered), "expire_time" (decimal epoch
// seconds, "" when unknown) and "path" (the FUSE folder in the live store, "" in the saved
// one). "expires_in" (seconds from now) is read on input only.
//
// Server IDs: "box://", "dropbox://", "google://" or "onedrive://" followed by the e-mail as
// it is. A cloud mount hands the backend, as its password, the JSON text of an object with
// the four strings "access_token", "refresh_token", "expire_time" and "account_info".
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"

namespace VELMVFS {
namespace Server {

// Shared by the four clouds; the subclasses give Load (required keys, the account lookup,
// the expiry rule) and the scheme of the server ID.
class VELMVFS_API CloudServer : public ServerBase {
public:
    CloudServer();
    ~CloudServer() override;

    bool CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) override;
    // Deciphers "access_token", then "refresh_token", where present (3 on failure).
    bool DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    // Removes both tokens where present; always true.
    bool RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) override;
    // Nothing is left behind by a cloud connection; true.
    bool DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) override;
    bool DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) override;
    // Always false: a live cloud record is rewritten without a new mount.
    bool IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) override;
    // Mounts the server ID with the account name as user and the mount credentials as password.
    bool Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) override;
    // Unmounts the connection of the server ID, whatever the mode.
    bool Unmount(unsigned int uid, VFS_CONFIG_MODE mode) override;

    // True without "alias", else whether the alias text is shorter than 256 bytes.
    bool IsConfigValid(Json::Value& cfg);
    // The e-mail up to its last "@" (the whole e-mail without one): the mount's user name.
    void GetAccountName(std::string& name);
    // The server ID.
    bool GetURI(std::string& uri);
    // The JSON text handed to the cloud backend as the mount password (tokens in plain).
    std::string GetMountCredentials() const;

    const std::string& GetAccessToken() const { return _strAccessToken; }
    const std::string& GetRefreshToken() const { return _strRefreshToken; }
    const std::string& GetExpireTime() const { return _strExpireTime; }
    const std::string& GetAlias() const { return _strAlias; }
    const std::string& GetEmail() const { return _strEmail; }
    const std::string& GetAccountInfo() const { return _strAccountInfo; }

    // What a subclass's Load gathered, applied in one step. Defined inside the library only, so
    // that what a load gathers can change without changing this class.
    struct LoadedProfile;

protected:
    // Takes the loaded members, then the connection status (which needs the server ID).
    void ApplyLoaded(unsigned int uid, const LoadedProfile& loaded);

    std::string _strAccessToken;   // plain in memory
    std::string _strRefreshToken;  // plain in memory; may be empty (Dropbox)
    std::string _strExpireTime;    // decimal epoch seconds, "" when unknown
    std::string _strAlias;
    std::string _strEmail;        // forms the server ID
    std::string _strAccountInfo;  // JSON text of the provider's account answer
};

class VELMVFS_API BoxServer : public CloudServer {
public:
    BoxServer();
    ~BoxServer() override;
    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    // "box://" + e-mail; always true.
    bool GetServerID(std::string& id) override;
};

class VELMVFS_API DropboxServer : public CloudServer {
public:
    DropboxServer();
    ~DropboxServer() override;
    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    // "dropbox://" + e-mail; always true.
    bool GetServerID(std::string& id) override;
};

class VELMVFS_API GDriveServer : public CloudServer {
public:
    GDriveServer();
    ~GDriveServer() override;
    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    // "google://" + e-mail; always true.
    bool GetServerID(std::string& id) override;
};

class VELMVFS_API OneDriveServer : public CloudServer {
public:
    OneDriveServer();
    ~OneDriveServer() override;
    bool Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) override;
    // "onedrive://" + e-mail; always true.
    bool GetServerID(std::string& id) override;
};

}  // namespace Server
}  // namespace VELMVFS
