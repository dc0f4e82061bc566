// The transfer-only client of network file servers (FTP, FTPS, SFTP, WebDAV, WebDAV over
// TLS): uploads and downloads of the transfer engine through libcurl with the connection's
// credentials; every other cloud operation is refused.
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"

// The second-level domain name of the one WebDAV storage provider whose uploads need basic
// authentication (server IDs "dav[s]://<user>@<label>.<name>.com:<port>"). A deployment
// setting: define it at build time.
#ifndef VELMCLOUD_SPECIAL_WEBDAV_DOMAIN
#define VELMCLOUD_SPECIAL_WEBDAV_DOMAIN "davstore"
#endif

namespace VELMCloud {

class VELMVFS_API VFSCloud : public Cloud {
public:
    VFSCloud();
    // From a live-connection profile with the password in plain: "server_id" ("test" when
    // absent), "account", "password", "codepage", "protocol".
    VFSCloud(unsigned int uid, const Json::Value& profile);
    ~VFSCloud() override;

    // params "url" = the server-side address of the file (from the live record); action is
    // not read.
    bool GetMetaDataByURI(const std::string& uri, Json::Value& params, const std::string& action) override;
    _tag_cloud_type GetCloudType() override;

    // Refused: logged, false, the error record unchanged.
    bool GetAccountInfo(const Json::Value& params, Json::Value& account) override;
    bool GetFileInfo(const std::string& item, const Json::Value& params, Json::Value& out) override;
    bool ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) override;
    bool CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) override;
    bool Delete(const std::string& item) override;
    bool Rename(const std::string& item, const std::string& newName) override;
    bool Copy(const std::string& source, const std::string& destination) override;
    bool Move(const std::string& source, const std::string& destination) override;

    bool UploadProcess(XferData* xfer, const Json::Value& params) override;
    bool DownloadProcess(XferData* xfer, const Json::Value& params) override;
    void Init() override;
    // The WebDAV handler for protocols beginning with "dav" (any case), else the FTP handler.
    void SetAPIErrorHandler(APIHandler* handler) override;

    // False when the connection's mounted root carries "standard::description" 2 (EPSV off).
    bool isSetFTPEPSV(const std::string& url);
    // True when the server ID names the WebDAV storage provider of
    // VELMCLOUD_SPECIAL_WEBDAV_DOMAIN.
    bool IsSpecialWebdavServer();

    const std::string& GetAccount() const { return _account; }
    const std::string& GetCodePage() const { return _codePage; }
    const std::string& GetProtocol() const { return _protocol; }

private:
    // The request address of a server-side address: WebDAV through the engine's mapping,
    // the catalogue's "ftps" (explicit TLS) and "ftpis" (implicit TLS) in curl's form, SFTP
    // with the profile's login only (the transfer itself hands libcurl a copy of the user's
    // known host keys). False (error 26) when the SFTP options cannot be set.
    bool SetAddress(const std::string& url);
    // The FTP options of one transfer; *list receives the command list to free afterwards.
    bool SetFTPOptions(const std::string& url, curl_slist** list);

    std::string _account;
    std::string _password;
    std::string _codePage;
    std::string _protocol;
};

}  // namespace VELMCloud
