// Connection records of file servers for the transfer tests: written straight into a test
// user's store the way a connect leaves them (password enciphered).
#pragma once
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <json/json.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"

namespace vfscloudtest {

struct FileServerRecord {
    // The leading members in order, the rest left at their defaults: {"ftp", port}.
    FileServerRecord(std::string protocol_ = "", int port_ = 0, std::string codepage_ = "UTF-8",
                     std::string uriPath_ = "", std::string path_ = "", std::string password_ = "")
        : protocol(std::move(protocol_)),
          port(port_),
          codepage(std::move(codepage_)),
          uriPath(std::move(uriPath_)),
          path(std::move(path_)),
          password(std::move(password_)) {}

    std::string protocol;  // "ftp", "ftps", "ftpis", "sftp", "dav", "davs"
    int port = 0;
    std::string codepage = "UTF-8";
    std::string uriPath;   // location path on the server, without a leading "/"
    std::string path;      // the connection's local folder ("" when not mounted)
    std::string password;  // plain; the user's own when empty
};

// The server ID "<protocol>://<user>@127.0.0.1:<port>".
inline std::string ServerID(const velmtest::TestUser& u, const FileServerRecord& r) {
    return r.protocol + "://" + u.name + "@127.0.0.1:" + std::to_string(r.port);
}

inline Json::Value RecordJson(const velmtest::TestUser& u, const FileServerRecord& r) {
    char enciphered[4096] = {0};
    const std::string plain = r.password.empty() ? u.password : r.password;
    EXPECT_NE(VELMVFS::Server::SzEncrypt(plain.c_str(), enciphered, sizeof(enciphered)), 0);
    Json::Value record(Json::objectValue);
    record["protocol"] = r.protocol;
    record["hostname"] = "127.0.0.1";
    record["port"] = static_cast<Json::UInt>(r.port);
    record["alias"] = r.protocol + " test";
    record["account"] = u.name;
    record["password"] = enciphered;
    record["codepage"] = r.codepage;
    record["uri_path"] = r.uriPath;
    record["path"] = r.path;
    record["max_connection"] = 0u;
    return record;
}

// Appends the record under id (ServerID() when empty) to the store of mode; returns the ID.
inline std::string AddRecord(const velmtest::TestUser& u, const FileServerRecord& r,
                             VELMVFS::Server::VFS_CONFIG_MODE mode = VELMVFS::Server::VFS_CONFIG_MODE_CONNECT,
                             std::string id = "") {
    if (id.empty()) {
        id = ServerID(u, r);
    }
    EXPECT_TRUE(VELMVFS::Server::CfgAppend(u.uid, mode, id.c_str(), RecordJson(u, r))) << id;
    return id;
}

}  // namespace vfscloudtest
