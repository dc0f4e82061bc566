// Internal records of a location: the private side of VELMVFS::VFS and the record that the
// mount and unmount children hand to their GIO callbacks.
#pragma once
#include <stdint.h>
#include <string>
#include <gio/gio.h>
#include <json/json.h>
#include "velmvfs/velmvfs_vfs.h"

namespace VELMVFS {

class VFSPrivate {
public:
    explicit VFSPrivate(VFS* owner) : owner(owner) {}

    // The private record of a location object; null when it has none (or vfs is null).
    static VFSPrivate* Of(VFS* vfs) { return vfs != nullptr ? vfs->_pPrivate : nullptr; }

    VFS* owner;            // the public object that owns this record
    std::string user;      // account name on the server (a cloud: its account name)
    std::string pass;      // password (a cloud: its credentials JSON text)
    std::string uri;       // location URI without the path on the server
    std::string path;      // path on the server (in its code page); after a mount, the reported mount path
    std::string codepage;  // code page of the server's names; empty means UTF-8
    std::string fullpath;  // FUSE folder of the mounted location, used by the unmount when set
    Json::Value data;      // free-form data of the caller; nothing in the library reads it
    bool force = false;    // accept a changed SFTP host key, fetch and pin a WebDAV certificate anew
};

// What the mount and unmount children hand to their GIO callbacks.
struct VFSMountOperaion {
    explicit VFSMountOperaion(VFS* vfs) : vfs(vfs) {}
    ~VFSMountOperaion() {
        if (file != nullptr) g_object_unref(file);
        if (loop != nullptr) g_main_loop_unref(loop);
    }
    VFSMountOperaion(const VFSMountOperaion&) = delete;
    VFSMountOperaion& operator=(const VFSMountOperaion&) = delete;

    GFile* file = nullptr;       // the location being mounted or unmounted
    VFS* vfs;                    // the location object the callbacks read and write
    GMainLoop* loop = nullptr;   // run by the child until the finish callback quits it
    int32_t credentialAsks = 0;  // how many times the backend asked for the account's credentials
    int32_t proxyAsks = 0;       // how many times the backend asked for the proxy's credentials
};

}  // namespace VELMVFS
