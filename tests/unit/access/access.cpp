// Access settings (user.conf), the access decision and the listing of users and groups.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <signal.h>
#include <sys/wait.h>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_cfg.h"
#include "velmvfs/velmvfs_error.h"
#include "vfs/sleep.h"

using namespace VELMVFS::Cfg;

namespace {

const char* kConf = "/usr/velm/etc/velmvfs/user.conf";

Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

void WriteConf(const std::string& text) {
    ASSERT_EQ(0, velmtest::Sh("mkdir -p /usr/velm/etc/velmvfs"));
    ASSERT_TRUE(velmtest::WriteFile(kConf, text));
}

bool Exists(const std::string& p) {
    struct stat st;
    return 0 == lstat(p.c_str(), &st);
}

// Every case runs in a child: the clean-up switches the acting user of the process.
int Child(std::function<void()> fn) {
    return velmtest::RunInChild([fn] {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        unlink(kConf);
        fn();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

TEST(AccessSettings, ModesShapeTheEntries) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(
        0, Child([] {
            {
                VFSUser user;  // no user.conf
                std::string type;
                EXPECT_TRUE(user.GetUserEnabledType(type));
                EXPECT_EQ("admin", type);
                Json::Value e = "stale";
                EXPECT_TRUE(user.Get<unsigned int>(501, e));
                EXPECT_TRUE(e.isNull());
            }
            struct Case {
                const char* mode;
                const char* want501;
            } cases[] = {{"all", R"({"enabled":true})"},
                         {"admin", R"({"enabled":false})"},
                         {"custom", R"({"enabled":false,"x":1})"}};
            for (const Case& c : cases) {
                WriteConf(
                    std::string(R"({"user_enabled_type":")") + c.mode +
                    R"(","user_settings":{"501":{"enabled":false,"x":1}},"group_settings":{"100":{"enabled":true}}})");
                VFSUser user;
                Json::Value e;
                user.Get<unsigned int>(501, e);
                Json::Value want = Parse(c.want501);
                if (std::string(c.mode) != "custom") {
                    want["x"] = 1;
                }
                EXPECT_EQ(want, e) << c.mode;
                VFSGroup group;
                group.Get<unsigned long>(100ul, e);
                EXPECT_EQ(std::string(c.mode) != "admin", e["enabled"].asBool()) << c.mode;
            }
        }));
}

TEST(AccessSettings, SetTransitionsAndDisconnects) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, Child([] {
                  const std::string live = "/var/tmp/velmvfs/2001", adminLive = "/var/tmp/velmvfs/2003";
                  auto connect = [&] {
                      EXPECT_EQ(0, velmtest::Sh("mkdir -p " + live + " " + adminLive));
                  };
                  Json::Value req =
                      Parse(R"({"user_enabled_type":"custom","user_settings":[{"uid":"2001","enabled":false}]})");

                  // Already "custom": the request's settings are not applied.
                  WriteConf(R"({"user_enabled_type":"custom"})");
                  connect();
                  {
                      VFSUser user;
                      EXPECT_TRUE(user.Set(req));
                  }
                  EXPECT_EQ(Parse(R"({"user_enabled_type":"custom"})"), Parse(velmtest::ReadFile(kConf)));
                  struct stat st;
                  ASSERT_EQ(0, stat(kConf, &st));
                  EXPECT_EQ(0744u, st.st_mode & 07777);

                  // From "admin": applied, nobody disconnected.
                  WriteConf(R"({"user_enabled_type":"admin"})");
                  {
                      VFSUser user;
                      EXPECT_TRUE(user.Set(req));
                  }
                  EXPECT_FALSE(Parse(velmtest::ReadFile(kConf))["user_settings"]["2001"]["enabled"].asBool());
                  EXPECT_TRUE(Exists(live));

                  // From "all": applied, and the non-administrator they do not allow loses its connections.
                  WriteConf(R"({"user_enabled_type":"all"})");
                  {
                      VFSUser user;
                      EXPECT_TRUE(user.Set(req));
                  }
                  EXPECT_FALSE(Exists(live));
                  EXPECT_TRUE(Exists(adminLive));  // velmadmin is an administrator

                  // A group that is enabled keeps the user connected; to "admin" disconnects all but admins.
                  connect();
                  WriteConf(R"({"user_enabled_type":"custom","group_settings":{"100":{"enabled":true}}})");
                  {
                      VFSUser user;
                      Json::Value only = Parse(R"({"user_settings":[{"uid":"2001","enabled":false}]})");
                      EXPECT_TRUE(user.Set(only));
                  }
                  EXPECT_TRUE(Exists(live));
                  {
                      VFSUser user;
                      Json::Value toAdmin = Parse(R"({"user_enabled_type":"admin"})");
                      EXPECT_TRUE(user.Set(toAdmin));
                  }
                  EXPECT_FALSE(Exists(live));
                  EXPECT_TRUE(Exists(adminLive));

                  // Mode names are case-sensitive; nothing is saved then.
                  const std::string before = velmtest::ReadFile(kConf);
                  {
                      VFSUser user;
                      Json::Value bad = Parse(R"({"user_enabled_type":"Admin"})");
                      VELMVFS::ResetError();
                      EXPECT_FALSE(user.Set(bad));
                      EXPECT_EQ(VELMVFS::VFS_ERR_BAD_PARAMETER, VELMVFS::GetError());
                  }
                  EXPECT_EQ(before, velmtest::ReadFile(kConf));
              }));
}

