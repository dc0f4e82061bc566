// Per-user task queues under /var/tmp/user/<uid>/velmvfs/task/<name>/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_task.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/platform_numbers.h"
#include "vfs/sleep.h"
#include "vfs/safe_path.h"

namespace VELMVFS {

class TaskMgrPrivate {
public:
    long long max = 3;
};

namespace {

constexpr int kLockSeconds = 600;
constexpr gid_t kRuntimeGroup = 100;
constexpr int kListSize = 512;
constexpr size_t kQueueMaxBytes = 1U << 20;
constexpr mode_t kQueueMode = 0644;

// A name is one path component.
bool NameUsable(const char* name) {
    return nullptr != name && '\0' != name[0] && nullptr == strchr(name, '/') && 0 != strcmp(name, ".") &&
           0 != strcmp(name, "..");
}

// A task ID must not break the line format of the queue.
bool TaskIdUsable(const char* taskId) {
    return nullptr != taskId && '\0' != taskId[0] && nullptr == strpbrk(taskId, "\t\n");
}

std::string Cut(const std::string& path) {
    return path.size() > 4095 ? path.substr(0, 4095) : path;
}

std::string TaskFolder(const char* name) {
    char base[4096];
    snprintf(base, sizeof(base), Paths::kTaskDirFmt, GetActorUID());
    return Cut(std::string(base) + "/" + name);
}

// The folder of one queue, opened from "/" without following a link at any step, and
// reached afterwards only through its descriptor (/proc/self/fd/<fd>/...), so that nothing
// swapped in later on the way is ever used. Below /var/tmp/user every folder must belong to
// the user or to root, and velmvfs/ may be writable by others only when sticky; task/ and
// task/<name>/ are never writable by others: one made here is root's with mode 0755 (the
// session start gives the user's queue folder back to the user, 0700), one found writable by
// others is closed again.
class QueueDir {
public:
    ~QueueDir() {
        if (_fd >= 0) close(_fd);
    }
    bool Open(const char* name, bool create) {
        const unsigned uid = GetActorUID();
        const std::string own = std::to_string(uid);
        struct Step {
            const char* name;
            bool checked;  // owner and mode are checked
            bool queue;    // made and mended by the queue
        };
        const Step steps[] = {
            {own.c_str(), true, false}, {"velmvfs", true, false}, {"task", true, true}, {name, true, true}};
        int fd = SafePath::Open(AT_FDCWD, Paths::kRuntimeRoot, SafePath::kNoLinks, O_RDONLY | O_DIRECTORY).Release();
        for (const Step& step : steps) {
            if (fd < 0) break;
            const bool mine = step.name == own.c_str();
            // A runtime folder made here belongs to the user with mode 0700; the others are
            // root's with mode 0755 (mkdir applies the umask: both are set on the descriptor).
            const bool made = create && step.checked && 0 == mkdirat(fd, step.name, 0700);
            int next = SafePath::Open(fd, step.name, SafePath::kNoLinks | SafePath::kBeneath, O_RDONLY | O_DIRECTORY)
                           .Release();
            close(fd);
            fd = next;
            if (fd >= 0 && made) {
                const bool given =
                    mine ? 0 == fchown(fd, uid, kRuntimeGroup) && 0 == fchmod(fd, 0700) : 0 == fchmod(fd, 0755);
                if (!given) VFS_LOGE("Failed to set the mode of task folder %s, %m", step.name);
            }
            if (fd < 0 || !step.checked) continue;
            struct stat st;
            bool ok = 0 == fstat(fd, &st) && (st.st_uid == uid || st.st_uid == 0);
            if (ok && step.queue && (st.st_mode & 022) != 0 && 0 == geteuid()) {
                // Opened up by someone: closed again (the session start keeps the user's
                // own queue folders at 0700, root's are 0755).
                ok = 0 == fchmod(fd, st.st_uid == 0 ? 0755 : 0700);
            } else if (ok && !step.queue) {
                const bool othersWrite = (st.st_mode & 022) != 0;
                ok = !othersWrite || (st.st_mode & S_ISVTX) != 0 || mine;
            } else if (ok) {
                ok = (st.st_mode & 022) == 0;
            }
            if (!ok) {
                VFS_LOGE("Unsafe task folder %s, uid %u", step.name, uid);
                close(fd);
                fd = -1;
                errno = EACCES;
            }
        }
        _fd = fd;
        if (_fd < 0) return false;
        _base = "/proc/self/fd/" + std::to_string(_fd);
        return true;
    }
    // The path of a file of the queue folder, reached through the descriptor.
    std::string Path(const std::string& file) const { return _base + "/" + file; }
    int Fd() const { return _fd; }

private:
    int _fd = -1;
    std::string _base;
};

// The root switch of every queue operation: the effective user becomes 0 and is restored
// (a restore that fails ends the process).
class RootSwitch {
public:
    RootSwitch() {
        if (!_scope.Switched()) VFS_LOGE("Fail to seteuid(0).");
    }

private:
    Identity::Scoped _scope{0, Identity::kKeep};
};

class QueueLock {
public:
    bool Take(const std::string& path, int mode) {
        // The queue folder is the user's: whatever it left at the lock's name (a link, a FIFO,
        // a file of its own) is replaced by a regular file of this process's user before the
        // platform opens the name.
        std::string name;
        SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, 0, name);
        if (dir)
            (void)SafePath::MakeFile(dir.Get(), name.c_str(), geteuid(), getegid(), 0644, SafePath::SyslogRepairLog());
        int ok = VLIBCFileLockTimeByFile(path.c_str(), mode, kLockSeconds, &_fd);
        if (0 == ok) {
            _fd = -1;
        }
        return 0 != ok;
    }
    void Release() {
        if (-1 != _fd) {
            VLIBCFileUnlockByFile(_fd);
            _fd = -1;
        }
    }
    ~QueueLock() { Release(); }

private:
    int _fd = -1;
};

// Reads the queue file name of the queue folder: a regular file, never reached through a
// link, of at most kQueueMaxBytes (a user can fill its own queue folder with anything).
bool ReadQueue(const QueueDir& dir, const char* name, std::string& data) {
    SafePath::FileCheck check;
    check.maxBytes = kQueueMaxBytes;
    return SafePath::ReadRegular(dir.Fd(), name, SafePath::kNoLinks | SafePath::kBeneath, check, data);
}

bool RegularFile(const std::string& path, struct stat* st) {
    return 0 == lstat(path.c_str(), st) && S_ISREG(st->st_mode);
}

// One queue line split at tabs and newlines: the task ID and the process text.
struct QueueLine {
    std::string text;
    std::string taskId;
    std::string pidText;
    bool usable = false;
};

QueueLine ParseLine(const char* line, PVLIBC_SZLIST pieces) {
    QueueLine out;
    out.text = line;
    VLIBCSzListRemoveAll(pieces);
    std::string copy(line);
    char* save = nullptr;
    for (char* piece = VLIBCStrTok(&copy[0], "\t\n", &save); nullptr != piece;
         piece = VLIBCStrTok(nullptr, "\t\n", &save)) {
        VLIBCSzListPush(pieces, piece);
    }
    if (pieces->nItem >= 2) {
        out.taskId = VLIBCSzListGet(pieces, 0);
        out.pidText = VLIBCSzListGet(pieces, 1);
        out.usable = true;
    }
    return out;
}

// The next line of data from pos on, its newline included.
bool ReadLine(const std::string& data, size_t& pos, std::string& line) {
    const size_t end = data.find('\n', pos);
    const size_t next = end == std::string::npos ? data.size() : end + 1;
    line.assign(data, pos, next - pos);
    pos = next;
    return !line.empty();
}

int PidOf(const std::string& pidText) {
    return static_cast<int>(strtol(pidText.c_str(), nullptr, 10));
}

bool Live(const std::string& pidText) {
    return 1 == VLIBCProcAlive(static_cast<pid_t>(PidOf(pidText)));
}

bool StampIsFresh(const std::string& stamp) {
    struct stat st;
    if (!RegularFile(stamp, &st)) {
        return false;
    }
    const time_t now = time(nullptr);
    return st.st_mtime >= now - 2 && st.st_mtime <= now + 2;
}

}  // namespace

