// Share paths mapped to the user's FUSE folder through the live-connection record, and file
// sizes read there; ".." never climbs out of the connection's folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "fixtures/test_cloud.h"
#include "velmvfs/velmvfs_server.h"

namespace {

using velmtest::TestCloud;

TEST(CloudPaths, SharePathsMapIntoTheConnectionFolder) {
    const unsigned uid = velmtest::kUser1.uid;
    const std::string id = "google://velmuser1@example.com";
    // Root is handed only paths inside the user's own FUSE folder.
    const std::string folder = "/var/tmp/user/" + std::to_string(uid) + "/gvfs/fuse-google";
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
        if (velmtest::Sh("mkdir -p " + folder) != 0 || mkdir((folder + "/docs").c_str(), 0755) != 0) return 10;
        const std::string file = folder + "/docs/a.txt";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, 12345) != 0) return 11;
        close(fd);
        // A file outside the connection's folder that ".." would reach.
        const int out = open((velmtest::ScratchDir() + "/outside.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        if (out < 0) return 12;
        close(out);

        Json::Value record(Json::objectValue);
        record["protocol"] = "google";
        record["email"] = "velmuser1@example.com";
        record["path"] = folder;
        if (!VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, id.c_str(), record)) return 13;

        Json::Value profile(Json::objectValue);
        profile["server_id"] = id;
        TestCloud::Options options;
        options.baseURL = "http://127.0.0.1:1";
        TestCloud cloud(uid, profile, options);

        std::string full;
        if (!cloud.GetFullPathByServerPath("/docs/a.txt", full) || full != file) return 20;
        if (!cloud.GetFullPathByURI(id + "/docs", full) || full != folder + "/docs") return 21;
        long long size = 0;
        if (!cloud.GetFileSize(id + "/docs/a.txt", &size) || size != 12345) return 22;

        const char* refused[] = {"/../outside.txt", "/docs/../../outside.txt", "/docs/..", "/docs/../docs/a.txt"};
        for (const char* path : refused) {
            full = "untouched";
            if (cloud.GetFullPathByServerPath(path, full)) return 30;
            if (cloud.GetFileSize(id + path, &size)) return 31;
            if (!cloud.GetServerPathBySharePath(id + path).empty()) return 32;
        }
        // Names that only contain dots are names.
        if (!cloud.GetFullPathByServerPath("/docs/...", full) || full != folder + "/docs/...") return 33;

        if (cloud.GetFileSize(id + "/docs/missing.txt", &size)) return 40;
        if (!velmtest::WaitForSyslog("Failed to stat " + id + "/docs/missing.txt", 2000)) return 41;
        // No live record and no saved profile: nothing to map to.
        Json::Value other(Json::objectValue);
        other["server_id"] = "google://nobody@example.com";
        TestCloud stranger(uid, other, options);
        if (stranger.GetFullPathByServerPath("/docs", full)) return 42;
        if (stranger.GetFileSize("google://nobody@example.com/docs", &size)) return 43;
        if (!velmtest::WaitForSyslog("Failed to get full path from google://nobody@example.com/docs", 2000)) return 44;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
