// The file manager's road through the installed library: save a connection profile for a user,
// connect (mount) it, list the mounted folder, disconnect (unmount) it and delete the
// connection and the profile. Run as root, as the file manager does:
//     printf '%s\n' "$PASSWORD" | example_file_manager <uid> sftp <host> <port> <account> [<folder>]
// The password is read from the first line of stdin, so that it never shows in the process
// list. <folder> is the path inside the mount to list (default: the mount's root).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <json/json.h>

#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;

namespace {

int Fail(const char* step) {
    fprintf(stderr, "file manager: %s failed: error %d (%s:%d)\n", step, static_cast<int>(GetError()), GetErrorFile(),
            GetErrorLine());
    return 1;
}

// The names in a folder; a fresh FUSE mount may take a moment to answer.
std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    for (int attempt = 0; attempt < 100 && names.empty(); ++attempt) {
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        if (names.empty()) usleep(50 * 1000);
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s <uid> <protocol> <host> <port> <account> [<folder>] (password on stdin)\n", argv[0]);
        return 2;
    }
    const unsigned int uid = static_cast<unsigned int>(strtoul(argv[1], nullptr, 10));
    const std::string folderInside = argc > 6 ? argv[6] : "";
    std::string password;
    std::getline(std::cin, password);

    // 1. Add: a saved profile (the password is stored enciphered).
    Json::Value profile(Json::objectValue);
    profile["protocol"] = argv[2];
    profile["hostname"] = argv[3];
    profile["port"] = atoi(argv[4]);
    profile["account"] = argv[5];
    profile["password"] = password;
    profile["alias"] = "example";
    profile["codepage"] = "UTF-8";
    std::string profileID;
    Json::Value record;
    if (!Add(uid, VFS_CONFIG_MODE_PROFILE, profileID, profile, false, record)) return Fail("Add (profile)");
    printf("added profile %s\n", profileID.c_str());

    // 2. Mount: a live connection made from the saved profile.
    std::string connectionID = profileID;
    if (!Add(uid, VFS_CONFIG_MODE_CONNECT, connectionID, Json::Value(), false, record)) return Fail("Add (connect)");
    const std::string mounted = record["path"].asString();
    printf("mounted %s at %s\n", connectionID.c_str(), mounted.c_str());

    // 3. List the mounted folder.
    const std::string folder = mounted + folderInside;
    for (const std::string& name : List(folder))
        printf("listed %s\n", name.c_str());

    // 4. Unmount (the connection stays recorded), 5. delete the connection and the profile.
    if (!Disconnect(uid, connectionID.c_str())) return Fail("Disconnect");
    printf("unmounted %s\n", connectionID.c_str());
    if (!Delete(uid, VFS_CONFIG_MODE_CONNECT, connectionID.c_str())) return Fail("Delete (connection)");
    if (!Delete(uid, VFS_CONFIG_MODE_PROFILE, profileID.c_str())) return Fail("Delete (profile)");
    printf("deleted %s\n", profileID.c_str());
    return 0;
}
