// The acting user, the per-user environment and the identity-switching primitives; every
// case runs in its own child since identity and environment are process-wide.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_global.h"
#include "vfs/identity.h"

using namespace VELMVFS;

namespace {
std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "<unset>";
}
}  // namespace

TEST(Identity, GetActorUID) {
    struct Case {
        uid_t euid;
        const char* env;  // null: unset
        unsigned want;
    } cases[] = {
        {2001, "2002", 2001},  // an ordinary effective user wins over the variable
        {2001, nullptr, 2001}, {0, "2002", 2002},    {0, nullptr, 0},
        {0, "abc", 0},         {0, "2003xyz", 2003}, {0, "4294967297", 1},  // reduced to 32 bits
    };
    for (const Case& c : cases) {
        int rc = velmtest::RunInChild([&c] {
            if (c.env != nullptr)
                setenv("VELMVFS_UID", c.env, 1);
            else
                unsetenv("VELMVFS_UID");
            if (c.euid != 0 && setresuid(-1, c.euid, -1) != 0) return 3;
            EXPECT_EQ(GetActorUID(), c.want) << "euid " << c.euid << " env " << (c.env ? c.env : "<unset>");
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    // A user that became itself for good, as the backends run.
    int rc = velmtest::RunAsUser(velmtest::kUser2, [] {
        setenv("VELMVFS_UID", "2001", 1);
        EXPECT_EQ(GetActorUID(), 2002u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Identity, InitEnv) {
    int rc = velmtest::RunInChild([] {
        unsetenv("VELMVFS_UID");
        setenv("XDG_RUNTIME_DIR", "/old", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "old", 1);
        EXPECT_FALSE(InitEnv("2001", nullptr));
        EXPECT_FALSE(InitEnv(nullptr, "unix:path=/x"));
        EXPECT_EQ(Env("VELMVFS_UID"), "<unset>");
        EXPECT_EQ(Env("XDG_RUNTIME_DIR"), "/old");
        EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "old");

        EXPECT_TRUE(InitEnv("2001", "unix:path=/var/tmp/user/2001/dbus/bus"));
        EXPECT_EQ(Env("VELMVFS_UID"), "2001");
        EXPECT_EQ(Env("XDG_RUNTIME_DIR"), "/var/tmp/user/2001");
        EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/var/tmp/user/2001/dbus/bus");
        EXPECT_EQ(GetActorUID(), 2001u);
        std::string dir;
        GetRuntimeDir(dir);
        EXPECT_EQ(dir, "/var/tmp/user/2001");

        // A later call replaces all three; the text is stored as given.
        EXPECT_TRUE(InitEnv("junk", "b"));
        EXPECT_EQ(Env("VELMVFS_UID"), "junk");
        EXPECT_EQ(Env("XDG_RUNTIME_DIR"), "/var/tmp/user/0");
        EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "b");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // An ordinary effective user: its own runtime folder, the variable as given.
    rc = velmtest::RunInChild([] {
        if (setresuid(-1, 2002, -1) != 0) return 3;
        EXPECT_TRUE(InitEnv("2001", "a"));
        EXPECT_EQ(Env("VELMVFS_UID"), "2001");
        EXPECT_EQ(Env("XDG_RUNTIME_DIR"), "/var/tmp/user/2002");
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Identity, SwitchAndRestore) {
    int rc = velmtest::RunInChild([] {
        const Identity::Ids saved = Identity::Effective();
        EXPECT_EQ(saved.uid, 0u);
        // root -> user with group 100 -> another user (through root) -> back.
        EXPECT_TRUE(Identity::SetEffective(2001, 100));
        EXPECT_EQ(geteuid(), 2001u);
        EXPECT_EQ(getegid(), 100u);
        EXPECT_EQ(getuid(), 0u) << "real user untouched";
        EXPECT_TRUE(Identity::SetEffective(2002, 0));
        EXPECT_EQ(geteuid(), 2002u);
        EXPECT_EQ(getegid(), 0u);
        EXPECT_TRUE(Identity::SetEffective(Identity::kKeep, 100));
        EXPECT_EQ(geteuid(), 2002u);
        EXPECT_EQ(getegid(), 100u);
        EXPECT_TRUE(Identity::Restore(saved));
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), saved.gid);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // A process that dropped root for good cannot switch.
    rc = velmtest::RunAsUser(velmtest::kUser1, [] {
        EXPECT_TRUE(Identity::SetEffective(2001, Identity::kKeep)) << "already right";
        EXPECT_FALSE(Identity::SetEffective(0, Identity::kKeep));
        EXPECT_FALSE(Identity::SetEffective(2002, 100));
        EXPECT_EQ(geteuid(), 2001u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
