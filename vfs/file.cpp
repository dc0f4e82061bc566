// Small files: the first line of a file, whole-file writes under a record lock (pid and
// address files of the session daemons) and owner/group/mode through GIO.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gio/gio.h>

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"
#include "vfs/safe_path.h"

namespace VELMVFS {
namespace Utils {

namespace {

// Parent folders that CreateFile has to make are root's and writable by root only (the
// session folders of a user are made beforehand, owned by that user).
constexpr unsigned kParentMode = 0755;

// Opens name below dirfd for a whole-file write without following a link; only a regular file with one
// name, owned by the effective user, the acting user or root, is accepted. A new file gets
// mode 0600 exactly.
int OpenForWrite(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        return fd;
    }
    if (errno != EEXIST) return -1;
    fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    const bool ownerOk = st.st_uid == geteuid() || st.st_uid == 0 || st.st_uid == GetActorUID();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !ownerOk) {
        close(fd);
        errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool GetFileLine(const char* path, std::string& line) {
    if (path == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) {
        if (errno != ENOENT) VFS_LOGE("Can't open file %s, %m", path);
        return false;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, fp);
    bool ok = false;
    if (n > 0 && buf[0] != '\0') {
        if (buf[n - 1] == '\n') buf[n - 1] = '\0';
        line = buf;
        ok = true;
    }
    free(buf);
    fclose(fp);
    return ok;
}

bool CreateFile(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    char* copy = strdup(path);
    if (copy == nullptr) {
        VFS_LOGE("Failed to strdup");
        return false;
    }
    bool ok = false;
    int fd = -1;
    const char* parent = dirname(copy);
    do {
        if (!CreateFolder(parent, nullptr, true, static_cast<unsigned>(-1), static_cast<unsigned>(-1), kParentMode)) {
            VFS_LOGE("Failed to create folder [%s], %m", parent);
            break;
        }
        // The folders are walked again without a link of anyone but root's: the user owns the
        // last of them and may have swapped it for a link since it was made, and this process
        // writes with root's group.
        std::string name;
        SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, 0, name);
        fd = dir ? OpenForWrite(dir.Get(), name.c_str()) : -1;
        if (fd < 0) {
            VFS_LOGE("Could not open file [%s], %m", path);
            break;
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES) {
                ok = true;  // another process holds the file: leave it alone
            } else {
                VFS_LOGE("Unable to lock file [%s], %m", path);
            }
            break;
        }
        if (ftruncate(fd, 0) != 0) {
            VFS_LOGE("Could not truncate PID file [%s], %m", path);
            break;
        }
        std::string content = std::string(text) + "\n";
        ssize_t w = write(fd, content.data(), content.size());
        if (w < 0 || static_cast<size_t>(w) != content.size()) {
            VFS_LOGE("Writing to file [%s], %m", path);
            break;
        }
        ok = true;
    } while (false);
    if (fd >= 0) close(fd);
    free(copy);
    return ok;
}

bool CreatePidFile(const char* path, int pid) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(pid));
    return CreateFile(path, buf);
}

bool GetFileInfo(const char* path, std::string& user, std::string& group, unsigned& mode) {
    if (path == nullptr) return false;
    GFile* file = g_file_new_for_commandline_arg(path);
    if (file == nullptr) return false;
    GError* error = nullptr;
    GFileInfo* info =
        g_file_query_info(file, "owner::user,owner::group,access::can-read,access::can-write,access::can-execute",
                          G_FILE_QUERY_INFO_NONE, nullptr, &error);
    bool ok = false;
    if (error == nullptr && info != nullptr) {
        const char* u = g_file_info_get_attribute_string(info, "owner::user");
        const char* g = g_file_info_get_attribute_string(info, "owner::group");
        if (u != nullptr) user = u;
        if (u != nullptr && g != nullptr) {
            group = g;
            GError* modeError = nullptr;
            GFileInfo* modeInfo = g_file_query_info(file, "unix::mode", G_FILE_QUERY_INFO_NONE, nullptr, &modeError);
            if (modeError == nullptr && modeInfo != nullptr && g_file_info_has_attribute(modeInfo, "unix::mode")) {
                mode = g_file_info_get_attribute_uint32(modeInfo, "unix::mode");
            } else {
                unsigned digit = 0;
                if (g_file_info_get_attribute_boolean(info, "access::can-read")) digit += 4;
                if (g_file_info_get_attribute_boolean(info, "access::can-write")) digit += 2;
                if (g_file_info_get_attribute_boolean(info, "access::can-execute")) digit += 1;
                mode = 100 * digit;
            }
            if (modeError != nullptr) g_error_free(modeError);
            if (modeInfo != nullptr) g_object_unref(modeInfo);
            ok = true;
        }
    }
    if (error != nullptr) g_error_free(error);
    if (info != nullptr) g_object_unref(info);
    g_object_unref(file);
    return ok;
}

}  // namespace Utils
}  // namespace VELMVFS