TaskMgr::TaskMgr(unsigned int max) : _pPrivate(new (std::nothrow) TaskMgrPrivate) {
    if (nullptr != _pPrivate) {
        _pPrivate->max = max;
    }
}

TaskMgr::~TaskMgr() {
    delete _pPrivate;
}

void TaskMgr::SetMaxTask(unsigned int max) {
    if (nullptr != _pPrivate) {
        _pPrivate->max = 0 == max ? 3 : max;
    }
}

bool TaskMgr::GetTaskPath(const char* name, std::string& path) {
    if (!NameUsable(name)) {
        return false;
    }
    path = Cut(TaskFolder(name) + "/" + name);
    return true;
}

bool TaskMgr::Add(const char* name, const char* taskId, int pid) {
    if (!NameUsable(name) || !TaskIdUsable(taskId)) {
        return false;
    }
    RootSwitch root;
    const std::string folder = TaskFolder(name);
    QueueDir dir;
    if (!dir.Open(name, true)) {
        VFS_LOGE("Failed to mkdir %s" VELMERR_FMT ", %m", folder.c_str(), VELMERR_ARGS);
        return false;
    }
    const std::string path = dir.Path(name);
    struct stat st;
    QueueLock lock;
    const std::string lockPath = Cut(path + ".lock");
    if (!lock.Take(lockPath, 1)) {
        VFS_LOGE("Failed to lock %s" VELMERR_FMT ", %m", lockPath.c_str(), VELMERR_ARGS);
        return false;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        fd = SafePath::Open(dir.Fd(), name, SafePath::kNoLinks | SafePath::kBeneath,
                            O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0, kQueueMode)
                 .Release();
        if (fd >= 0 && 0 == fstat(fd, &st) && S_ISREG(st.st_mode) && !SafePath::SingleRegular(st) && 0 == attempt) {
            // A second name may be a hard link to a file the user could not write: the name
            // is given a queue file of its own.
            close(fd);
            fd = -1;
            if (0 == unlinkat(dir.Fd(), name, 0)) {
                continue;
            }
        }
        if (fd >= 0 && (0 != fstat(fd, &st) || !SafePath::SingleRegular(st) ||
                        ((st.st_mode & 022) != 0 && 0 != fchmod(fd, st.st_mode & 0755)))) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd >= 0) {
            break;
        }
        VFS_LOGE("Failed to open %s (%s).", path.c_str(), strerror(errno));
        Utils::SleepFor(1);
    }
    if (fd < 0) {
        VFS_LOGE("Failed to wiret data");
        return false;
    }
    char line[4096];
    int len = snprintf(line, sizeof(line), "%s\t%u\n", taskId, static_cast<unsigned>(pid));
    bool ok = true;
    if (len < 0 || len >= static_cast<int>(sizeof(line)) || write(fd, line, static_cast<size_t>(len)) != len) {
        VFS_LOGE("Failed to write %s. (%s)", line, strerror(errno));
        ok = false;
    }
    close(fd);
    return ok;
}

