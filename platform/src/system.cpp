// Small system queries: user-agent text, edition check, service control.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include "internal.h"
#include "velm/platform_settings.h"
#include "velmvfs/build_config.h"

int VLIBUnitinfoUserAgentGet(const char* token, char* buf, int size) {
    if (token == nullptr || token[0] == '\0' || buf == nullptr || size <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int n = snprintf(buf, static_cast<size_t>(size), "%s/%s", token, VELMVFS_VERSION);
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        VLIBC_SET_ERR(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return n;
}

bool VELMCVOSIsPrivilegedMode(void) {
    return true;
}

namespace {

bool ValidService(const char* s) {
    if (s == nullptr || s[0] == '\0' || strlen(s) > 255) return false;
    for (const char* p = s; *p != '\0'; ++p)
        if (*p == '\n' || *p == '\r' || static_cast<unsigned char>(*p) < 0x20) return false;
    return true;
}

}  // namespace

int VLIBServicectlStart(const char* service, int flags) {
    (void)flags;
    if (!ValidService(service)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string path = VELM_PLATFORM_SERVICE_LOG;
    if (!velmplatform::MakeDirs(path.substr(0, path.rfind('/')), 0755)) {
        VLIBC_SET_ERR(VLIBC_ERR_ACCESS);
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_ACCESS);
        return -1;
    }
    struct stat st;
    std::string line = std::string(service) + "\n";
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX) == 0 &&
              VELMWriteFileFd(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) {
        VLIBC_SET_ERR(VLIBC_ERR_IO);
        return -1;
    }
    return 0;
}

int VLIBServicectlStartedList(PVLIBC_SZLIST list) {
    if (list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string text;
    if (!velmplatform::ReadFileSafe(VELM_PLATFORM_SERVICE_LOG, text, 16u << 20, false)) {
        if (errno == ENOENT) return 0;
        VLIBC_SET_ERR(VLIBC_ERR_IO);
        return -1;
    }
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        if (eol > pos) {
            if (VLIBCSzListPush(list, text.substr(pos, eol - pos).c_str()) < 0) return -1;
            ++n;
        }
        pos = eol + 1;
    }
    return n;
}
