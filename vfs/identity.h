// The one home of identity changes in the library: the switching primitives, the permanent
// drop of a child to a user, and the scoped temporary switch that every guard is built on.
//
// Group policy: a user's process runs with group 100 ("users") as real, effective and saved
// group and {100} as its only supplementary group; no other group of root or of the caller
// ever reaches it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace VELMVFS {

// The runtime folder ("/var/tmp/user/<uid>") of GetActorUID().
void GetRuntimeDir(std::string& out);

namespace Identity {

constexpr unsigned kKeep = static_cast<unsigned>(-1);
// The group every process of a user runs with.
constexpr gid_t kUsersGid = 100;

struct Ids {
    uid_t uid;
    gid_t gid;
};

// The effective user and group of the process now.
Ids Effective();

// Makes (uid, gid) the effective user and group; kKeep leaves that ID as it is. When the
// effective user is neither 0 nor uid the process first becomes root, then sets the group,
// then the user (setresgid/setresuid with -1 for the real and saved IDs); changes that are
// already right are skipped. False when a change fails (the identity may then be partly
// switched; Restore puts it back).
bool SetEffective(unsigned uid, unsigned gid);

// Puts back IDs saved with Effective(): becomes root first when needed, then the group,
// then the user. False when a change fails.
bool Restore(const Ids& saved);

// For a child of a root process, before it runs anything for the user: becomes uid for good
// (supplementary groups {100}, real/effective/saved group 100, real/effective/saved user uid),
// then checks that root cannot be taken back and that every ID is what was asked. Any
// failure ends the process at once with _exit(failStatus); uid 0 is refused the same way.
// With log set a failure is logged first ("Failed to set gid 100, %m", "Failed to set uid %u,
// %m"); pass false where only async-signal-safe calls are allowed (a spawn's child set-up).
void DropForGood(unsigned uid, int failStatus, bool log);

// The environment of a program that root starts for uid (the session daemons, ssh-keygen):
// nothing of root's own process but the search path, the locale, the time zone and the
// settings of GLib and GVFS; the user's HOME, USER and LOGNAME; and the session's
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and VELMVFS_UID as this process has them. Such a
// program is the user's own to read (/proc/<pid>/environ), so whatever else root's process
// carries (a proxy login, say) must stay behind.
std::vector<std::string> UserEnvironment(unsigned uid);

// The same as a null-terminated array for exec; the pointers live as long as env does.
std::vector<char*> EnvPointers(std::vector<std::string>& env);

// What a scoped switch reports after each change it made: what ("resuid" or "resgid") and
// the real, effective and saved IDs before and after.
struct Triple {
    int r, e, s;
    bool operator!=(const Triple& o) const { return r != o.r || e != o.e || s != o.s; }
};
Triple ResUid();
Triple ResGid();

class SwitchObserver {
public:
    virtual ~SwitchObserver() = default;
    virtual void Changed(const char* what, const Triple& before, const Triple& after) = 0;
    // A change that failed: what, the ID asked for and errno; entering tells whether the
    // switch or its restore failed.
    virtual void Failed(const char* what, unsigned id, int err, bool entering) = 0;
};

// Switches the effective user and group of the whole process for one scope (kKeep leaves
// that ID alone) and gives the saved ones back when the scope ends. Every call is checked:
// a failed switch leaves Switched() false and the identity as it was on entry; a restore
// that fails is logged at critical priority and ends the process (abort), since going on
// with a foreign identity would run root's work as a user or a user's work as root.
class Scoped {
public:
    Scoped(unsigned uid, unsigned gid, SwitchObserver* observer = nullptr);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    bool Switched() const { return _switched; }
    // Restores at once (the destructor then does nothing more).
    void Release();

private:
    Ids _saved;
    SwitchObserver* _observer;
    bool _switched = false;
    bool _released = false;
};

}  // namespace Identity
}  // namespace VELMVFS