long long TaskMgr::IsRunnable(const char* name, const char* taskId, int pid, TASK_CHECK_CB cb, void* data) {
    if (!NameUsable(name) || !TaskIdUsable(taskId) || nullptr == _pPrivate) {
        return 0;
    }
    RootSwitch root;
    PVLIBC_SZLIST pieces = VLIBCSzListAlloc(kListSize);
    if (nullptr == pieces) {
        VFS_LOGE("Out of memory" VELMERR_FMT, VELMERR_ARGS);
        return 0;
    }
    QueueDir dir;
    if (!dir.Open(name, false) && (!Add(name, taskId, pid) || !dir.Open(name, false))) {
        VLIBCSzListFree(pieces);
        return 0;
    }
    const std::string path = dir.Path(name);
    struct stat st;
    if (0 != lstat(path.c_str(), &st) && !Add(name, taskId, pid)) {
        VLIBCSzListFree(pieces);
        return 0;
    }
    QueueLock lock;
    const std::string lockPath = Cut(path + ".lock");
    if (!lock.Take(lockPath, 0)) {
        VFS_LOGE("Failed to lock %s " VELMERR_FMT ", %m", lockPath.c_str(), VELMERR_ARGS);
        VLIBCSzListFree(pieces);
        return 0;
    }
    std::string queue;
    if (!ReadQueue(dir, name, queue)) {
        VFS_LOGE("Failed to open %s, %m", path.c_str());
        VLIBCSzListFree(pieces);
        return 0;
    }
    size_t pos = 0;
    char pidText[16];
    snprintf(pidText, sizeof(pidText), "%u", static_cast<unsigned>(pid));
    long long count = 1;
    long long result = 0;
    bool found = false;
    std::string text;
    while (ReadLine(queue, pos, text)) {
        QueueLine line = ParseLine(text.c_str(), pieces);
        if (!line.usable) {
            continue;
        }
        if (line.taskId == taskId && line.pidText == pidText) {
            result = count;
            found = true;
            break;
        }
        if (!Live(line.pidText) || line.pidText == pidText) {
            continue;
        }
        if (nullptr != cb) {
            int r = cb(name, line.taskId.c_str(), PidOf(line.pidText), data);
            if (0 == r) {
                continue;
            }
            if (-1 == r) {
                result = -1;
                found = true;
                break;
            }
        }
        if (count >= _pPrivate->max) {
            result = 0;
            found = true;
            break;
        }
        ++count;
    }
    lock.Release();
    if (!found) {
        VFS_LOGE("Failed to find %s, pid %s", taskId, pidText);
        Add(name, taskId, pid);
        result = 0;
    }
    VLIBCSzListFree(pieces);
    return result;
}

