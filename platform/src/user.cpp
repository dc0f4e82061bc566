// Users and groups through NSS; the administrators are the members of one group.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>
#include "internal.h"
#include "velm/platform_settings.h"

namespace {

// getpwent/getgrent walk one process-wide cursor: enumerations hold this lock.
std::mutex g_enumLock;

PVELM_USER MakeUser(const struct passwd& pw) {
    PVELM_USER u = static_cast<PVELM_USER>(calloc(1, sizeof(VELM_USER)));
    if (u == nullptr) return nullptr;
    u->szName = strdup(pw.pw_name != nullptr ? pw.pw_name : "");
    u->szHome = strdup(pw.pw_dir != nullptr ? pw.pw_dir : "");
    u->szShell = strdup(pw.pw_shell != nullptr ? pw.pw_shell : "");
    u->uid = pw.pw_uid;
    u->gid = pw.pw_gid;
    if (u->szName == nullptr || u->szHome == nullptr || u->szShell == nullptr) {
        VELMUserFree(u);
        return nullptr;
    }
    return u;
}

template <typename Lookup>
int GetUser(Lookup lookup, PVELM_USER* out) {
    if (out == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    int rc;
    while ((rc = lookup(&pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 22))
        buf.resize(buf.size() * 2);
    if (rc != 0 || res == nullptr) {
        VLIBC_SET_ERR(rc == 0 ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_SYSTEM);
        return -1;
    }
    PVELM_USER u = MakeUser(pw);
    if (u == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *out = u;
    return 0;
}

// The members of a group by name (its member list), and its gid; false when unknown.
bool GroupByName(const char* name, gid_t& gid, std::vector<std::string>* members) {
    std::vector<char> buf(16384);
    struct group gr, *res = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 22))
        buf.resize(buf.size() * 2);
    if (rc != 0 || res == nullptr) return false;
    gid = gr.gr_gid;
    if (members != nullptr)
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            members->push_back(*m);
    return true;
}

// The groups of a user (primary first); false when the list cannot be had.
bool GroupsOf(const char* user, gid_t primary, std::vector<gid_t>& out) {
    int n = 64;
    for (int tries = 0; tries < 8; ++tries) {
        std::vector<gid_t> groups(static_cast<size_t>(n));
        int count = n;
        if (getgrouplist(user, primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            out = groups;
            return true;
        }
        n = count > n ? count : n * 2;
    }
    return false;
}

bool Matches(const std::string& name, const char* text, bool prefix, int caseless) {
    if (text == nullptr || text[0] == '\0') return true;
    std::string a = name, b = text;
    if (caseless) {
        for (char& c : a)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (char& c : b)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return prefix ? a.compare(0, b.size(), b) == 0 : a.find(b) != std::string::npos;
}

struct Account {
    std::string name;
    unsigned int id;
    gid_t primary;
};

// Sorted by name, one entry a name (the first the database gave).
void SortByName(std::vector<Account>& out) {
    std::sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.name == b.name; }),
              out.end());
}

std::vector<Account> AllUsers() {
    std::vector<Account> out;
    std::lock_guard<std::mutex> g(g_enumLock);
    setpwent();
    while (struct passwd* pw = getpwent())
        if (pw->pw_name != nullptr) out.push_back({pw->pw_name, pw->pw_uid, pw->pw_gid});
    endpwent();
    SortByName(out);
    return out;
}

std::vector<Account> AllGroups() {
    std::vector<Account> out;
    std::lock_guard<std::mutex> g(g_enumLock);
    setgrent();
    while (struct group* gr = getgrent())
        if (gr->gr_name != nullptr) out.push_back({gr->gr_name, gr->gr_gid, gr->gr_gid});
    endgrent();
    SortByName(out);
    return out;
}

// Only local accounts exist here: the local type (or "all", which includes it).
bool HasLocal(unsigned int type) {
    return (type & VLIB_AUTH_LOCAL) != 0;
}

// Hands the accounts whose names match, from the start-th match on and at most limit of them
// (-1: all), to cb until it returns a negative value; the number of matches, or -1 for a bad
// start or limit.
template <typename Info, typename Id, typename Callback>
int EnumAccounts(const std::vector<Account>& all, int start, int limit, const char* text, bool prefix, int caseless,
                 Callback cb, void* ctx) {
    if (start < 0 || limit < -1) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int total = 0, handed = 0;
    bool stopped = false;
    for (const auto& a : all) {
        if (!Matches(a.name, text, prefix, caseless)) continue;
        int pos = total++;
        if (stopped || cb == nullptr || pos < start || (limit >= 0 && handed >= limit)) continue;
        Info info{a.name.c_str(), static_cast<Id>(a.id)};
        if (cb(&info, handed++, ctx) < 0) stopped = true;
    }
    return total;
}

int UserEnum(unsigned int type, int start, int limit, const char* text, bool prefix, int caseless, VLIB_USER_ENUM_CB cb,
             void* ctx) {
    std::vector<Account> all;
    if (HasLocal(type)) all = AllUsers();
    return EnumAccounts<VLIB_USER_INFO, uid_t>(all, start, limit, text, prefix, caseless, cb, ctx);
}

int GroupEnum(unsigned int type, int start, int limit, const char* text, bool prefix, int caseless,
              VLIB_GROUP_ENUM_CB cb, void* ctx) {
    std::vector<Account> all;
    if (HasLocal(type)) all = AllGroups();
    return EnumAccounts<VLIB_GROUP_INFO, gid_t>(all, start, limit, text, prefix, caseless, cb, ctx);
}

}  // namespace

