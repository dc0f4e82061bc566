// The one home of root's file handling in places that a user can write: an owning descriptor,
// one walker that never follows a link a user may have planted, make-or-repair of a folder, a
// checked read of a regular file and an atomic whole-file write. Every caller that opens,
// makes or writes a name below a user's folder, a shared folder or a FUSE mount goes through
// these functions.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace VELMVFS {
namespace SafePath {

// Owns one descriptor; closes it at the end of its scope (errno is kept).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return _fd; }
    bool Valid() const { return _fd >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int _fd = -1;
};

// How Open walks a path.
enum WalkFlags : unsigned {
    // No symbolic link anywhere on the way, the last name included (ELOOP), and no /proc
    // magic link either.
    kNoLinks = 1U << 0,
    // The path stays below the start folder: no absolute path, no ".." (EXDEV).
    kBeneath = 1U << 1,
    // Every folder on the way (the start folder included) is root's or the owner's, and
    // nobody else may write to it unless it is root's and sticky (EPERM); the file itself is
    // root's or the owner's (EPERM).
    kOwnerCheck = 1U << 2,
};

// Opens path below the folder dirfd (or from "/" when path is absolute and kBeneath is not
// given) with the open flags openFlags (O_CLOEXEC is always added, createMode serves
// O_CREAT). With kNoLinks the kernel's openat2 does the walk; where it is missing the walk
// goes one name at a time with O_NOFOLLOW, to the same result. Without kNoLinks only links
// that root owns are followed (system layout); a user's link fails with ELOOP. owner is the
// user whose folders kOwnerCheck accepts besides root's. An invalid descriptor with errno on
// failure.
UniqueFd Open(int dirfd, const std::string& path, unsigned walk, int openFlags, uid_t owner = 0,
              mode_t createMode = 0600);

// Opens the folder that holds path's last name the way Open does and gives that name in name
// (a single name: never empty, ".", ".." or with a slash; EINVAL).
UniqueFd OpenParent(int dirfd, const std::string& path, unsigned walk, std::string& name, uid_t owner = 0);

// Whether st is a folder that no one but root and owner can change (see kOwnerCheck).
bool FolderTrusted(const struct stat& st, uid_t owner);

// Moves the entry name below dirfd out of the way under a name nobody uses
// (".<name>.foreign.<pid>.<ns>"), given in aside. False with errno when the rename fails.
bool MoveAside(int dirfd, const char* name, std::string& aside);

// What MakeFolder tells its caller, for the caller's own log lines.
class RepairLog {
public:
    virtual ~RepairLog() = default;
    // A step failed: "mkdir", "remove", "open", "chown" or "chmod", with errno set.
    virtual void Failed(const char* step, const char* name) = 0;
    // A foreign entry went aside (aside empty and errno set when the move failed).
    virtual void MovedAside(const char* name, const std::string& aside) = 0;
};

// A RepairLog that writes syslog lines of its own ("Failed to <step> <name>, %m", "Moved
// foreign <name> aside to <aside>").
RepairLog* SyslogRepairLog();

// How MakeFolder repairs what it finds at the name.
enum RepairFlags : unsigned {
    // Anything but a folder in the way is moved aside instead of removed.
    kMoveNonFolder = 1U << 0,
    // A folder of root counts as the owner's own and is given to it (else it is moved aside).
    kTakeRootOwned = 1U << 1,
};

// Opens the folder name below dirfd (a single name), making it when missing, so that it is
// owned by (uid, gid) with exactly mode: a non-folder in the way is removed (or moved aside)
// and never followed, a folder of anyone else (root too, unless kTakeRootOwned) is moved
// aside and made anew. The returned descriptor is O_RDONLY|O_DIRECTORY. Making owners other
// than oneself needs root; a user's own call repairs only what it owns.
UniqueFd MakeFolder(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode, unsigned repair = 0,
                    RepairLog* log = nullptr);

// Opens (O_RDONLY) the file name below dirfd, making it when missing, so that it is one
// regular file with one name, owned by (uid, gid) with exactly mode. Anything else at the name
// (a FIFO, a socket, a link, a file of someone else or with a second name) is never opened: it
// is removed (a folder moved aside) and a new file made in its place. A file of root is taken
// over. A user's own call keeps only a file of its own.
UniqueFd MakeFile(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode, RepairLog* log = nullptr);

// What ReadRegular requires of the file besides being a regular file.
struct FileCheck {
    size_t maxBytes = 1U << 20;  // larger files are refused (EFBIG)
    bool ownerCheck = false;     // the owner must be root or owner (EPERM)
    uid_t owner = 0;
    bool notWritableByOthers = false;  // no group or world write bit (EPERM)
    // One name only (EPERM): a second name may be a hard link to a file of root's or of
    // another user that the caller must not read for someone else.
    bool singleName = false;
};

// Reads the whole regular file path (opened as Open does with walk) into data. Anything but
// a regular file (a FIFO, a device, a folder, a link) is refused without being read (EINVAL).
// failedStep, when given, names the step that failed: "open", "check" or "read".
bool ReadRegular(int dirfd, const std::string& path, unsigned walk, const FileCheck& check, std::string& data,
                 const char** failedStep = nullptr);

// Writes data as the whole new content of the file name below the folder dirfd: into a
// temporary file in the same folder, with mode and owner set on its descriptor, synced, then
// renamed over name, so that readers see the old or the new file, never a part. A temporary
// file left by a writer that died (".<name>.XXXXXX", not locked by a live writer) is removed
// first. uid or gid (uid_t)-1 leave that ID alone.
bool WriteAtomic(int dirfd, const char* name, const std::string& data, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
                 gid_t gid = static_cast<gid_t>(-1));

// Removes the temporary files that writers of name below dirfd left when they died.
void RemoveStaleTemps(int dirfd, const char* name);

// Whether a file may be written or have its mode changed by root: a regular file with one
// name (a second name may be a hard link to a file the user could not write).
bool SingleRegular(const struct stat& st);

// For tests: make Open walk one name at a time as where openat2 is missing.
void ForceNameByNameWalk(bool on);

}  // namespace SafePath
}  // namespace VELMVFS
