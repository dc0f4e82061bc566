// Users, groups and administrators through NSS, with the harness's test users.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "fixtures/harness.h"
#include "velm/platform.h"

namespace {

using velmtest::kAdmin;
using velmtest::kUser1;
using velmtest::kUser2;

TEST(Accounts, UsersAndGroups) {
    VELMTEST_ASSERT_ISOLATED();
    for (const auto* u : {&kUser1, &kUser2, &kAdmin}) {
        PVELM_USER rec = nullptr;
        ASSERT_EQ(VELMUserGet(u->name, &rec), 0) << u->name;
        EXPECT_EQ(rec->uid, u->uid);
        EXPECT_EQ(rec->gid, 100u);
        EXPECT_EQ(std::string(rec->szHome), velmtest::HomeDir(*u));
        VELMUserFree(rec);
        rec = nullptr;
        ASSERT_EQ(VELMUserGetByUID(u->uid, &rec), 0);
        EXPECT_STREQ(rec->szName, u->name);
        VELMUserFree(rec);
    }
    PVELM_USER rec = nullptr;
    EXPECT_EQ(VELMUserGet("no-such-user", &rec), -1);
    EXPECT_EQ(VELMUserGetByUID(54321, &rec), -1);
    EXPECT_EQ(VELMUserGet(nullptr, &rec), -1);
    EXPECT_EQ(rec, nullptr);

    gid_t gid = 4294967295u;
    EXPECT_EQ(VELMGroupGetGID("administrators", &gid), 0);
    EXPECT_EQ(gid, velmtest::kAdministratorsGid);
    EXPECT_NE(VELMGroupGetGID("no-such-group", &gid), 0);
    EXPECT_EQ(gid, velmtest::kAdministratorsGid);
    EXPECT_TRUE(VELMGroupIsAdminGroup("administrators"));
    EXPECT_FALSE(VELMGroupIsAdminGroup("users"));
    EXPECT_FALSE(VELMGroupIsAdminGroup(nullptr));

    EXPECT_EQ(VLIBGroupIsAdminGroupMemByUid(kAdmin.uid, 1), 1);
    EXPECT_EQ(VLIBGroupIsAdminGroupMemByUid(kUser1.uid, 1), 0);
    EXPECT_EQ(VLIBGroupIsAdminGroupMemByUid(54321, 1), 0);

    PVLIBC_SZLIST groups = VLIBGroupInfoListGet(kAdmin.name, 0);
    ASSERT_NE(groups, nullptr);
    EXPECT_STREQ(VLIBCSzListGet(groups, 0), "100");
    EXPECT_GE(VLIBCSzListFind(groups, "2100"), 1);
    VLIBCSzListFree(groups);
    groups = VLIBGroupInfoListGet(kUser1.name, 0);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(VLIBCSzListFind(groups, "2100"), -1);
    VLIBCSzListFree(groups);
    EXPECT_EQ(VLIBGroupInfoListGet("no-such-user", 0), nullptr);
}

struct Seen {
    std::vector<std::string> names;
    std::vector<unsigned> ids;
};

int UserCb(const VLIB_USER_INFO* info, int, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    s->names.push_back(info->szName);
    s->ids.push_back(info->uid);
    return 0;
}

int GroupCb(const VLIB_GROUP_INFO* info, int, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    s->names.push_back(info->szName);
    s->ids.push_back(info->gid);
    return 0;
}

TEST(Accounts, Enumerations) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        const char* text;
        bool prefix;
        int start, limit;
        int total;
        std::vector<std::string> page;
    } cases[] = {
        {"velm", true, 0, -1, 3, {"velmadmin", "velmuser1", "velmuser2"}},
        {"VELM", true, 1, 1, 3, {"velmuser1"}},
        {"user", false, 0, 10, 2, {"velmuser1", "velmuser2"}},
        {"user", true, 0, 10, 0, {}},
        {"velmuser2", false, 5, -1, 1, {}},
    };
    for (const auto& c : cases) {
        Seen s;
        int n = c.prefix ? VLIBUserInfoEnumByPrefix(VLIB_AUTH_LOCAL, "", c.start, c.limit, c.text, 1, UserCb, &s)
                         : VLIBUserInfoEnumBySubstr(VLIB_AUTH_ALL, "", c.start, c.limit, c.text, 1, UserCb, &s);
        EXPECT_EQ(n, c.total) << c.text;
        EXPECT_EQ(s.names, c.page) << c.text;
    }
    Seen all;
    int n = VLIBUserInfoEnum(VLIB_AUTH_LOCAL, "", 0, -1, UserCb, &all);
    EXPECT_GE(n, 4);  // root and the test users at least
    EXPECT_EQ(static_cast<int>(all.names.size()), n);
    EXPECT_TRUE(std::is_sorted(all.names.begin(), all.names.end()));
    Seen none;
    EXPECT_EQ(VLIBUserInfoEnum(VLIB_AUTH_DOMAIN, "", 0, -1, UserCb, &none), 0);
    EXPECT_EQ(VLIBUserInfoEnum(VLIB_AUTH_LDAP, "", 0, -1, UserCb, &none), 0);
    EXPECT_EQ(VLIBUserInfoEnum(VLIB_AUTH_LOCAL, "", -1, -1, UserCb, &none), -1);
    EXPECT_TRUE(none.names.empty());

    Seen g;
    EXPECT_EQ(VLIBGroupInfoEnumByPrefix(VLIB_AUTH_LOCAL, "", 0, -1, "admin", 1, GroupCb, &g), 1);
    ASSERT_EQ(g.names.size(), 1u);
    EXPECT_EQ(g.names[0], "administrators");
    EXPECT_EQ(g.ids[0], velmtest::kAdministratorsGid);
    Seen g2;
    EXPECT_GE(VLIBGroupInfoEnumBySubstr(VLIB_AUTH_LOCAL, "", 0, -1, "ISTRATOR", 1, GroupCb, &g2), 1);
    EXPECT_EQ(VLIBGroupInfoEnumBySubstr(VLIB_AUTH_LOCAL, "", 0, -1, "ISTRATOR", 0, GroupCb, &g2), 0);

    PVLIBC_SZLIST admins = VLIBCSzListAlloc(1);
    ASSERT_NE(admins, nullptr);
    EXPECT_GE(VLIBUserAdminListGet(VLIB_AUTH_LOCAL, &admins), 1);
    EXPECT_GE(VLIBCSzListCaseFind(admins, "VELMADMIN"), 0);
    EXPECT_EQ(VLIBCSzListCaseFind(admins, kUser1.name), -1);
    VLIBCSzListFree(admins);
    EXPECT_EQ(VELMLDAPIsBinded(), 0);
}

}  // namespace