TEST(AccessSettings, DeleteAndFactory) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(
        0, Child([] {
            WriteConf(R"({"user_settings":{"501":{"enabled":true},"502":{"enabled":true}}})");
            {
                VFSUser user;
                Json::Value ids = Parse(R"(["501","999"])");
                EXPECT_TRUE(user.Delete(ids));
                Json::Value bad = Parse(R"({"501":true})");
                EXPECT_FALSE(user.Delete(bad));
                EXPECT_EQ(VELMVFS::VFS_ERR_BAD_PARAMETER, VELMVFS::GetError());
            }
            EXPECT_EQ(Parse(R"({"user_settings":{"502":{"enabled":true}}})"), Parse(velmtest::ReadFile(kConf)));

            std::unique_ptr<VFSEntityCfg> a(
                MakeCfgBySettings(Parse(R"({"user_enabled_type":"all","user_settings":[]})")));
            EXPECT_EQ(nullptr, a.get());
            std::unique_ptr<VFSEntityCfg> b(MakeCfgBySettings(Parse(R"({"user_settings":[]})")));
            EXPECT_NE(nullptr, dynamic_cast<VFSUser*>(b.get()));
            std::unique_ptr<VFSEntityCfg> c(MakeCfgBySettings(Parse(R"({"group_settings":[],"user_settings":[]})")));
            EXPECT_NE(nullptr, dynamic_cast<VFSGroup*>(c.get()));
            EXPECT_EQ(nullptr, MakeCfgBySettings(Json::Value()));
            EXPECT_EQ(nullptr, MakeCfgBySettings(std::string("users")));
        }));
}

TEST(AccessDecision, RulesInEachMode) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, Child([] {
                  const VFS_USER_CONFIG kCheck = VFS_USER_CONFIG_CHECK_SETTINGS, kNone = VFS_USER_CONFIG_NONE;
                  // No user.conf: only administrators, "sharing" and unchecked calls pass.
                  EXPECT_TRUE(CheckPermissionByUID(2003, kCheck, "ftp"));
                  EXPECT_FALSE(CheckPermissionByUID(2001, kCheck, "ftp"));
                  EXPECT_TRUE(CheckPermissionByUID(2001, kCheck, "sharing://x"));
                  EXPECT_TRUE(CheckPermissionByUID(2001, kNone, "ftp"));
                  EXPECT_FALSE(CheckPermissionByUID(1025, kNone, "sharing"));
                  EXPECT_FALSE(CheckPermissionByBelongingGID(2001, kNone, "ftp"));
                  EXPECT_FALSE(CheckPermissionByUserName("nobody-here", kNone, "ftp"));
                  EXPECT_TRUE(CheckPermissionByUserName("velmadmin", kCheck, "ftp"));

                  WriteConf(R"({"user_enabled_type":"all"})");
                  EXPECT_TRUE(CheckPermissionByUID(2001, kCheck, "ftp"));
                  WriteConf(R"({"user_enabled_type":"admin","user_settings":{"2001":{"enabled":true}}})");
                  EXPECT_FALSE(CheckPermissionByUID(2001, kCheck, "ftp"));
                  WriteConf(R"({"user_enabled_type":"custom","user_settings":{"2001":{"enabled":false}},
                     "group_settings":{"100":{"enabled":true}}})");
                  EXPECT_TRUE(CheckPermissionByUID(2001, kCheck, "ftp"));  // by its group
                  EXPECT_TRUE(CheckPermissionByUserName("velmuser2", kCheck, "ftp"));
                  WriteConf(R"({"user_enabled_type":"custom","user_settings":{"2001":{"enabled":true}}})");
                  EXPECT_TRUE(CheckPermissionByUID(2001, kCheck, "ftp"));
                  EXPECT_FALSE(CheckPermissionByUID(2002, kCheck, "ftp"));
              }));
}

