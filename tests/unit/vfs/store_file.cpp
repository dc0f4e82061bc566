// Store writes: whole files through the platform's toFile under a temporary name of the
// library's own, and the temporary files of writers that died go with the next write.
#include "vfs/store_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velm/json.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(StoreFile, WholeFileAndDeadWritersTempsGo) {
    const std::string dir = velmtest::ScratchDir() + "/store-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A writer that died (its process is gone) and one that still runs (this process).
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string deadTemp = dir + "/.servers.conf." + std::to_string(dead) + ".1.tmp";
    const std::string liveTemp = dir + "/.servers.conf." + std::to_string(getpid()) + ".99999999.tmp";
    const std::string other = dir + "/.servers.conf.notours.tmp";
    for (const std::string& p : {deadTemp, liveTemp, other})
        ASSERT_TRUE(velmtest::WriteFile(p, "{\"password\": \"enciphered\"}"));
    Json::Value doc(Json::objectValue);
    doc["servers"]["a"]["alias"] = "x";
    ASSERT_TRUE(VELMVFS::Utils::StoreToFile(doc, dir + "/servers.conf", 0600, 2001, 100));
    EXPECT_FALSE(Exists(deadTemp));
    EXPECT_TRUE(Exists(liveTemp));
    EXPECT_TRUE(Exists(other));
    Json::Value back;
    ASSERT_TRUE(VJson::fromFile(back, dir + "/servers.conf"));
    EXPECT_EQ(back, doc);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/servers.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 2001u);
    // Nothing of this write is left beside it.
    EXPECT_EQ(velmtest::Sh("ls -a " + dir + " | grep -c '^\\.servers\\.conf\\.' | grep -qx 2"), 0);
}

}  // namespace
