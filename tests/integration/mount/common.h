// Shared pieces of the mount tests: the test servers behind one face, and the FUSE folder
// of a mounted location.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dav_server.h"
#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_global.h"
#include "vfs/sleep.h"

namespace mounttest {

using velmtest::kUser1;

// One test server and where a mounted location shows its files.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool Start() = 0;
    virtual int port() const = 0;
    virtual std::string scheme() const = 0;
    // First field of the FUSE folder name ("sftp", "ftp", "ftps", "dav").
    virtual std::string fuseType() const = 0;
    // Puts a file where the test user sees it on the server.
    virtual bool Place(const std::string& name, const std::string& content) = 0;
    // Reads a file of the test user from the server's side.
    virtual std::string ServerRead(const std::string& name) const = 0;
    // The location's path on the server, and the file's path below the FUSE folder.
    virtual std::string MountPath() const = 0;
    virtual std::string LocalRel(const std::string& name) const = 0;
    std::string BaseURI(const std::string& host = "127.0.0.1") const {
        return scheme() + "://" + host + ":" + std::to_string(port());
    }
};

// SFTP and FTP: the user's home on a server whose "/" is the real root.
class HomePeer : public Peer {
public:
    bool Place(const std::string& name, const std::string& content) override {
        return velmtest::WriteUserFile(kUser1, velmtest::HomeDir(kUser1) + "/" + name, content);
    }
    std::string ServerRead(const std::string& name) const override {
        return velmtest::ReadFile(velmtest::HomeDir(kUser1) + "/" + name);
    }
    std::string MountPath() const override { return velmtest::HomeDir(kUser1).substr(1); }
    std::string LocalRel(const std::string& name) const override { return velmtest::HomeDir(kUser1) + "/" + name; }
};

class SftpPeer : public HomePeer {
public:
    bool Start() override { return server_.Start(); }
    int port() const override { return server_.port(); }
    std::string scheme() const override { return "sftp"; }
    std::string fuseType() const override { return "sftp"; }
    velmtest::SshServer& server() { return server_; }

private:
    velmtest::SshServer server_;
};

class FtpPeer : public HomePeer {
public:
    explicit FtpPeer(velmtest::FtpOptions options) : server_(options) {}
    bool Start() override { return server_.Start(); }
    int port() const override { return server_.port(); }
    std::string scheme() const override {
        switch (server_.options().mode) {
            case velmtest::FtpMode::ExplicitTls:
                return "ftps";
            case velmtest::FtpMode::ImplicitTls:
                return "ftpis";
            default:
                return "ftp";
        }
    }
    std::string fuseType() const override { return scheme(); }
    velmtest::FtpServer& server() { return server_; }

private:
    velmtest::FtpServer server_;
};

class DavPeer : public Peer {
public:
    explicit DavPeer(bool https) : server_(velmtest::DavOptions{https, false}), https_(https) {}
    bool Start() override { return server_.Start(); }
    int port() const override { return server_.port(); }
    std::string scheme() const override { return https_ ? "davs" : "dav"; }
    std::string fuseType() const override { return "dav"; }
    bool Place(const std::string& name, const std::string& content) override { return server_.AddFile(name, content); }
    std::string ServerRead(const std::string& name) const override {
        return velmtest::ReadFile(server_.root() + "/" + name);
    }
    std::string MountPath() const override { return ""; }
    std::string LocalRel(const std::string& name) const override { return "/" + name; }

private:
    velmtest::DavServer server_;
    bool https_;
};

// A file-server profile of the test user as a caller hands it to Add (password in plain).
inline Json::Value UserProfile(const std::string& scheme, const std::string& host, int port,
                               const std::string& uriPath = "") {
    Json::Value profile(Json::objectValue);
    profile["protocol"] = scheme;
    profile["hostname"] = host;
    profile["port"] = port;
    profile["alias"] = "";
    profile["account"] = kUser1.name;
    profile["password"] = kUser1.password;
    profile["codepage"] = "UTF-8";
    profile["uri_path"] = uriPath;
    return profile;
}

// Brings up the test user's session (in a child: once per process); the start waits for
// each daemon to be ready, no test hook shortens it.
inline bool StartSession() {
    return VELMVFS::InitGlobal(kUser1.uid, false);
}

inline std::string FuseRoot(unsigned uid) {
    return "/var/tmp/user/" + std::to_string(uid) + "/gvfs";
}

// Names of the FUSE folders of uid's mounts.
inline std::vector<std::string> FuseFolders(unsigned uid) {
    std::vector<std::string> out;
    DIR* d = opendir(FuseRoot(uid).c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

// The FUSE folder of the mount of type on port ("" when there is none).
inline std::string FindFuseFolder(unsigned uid, const std::string& type, int port) {
    for (const auto& n : FuseFolders(uid)) {
        if (n.compare(0, type.size() + 1, type + ":") != 0) continue;
        if (n.find("port=" + std::to_string(port)) == std::string::npos) continue;
        return FuseRoot(uid) + "/" + n;
    }
    return "";
}

// Polls cond every 50 ms for up to timeoutMs.
template <class F>
bool WaitUntil(F cond, int timeoutMs) {
    for (int waited = 0;; waited += 50) {
        if (cond()) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The FUSE folder of a mount that has just succeeded: gvfsd-fuse learns of new mounts over
// D-Bus and lists them a moment later, so the folder is waited for ("" if it never shows).
inline std::string WaitForFuseFolder(unsigned uid, const std::string& type, int port, int timeoutMs = 5000) {
    std::string fuse;
    WaitUntil([&] { return !(fuse = FindFuseFolder(uid, type, port)).empty(); }, timeoutMs);
    return fuse;
}

inline std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
        out.push_back(e->d_name);
    closedir(d);
    return out;
}

}  // namespace mounttest
