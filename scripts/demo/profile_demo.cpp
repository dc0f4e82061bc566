// A short tour of the main road, for a newcomer on a fresh machine. Run it inside the
// isolation harness (scripts/setup does):
//     tests/harness/isolate build/demo/velmvfs_demo
// It starts a private SFTP server on loopback, adds a connection profile for the demo user
// through the public calls, connects it, lists the user's folder through the FUSE mount,
// disconnects it and deletes it, printing each step.
#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;

namespace {

int step = 0;

void Say(const std::string& text) {
    printf("demo %d. %s\n", ++step, text.c_str());
    fflush(stdout);
}

int Fail(const std::string& what) {
    printf("demo: FAILED: %s (error code %u)\n", what.c_str(), (unsigned)GetError());
    return 1;
}

std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    // The FUSE folder of a fresh mount may need a moment before it answers.
    for (int i = 0; i < 100 && names.empty(); ++i) {
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        if (names.empty()) usleep(50000);
    }
    return names;
}

}  // namespace

int main() {
    if (!velmtest::Isolated()) {
        fprintf(stderr, "run me through tests/harness/isolate\n");
        return 2;
    }
    const velmtest::TestUser& user = velmtest::kUser1;
    const std::string home = velmtest::HomeDir(user);

    velmtest::SshServer server;
    if (!server.Start()) return Fail("starting sshd");
    Say("started a private SFTP server on 127.0.0.1:" + std::to_string(server.port()));
    velmtest::WriteUserFile(user, home + "/hello.txt", "Hello from the SFTP server\n");
    Say("placed hello.txt in the home folder of the demo user " + std::string(user.name));

    Json::Value profile(Json::objectValue);
    profile["protocol"] = "sftp";
    profile["hostname"] = "127.0.0.1";
    profile["port"] = server.port();
    profile["alias"] = "demo server";
    profile["account"] = user.name;
    profile["password"] = user.password;
    profile["codepage"] = "UTF-8";
    std::string id;
    Json::Value record;
    if (!Add(user.uid, VFS_CONFIG_MODE_PROFILE, id, profile, false, record)) return Fail("Add (saved profile)");
    Say("Add: saved profile " + id + " in servers.conf (password stored enciphered)");

    std::string liveID = id;
    if (!Add(user.uid, VFS_CONFIG_MODE_CONNECT, liveID, Json::Value(), false, record)) return Fail("Add (connect)");
    const std::string folder = record["path"].asString();
    Say("Add: connected " + liveID + ", mounted at " + folder);

    const std::string mine = folder + home;
    std::string listing;
    for (const std::string& n : List(mine))
        listing += " " + n;
    Say("listed " + mine + ":" + (listing.empty() ? " (nothing)" : listing));

    if (!Disconnect(user.uid, liveID.c_str())) return Fail("Disconnect");
    Say("Disconnect: unmounted; the connection stays recorded (" +
        std::string(access(folder.c_str(), F_OK) == 0 ? "folder still there" : "folder gone") + ")");

    if (!Delete(user.uid, VFS_CONFIG_MODE_CONNECT, liveID.c_str())) return Fail("Delete (connection)");
    if (!Delete(user.uid, VFS_CONFIG_MODE_PROFILE, id.c_str())) return Fail("Delete (saved profile)");
    Say("Delete: the connection and the saved profile are gone");
    printf("demo: done\n");
    return 0;
}