int VELMUserGet(const char* name, PVELM_USER* out) {
    if (name == nullptr || name[0] == '\0') {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return GetUser(
        [name](struct passwd* pw, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, pw, b, n, r); }, out);
}

int VELMUserGetByUID(uid_t uid, PVELM_USER* out) {
    return GetUser(
        [uid](struct passwd* pw, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, pw, b, n, r); }, out);
}

void VELMUserFree(PVELM_USER u) {
    if (u == nullptr) return;
    free(u->szName);
    free(u->szHome);
    free(u->szShell);
    free(u);
}

int VELMGroupGetGID(const char* name, gid_t* gid) {
    if (name == nullptr || gid == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    gid_t g = 0;
    if (!GroupByName(name, g, nullptr)) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    *gid = g;
    return 0;
}

int VELMGroupIsAdminGroup(const char* name) {
    return name != nullptr && strcmp(name, VELM_PLATFORM_ADMIN_GROUP) == 0 ? 1 : 0;
}

int VLIBGroupIsAdminGroupMemByUid(uid_t uid, int withPrimary) {
    PVELM_USER u = nullptr;
    if (VELMUserGetByUID(uid, &u) != 0) return 0;  // unknown: not a member (error number set)
    gid_t admin = 0;
    std::vector<std::string> members;
    int result = 0;
    if (!GroupByName(VELM_PLATFORM_ADMIN_GROUP, admin, &members)) {
        result = 0;  // no administrators group: nobody is a member
    } else if (std::find(members.begin(), members.end(), u->szName) != members.end() ||
               (withPrimary && u->gid == admin)) {
        result = 1;
    }
    VELMUserFree(u);
    return result;
}

PVLIBC_SZLIST VLIBGroupInfoListGet(const char* user, int flags) {
    (void)flags;
    PVELM_USER u = nullptr;
    if (user == nullptr || VELMUserGet(user, &u) != 0) return nullptr;
    std::vector<gid_t> groups;
    bool ok = GroupsOf(u->szName, u->gid, groups);
    VELMUserFree(u);
    if (!ok) {
        VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
        return nullptr;
    }
    PVLIBC_SZLIST list = VLIBCSzListAlloc(static_cast<int>(groups.size()) + 1);
    if (list == nullptr) return nullptr;
    for (gid_t g : groups) {
        if (VLIBCSzListPush(list, std::to_string(g).c_str()) < 0) {
            VLIBCSzListFree(list);
            return nullptr;
        }
    }
    return list;
}

int VLIBUserInfoEnum(unsigned int type, const char* domain, int start, int limit, VLIB_USER_ENUM_CB cb, void* ctx) {
    (void)domain;
    return UserEnum(type, start, limit, nullptr, true, 1, cb, ctx);
}

int VLIBUserInfoEnumByPrefix(unsigned int type, const char* domain, int start, int limit, const char* prefix,
                             int caseless, VLIB_USER_ENUM_CB cb, void* ctx) {
    (void)domain;
    return UserEnum(type, start, limit, prefix, true, caseless, cb, ctx);
}

int VLIBUserInfoEnumBySubstr(unsigned int type, const char* domain, int start, int limit, const char* substr,
                             int caseless, VLIB_USER_ENUM_CB cb, void* ctx) {
    (void)domain;
    return UserEnum(type, start, limit, substr, false, caseless, cb, ctx);
}

int VLIBGroupInfoEnumByPrefix(unsigned int type, const char* domain, int start, int limit, const char* prefix,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* ctx) {
    (void)domain;
    return GroupEnum(type, start, limit, prefix, true, caseless, cb, ctx);
}

int VLIBGroupInfoEnumBySubstr(unsigned int type, const char* domain, int start, int limit, const char* substr,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* ctx) {
    (void)domain;
    return GroupEnum(type, start, limit, substr, false, caseless, cb, ctx);
}

int VLIBUserAdminListGet(unsigned int type, PVLIBC_SZLIST* ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!HasLocal(type)) return 0;
    gid_t admin = 0;
    std::vector<std::string> members;
    if (!GroupByName(VELM_PLATFORM_ADMIN_GROUP, admin, &members)) return 0;
    std::vector<std::string> names;
    for (const auto& a : AllUsers())
        if (a.primary == admin || std::find(members.begin(), members.end(), a.name) != members.end())
            names.push_back(a.name);
    for (const auto& n : names)
        if (VLIBCSzListPush(*ppList, n.c_str()) < 0) return -1;
    return static_cast<int>(names.size());
}

int VELMLDAPIsBinded(void) {
    return 0;
}