TEST(AccessListing, PagesOfUsersAndGroups) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, Child([] {
                  WriteConf(R"({"user_settings":{"2001":{"enabled":true},"":{"enabled":false}},
                     "group_settings":{"100":{"enabled":true}}})");
                  VFSUser user;
                  Json::Value out;
                  ASSERT_TRUE(user.List(0, -1, "local", "velm", "", false, true, out));
                  EXPECT_EQ(0, out["offset"].asInt());
                  EXPECT_EQ(3, out["total"].asInt());
                  std::map<std::string, Json::Value> rows;
                  for (const Json::Value& r : out["usergrp_settings"]) {
                      rows[r["name"].asString()] = r;
                  }
                  EXPECT_EQ("2001", rows["velmuser1"]["uid"].asString());
                  EXPECT_TRUE(rows["velmuser1"]["enabled"].asBool());
                  EXPECT_TRUE(rows["velmuser1"]["is_modifiable"].asBool());
                  EXPECT_FALSE(rows["velmuser2"]["enabled"].asBool());
                  EXPECT_TRUE(rows["velmadmin"]["enabled"].asBool());  // an administrator
                  EXPECT_FALSE(rows["velmadmin"]["is_modifiable"].asBool());

                  // A page of one, and the uid-less form.
                  ASSERT_TRUE(user.List(1, 1, "all", "velm", "", true, false, out));
                  ASSERT_EQ(1u, out["usergrp_settings"].size());
                  EXPECT_EQ("", out["usergrp_settings"][0]["uid"].asString());

                  VFSGroup group;
                  ASSERT_TRUE(group.List(0, -1, "local", "", "", false, false, out));  // empty text: every group
                  bool sawUsers = false;
                  for (const Json::Value& r : out["usergrp_settings"]) {
                      if (r["gid"].asString() == "100") {
                          sawUsers = true;
                          EXPECT_TRUE(r["enabled"].asBool());
                      }
                      if (r["name"].asString() == "administrators") {
                          EXPECT_FALSE(r["is_modifiable"].asBool());
                      }
                  }
                  EXPECT_TRUE(sawUsers);

                  // Bad pages and account types; a held list lock and a running domain update are busy.
                  struct Bad {
                      int start, limit;
                      const char* type;
                      VELMVFS::VFS_ERR code;
                  } bad[] = {{-1, 1, "local", VELMVFS::VFS_ERR_BAD_PARAMETER},
                             {0, -2, "local", VELMVFS::VFS_ERR_BAD_PARAMETER},
                             {0, 1, "Local", VELMVFS::VFS_ERR_BAD_PARAMETER},
                             {0, 1, "LDAP", VELMVFS::VFS_ERR_BAD_PARAMETER}};
                  for (const Bad& b : bad) {
                      Json::Value untouched = "x";
                      EXPECT_FALSE(user.List(b.start, b.limit, b.type, "", "", false, false, untouched)) << b.type;
                      EXPECT_EQ(b.code, VELMVFS::GetError()) << b.type;
                      EXPECT_EQ("x", untouched.asString());
                  }
                  ASSERT_TRUE(velmtest::WriteFile("/tmp/domain_updating", ""));
                  EXPECT_FALSE(user.List(0, 1, "domain", "", "", false, false, out));
                  EXPECT_EQ(VELMVFS::VFS_ERR_BUSY, VELMVFS::GetError());
                  EXPECT_TRUE(user.List(0, 1, "all", "", "", false, false, out));
                  unlink("/tmp/domain_updating");

                  // Another process holding the list lock makes the listing busy.
                  int fds[2];
                  ASSERT_EQ(0, pipe(fds));
                  pid_t holder = fork();
                  if (0 == holder) {
                      int held = open("/tmp/userlock", O_RDWR | O_CREAT, 0644);
                      flock(held, LOCK_EX);
                      (void)!write(fds[1], "x", 1);
                      pause();
                      _exit(0);
                  }
                  char c;
                  ASSERT_EQ(1, read(fds[0], &c, 1));
                  EXPECT_FALSE(user.List(0, 1, "local", "", "", false, false, out));
                  EXPECT_EQ(VELMVFS::VFS_ERR_BUSY, VELMVFS::GetError());
                  kill(holder, SIGKILL);
                  waitpid(holder, nullptr, 0);
                  EXPECT_TRUE(group.List(0, 1, "local", "", "", false, false, out));
              }));
}

}  // namespace
