// The acting user, the per-user environment and the identity-switching primitives; every
// case runs in its own child since identity and environment are process-wide.
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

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

namespace {
// "Groups:" of this process's status, e.g. "100".
std::string GroupsLine() {
    std::string status = velmtest::ReadFile("/proc/self/status");
    size_t at = status.find("\nGroups:");
    if (at == std::string::npos) return "";
    std::string line = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
        line.erase(0, 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}
}  // namespace

// The permanent drop: every ID of the user, group 100 and only group 100, root gone for good;
// anything else ends the child with the status asked for.
TEST(Identity, DropForGood) {
    struct Case {
        const char* name;
        std::function<bool()> before;  // the identity the child starts from
        unsigned uid;
        int want;  // exit status: 0 when dropped, else the fail status
    } cases[] = {
        {"root", [] { return true; }, 2001, 0},
        {"root with the user as effective user",
         [] { return setresgid(-1, 0, -1) == 0 && setresuid(-1, 2001, -1) == 0; }, 2001, 0},
        {"root with extra groups",
         [] {
             gid_t g[] = {0, 4, 27};
             return setgroups(3, g) == 0;
         },
         2002, 0},
        {"uid 0 is refused", [] { return true; }, 0, 42},
        {"already another user for good",
         [] { return setresgid(100, 100, 100) == 0 && setresuid(2002, 2002, 2002) == 0; }, 2001, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = velmtest::RunInChild([&c] {
            if (!c.before()) return 3;
            Identity::DropForGood(c.uid, 42, true);
            uid_t r, e, s;
            gid_t rg, eg, sg;
            getresuid(&r, &e, &s);
            getresgid(&rg, &eg, &sg);
            EXPECT_EQ(r, c.uid);
            EXPECT_EQ(e, c.uid);
            EXPECT_EQ(s, c.uid);
            EXPECT_EQ(rg, 100u);
            EXPECT_EQ(eg, 100u);
            EXPECT_EQ(sg, 100u);
            EXPECT_EQ(GroupsLine(), "100");
            EXPECT_NE(seteuid(0), 0) << "root came back";
            EXPECT_NE(setuid(0), 0);
            return 0;
        });
        EXPECT_EQ(rc, c.want);
    }
}

// The scoped switch: a switch that fails leaves the identity as it was; one that cannot be
// restored ends the process instead of going on with the wrong identity.
TEST(Identity, ScopedSwitch) {
    int rc = velmtest::RunInChild([] {
        {
            Identity::Scoped outer(2001, 100);
            EXPECT_TRUE(outer.Switched());
            EXPECT_EQ(geteuid(), 2001u);
            EXPECT_EQ(getegid(), 100u);
            {
                Identity::Scoped inner(0, 0);
                EXPECT_TRUE(inner.Switched());
                EXPECT_EQ(geteuid(), 0u);
            }
            EXPECT_EQ(geteuid(), 2001u);
            EXPECT_EQ(getegid(), 100u);
        }
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // A user for good cannot switch: nothing changes.
    rc = velmtest::RunAsUser(velmtest::kUser1, [] {
        Identity::Scoped s(2002, 100);
        EXPECT_FALSE(s.Switched());
        EXPECT_EQ(geteuid(), 2001u);
        EXPECT_EQ(getegid(), 100u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The way back is cut while switched (real and saved IDs given to the user): the process
    // must not run on.
    rc = velmtest::RunInChild([] {
        {
            Identity::Scoped s(2001, Identity::kKeep);
            if (!s.Switched()) return 3;
            if (setresuid(2001, -1, 2001) != 0) return 4;
        }
        return 0;  // went on as 2001
    });
    EXPECT_EQ(rc, 128 + SIGABRT);
}