bool TaskMgr::IsAddable(const char* name, int pid) {
    if (!NameUsable(name) || nullptr == _pPrivate) {
        return true;
    }
    RootSwitch root;
    PVLIBC_SZLIST pieces = VLIBCSzListAlloc(kListSize);
    if (nullptr == pieces) {
        VFS_LOGE("Out of memory" VELMERR_FMT, VELMERR_ARGS);
        return true;
    }
    QueueDir dir;
    if (!dir.Open(name, false)) {
        VLIBCSzListFree(pieces);
        return true;
    }
    const std::string path = dir.Path(name);
    struct stat st;
    if (0 != lstat(path.c_str(), &st)) {
        VLIBCSzListFree(pieces);
        return true;
    }
    QueueLock lock;
    const std::string lockPath = Cut(path + ".lock");
    if (!lock.Take(lockPath, 1)) {
        VFS_LOGE("Failed to lock %s" VELMERR_FMT ", %m", lockPath.c_str(), VELMERR_ARGS);
        VLIBCSzListFree(pieces);
        return true;
    }
    std::string queue;
    if (!ReadQueue(dir, name, queue)) {
        VFS_LOGE("Failed to open %s, %m", path.c_str());
        VLIBCSzListFree(pieces);
        return true;
    }
    size_t pos = 0;
    char pidText[16];
    snprintf(pidText, sizeof(pidText), "%u", static_cast<unsigned>(pid));
    long long count = 1;
    bool addable = true;
    std::string text;
    while (ReadLine(queue, pos, text)) {
        QueueLine line = ParseLine(text.c_str(), pieces);
        if (!line.usable || !Live(line.pidText) || line.pidText == pidText) {
            continue;
        }
        if (count >= _pPrivate->max) {
            addable = false;
            break;
        }
        ++count;
    }
    VLIBCSzListFree(pieces);
    return addable;
}

bool TaskMgr::Clean(const char* name, const char* taskId, int pid, TASK_CHECK_CB cb, void* data, bool fork) {
    if (!NameUsable(name)) {
        return false;
    }
    RootSwitch root;
    QueueDir dir;
    if (!dir.Open(name, false)) {
        return true;
    }
    const std::string path = dir.Path(name);
    struct stat st;
    if (0 != lstat(path.c_str(), &st)) {
        return true;
    }
    const std::string stamp = Cut(path + ".clean.stamp");
    if (StampIsFresh(stamp)) {
        return true;
    }
    bool child = false;
    if (fork) {
        pid_t forked = VLIBCProcFork();
        if (forked > 0) {
            return true;
        }
        child = 0 == forked;
    }
    // The work itself; in a forked child every end is _exit(0).
    auto finish = [child](bool result) {
        if (child) {
            _exit(0);
        }
        return result;
    };
    QueueLock lock;
    const std::string lockPath = Cut(path + ".lock");
    if (!lock.Take(lockPath, 1)) {
        VFS_LOGE("Failed to lock %s, " VELMERR_FMT ", %m", lockPath.c_str(), VELMERR_ARGS);
        return finish(false);
    }
    if (StampIsFresh(stamp)) {
        return finish(true);
    }
    Utils::SleepFor(3);
    PVLIBC_SZLIST pieces = VLIBCSzListAlloc(kListSize);
    if (nullptr == pieces) {
        VFS_LOGE("Out of memory" VELMERR_FMT, VELMERR_ARGS);
        return finish(false);
    }
    std::string queue;
    bool ok = ReadQueue(dir, name, queue);
    if (!ok) {
        VFS_LOGE("Failed to open %s, %m", path.c_str());
    }
    char pidText[16];
    snprintf(pidText, sizeof(pidText), "%u", static_cast<unsigned>(pid));
    std::string kept;
    std::string text;
    for (size_t pos = 0; ok && ReadLine(queue, pos, text);) {
        QueueLine line = ParseLine(text.c_str(), pieces);
        bool drop = !line.usable || (nullptr != taskId && line.taskId == taskId && line.pidText == pidText) ||
                    !Live(line.pidText) || line.pidText == pidText ||
                    (nullptr != cb && 0 == cb(name, line.taskId.c_str(), PidOf(line.pidText), data));
        if (!drop) {
            kept += text;
        }
    }
    // The new queue replaces the old one by a rename in the queue folder: whatever the user put
    // at a temporary name is never written through.
    if (ok && !SafePath::WriteAtomic(dir.Fd(), name, kept, kQueueMode)) {
        VFS_SET_VELMERR(PLAT_ERR_CREATE);
        VFS_LOGE("Failed to save data to %s, %m", path.c_str());
        ok = false;
    }
    if (ok) {
        // Like the lock, the stamp's name is made a regular file with one name first.
        const std::string stampName = std::string(name) + ".clean.stamp";
        (void)SafePath::MakeFile(dir.Fd(), stampName.c_str(), geteuid(), getegid(), kQueueMode,
                                 SafePath::SyslogRepairLog());
        VLIBCFileTouch(stamp.c_str());
    }
    VLIBCSzListFree(pieces);
    return finish(ok);
}

}  // namespace VELMVFS
