// Relayed web transfers: a browser's multipart upload streamed from standard input into a cloud
// upload (cut at the closing delimiter), and a byte range of a cloud file streamed into a
// caller's descriptor. One relayed transfer per process, on the calling thread.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_transfer.h"
#include "vfs/log.h"
#include "velm/platform.h"
#include "vfs/platform_numbers.h"

namespace VELMCloud {

namespace {

constexpr unsigned long long kTailSize = 131072;
constexpr size_t kDelimiterSize = 256;
constexpr int kStdinWaitSeconds = 3600;
// Where a part of unknown size waits, in an unnamed file, until its length is known.
constexpr const char* kSpoolDir = "/var/tmp";

// The relayed upload's state.
struct RelayUploadState {
    Cloud* cloud = nullptr;
    const char* sharePath = nullptr;
    _tag_cgi_upload_progress_* progress = nullptr;
    int lastRead = 0;
    unsigned long long tailStart = 0;
    bool inTail = false;
    bool tailLoaded = false;
    size_t tailOffset = 0;
    char* tail = nullptr;
    size_t tailLimit = kTailSize;
    char delimiter[kDelimiterSize] = {0};
    size_t delimiterLen = 0;
    long long size = -1;
    unsigned long long total = 0;
    unsigned long long* counter = nullptr;
    RelayProgressCallback progressCb = nullptr;
    RelayThrottleCallback throttle = nullptr;
    XferCancelCallback cancel = nullptr;
    int stdinFd = -1;
    fd_set readSet;
};

// The relayed download's state.
struct RelayDownloadState {
    Cloud* cloud = nullptr;
    std::string sharePath;
    std::string mimeType;
    std::string action = "Download";
    Json::Value params = Json::Value(Json::objectValue);
    XferThrottleCallback throttle = nullptr;
};

RelayUploadState gUpload;
RelayDownloadState gDownload;

void SetStatus(int status) {
    if (gUpload.progress) {
        gUpload.progress->status = status;
    }
}

}  // namespace

// Reads up to count bytes of standard input, waiting at most an hour for them.
ssize_t ReadStdinWithTimeout(int fd, char* buffer, size_t count) {
    for (;;) {
        fd_set set = gUpload.readSet;
        struct timeval tv;
        tv.tv_sec = kStdinWaitSeconds;
        tv.tv_usec = 0;
        const int rc = select(fd + 1, &set, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            SetStatus(UPLOAD_STATUS_NO_DATA);
            VFS_LOGE("(pid=%d) NO data within %d seconds, return=%d, errno=%s", getpid(), kStdinWaitSeconds, rc,
                     strerror(errno));
            return -1;
        }
        if (!FD_ISSET(fd, &set)) {
            SetStatus(UPLOAD_STATUS_NO_DATA);
            VFS_LOGE("failed to wait for the change of file descriptor, errno=%s", strerror(errno));
            return -1;
        }
        break;
    }
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetFileErrorNumber(errno, false);
    }
    return n;
}

namespace {

// Loads the last bytes of the body and finds the closing delimiter in them.
bool LoadTail(XferContext* ctx) {
    RelayUploadState& s = gUpload;
    s.tailLoaded = true;
    s.tail = static_cast<char*>(malloc(kTailSize));
    if (!s.tail) {
        VFS_LOGE("malloc failed");
        VFS_SET_VELMERR(PLAT_ERR_OUT_OF_MEMORY);
        return false;
    }
    size_t held = 0;
    while (s.progress->consumed + held < s.progress->length && held < s.tailLimit) {
        const ssize_t n = ReadStdinWithTimeout(s.stdinFd, s.tail + held, s.tailLimit - held);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        held += static_cast<size_t>(n);
    }
    const void* hit = memmem(s.tail, held, s.delimiter, s.delimiterLen);
    if (!hit || s.delimiterLen == 0) {
        VFS_LOGE("Can NOT find boundary(%s)", LogSafeText(s.delimiter).c_str());
        return false;
    }
    const size_t c = static_cast<size_t>(static_cast<const char*>(hit) - s.tail);
    s.tailLimit = c;
    // The delimiter and what follows it count as read.
    s.progress->consumed += held - c;
    if (ctx->limited && s.size == -1) {
        const size_t skipped = held - c;
        ctx->chunkLeft = ctx->chunkLeft > skipped ? ctx->chunkLeft - static_cast<uint32_t>(skipped) : 0;
    }
    s.tailOffset = 0;
    return true;
}

bool IsNoSpace(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// An unnamed file for a spooled part, open for reading and writing by this process only.
// It has no name anyone could swap or open, and it goes away with its last descriptor. err
// gets the error number when none can be made.
int OpenSpoolFile(int* err) {
    *err = 0;
    const int dirfd = open(kSpoolDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
        *err = errno;
        VFS_LOGE("Unable to open %s, errno=%s", kSpoolDir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(dirfd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        VFS_LOGE("%s is not a safe temporary folder", kSpoolDir);
        close(dirfd);
        return -1;
    }
    int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a file in a private folder of our own, removed
        // at once, and the folder with it.
        std::string dir = std::string(kSpoolDir) + "/velmvfs-relay.XXXXXX";
        if (mkdtemp(&dir[0])) {
            std::string file = dir + "/part.XXXXXX";
            fd = mkostemp(&file[0], O_CLOEXEC);
            if (fd >= 0) {
                unlink(file.c_str());
            }
            rmdir(dir.c_str());
        }
    }
    if (fd < 0) {
        *err = errno;
        VFS_LOGE("Unable to make a temporary file in %s, errno=%s", kSpoolDir, strerror(errno));
    }
    close(dirfd);
    return fd;
}

// Writes all count bytes; on failure err gets the write's error number.
bool WriteAll(int fd, const char* data, size_t count, int* err) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            SetFileErrorNumber(*err, true);
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The count of the next read of standard input: the relay throttle's answer when it has one
// that fits, else the tail size; never more than the body has left.
size_t NextReadCount() {
    const RelayUploadState& s = gUpload;
    size_t wanted = kTailSize;
    if (s.throttle) {
        const long long t =
            s.throttle(static_cast<unsigned long long>(s.lastRead), s.progress->consumed, s.progress->length);
        if (t > 0 && static_cast<unsigned long long>(t) <= kTailSize) {
            wanted = static_cast<size_t>(t);
        }
    }
    const unsigned long long left =
        s.progress->length > s.progress->consumed ? s.progress->length - s.progress->consumed : 0;
    return left < wanted ? static_cast<size_t>(left) : wanted;
}

// Copies the part from standard input into out, up to (not including) the first closing
// delimiter; what follows the delimiter is read and counted as read. partSize gets the part's
// length, writeErr the error number of a failed write into out. Only a delimiter's length of
// bytes is held back between reads.
bool SpoolPart(int out, unsigned long long* partSize, int* writeErr) {
    RelayUploadState& s = gUpload;
    std::vector<char> buf(kTailSize + kDelimiterSize);
    const size_t keep = s.delimiterLen > 0 ? s.delimiterLen - 1 : 0;
    size_t held = 0;
    bool found = false;
    *partSize = 0;
    while (!found) {
        if (s.cancel && s.cancel() != 0) {
            VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
            return false;
        }
        const size_t wanted = NextReadCount();
        const ssize_t n = wanted == 0 ? 0 : ReadStdinWithTimeout(s.stdinFd, buf.data() + held, wanted);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        held += static_cast<size_t>(n);
        s.lastRead = static_cast<int>(n);
        s.progress->consumed += static_cast<unsigned long long>(n);
        const void* hit = s.delimiterLen == 0 ? nullptr : memmem(buf.data(), held, s.delimiter, s.delimiterLen);
        size_t ready = held > keep ? held - keep : 0;
        if (hit) {
            ready = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
            found = true;
        }
        if (!WriteAll(out, buf.data(), ready, writeErr)) {
            return false;
        }
        memmove(buf.data(), buf.data() + ready, held - ready);
        held -= ready;
        *partSize += ready;
        *s.counter += ready;
        if (s.progressCb) {
            s.progressCb(s.progress->consumed, s.progress->length);
        }
    }
    if (!found) {
        VFS_LOGE("Can NOT find boundary(%s)", LogSafeText(s.delimiter).c_str());
        return false;
    }
    // The delimiter and what follows it count as read.
    while (s.progress->consumed < s.progress->length) {
        const size_t wanted = NextReadCount();
        const ssize_t n = ReadStdinWithTimeout(s.stdinFd, buf.data(), wanted);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        s.progress->consumed += static_cast<unsigned long long>(n);
    }
    return true;
}

// The upload of a part of unknown size that does not fit the tail: spooled first, then sent
// from the spool file with its exact length, so that a resent request can start it again.
bool SpoolAndUpload() {
    RelayUploadState& s = gUpload;
    int err = 0;
    const int fd = OpenSpoolFile(&err);
    if (fd < 0) {
        s.progress->status = IsNoSpace(err) ? UPLOAD_STATUS_NO_SPACE : UPLOAD_STATUS_FAILED;
        return false;
    }
    unsigned long long part = 0;
    if (!SpoolPart(fd, &part, &err) || lseek64(fd, 0, SEEK_SET) != 0) {
        if (IsNoSpace(err)) {
            // The spool folder is full: the part cannot be held to learn its length.
            VFS_LOGE("No space left in %s for the upload, errno=%s", kSpoolDir, strerror(err));
            s.progress->status = UPLOAD_STATUS_NO_SPACE;
        } else if (s.progress->status == 0) {
            s.progress->status = UPLOAD_STATUS_FAILED;
        }
        close(fd);
        return false;
    }
    const bool ok =
        Cloud::UploadFile(s.cloud, s.sharePath, fd, static_cast<long long>(part), nullptr, s.cancel, nullptr);
    if (!ok) {
        s.progress->status = Cloud::GetUploadErrorCode(s.cloud);
    }
    close(fd);
    return ok;
}
}  // namespace

size_t RelayUploadReadCallback(char* data, size_t size, size_t count, void* userdata) {
    XferContext* ctx = userdata ? static_cast<XferContext*>(static_cast<XferCallbackData*>(userdata)) : nullptr;
    RelayUploadState& s = gUpload;
    if (!ctx || !s.progress) {
        return CURL_READFUNC_ABORT;
    }
    if (ctx->cancel && ctx->cancel() != 0) {
        VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
        return CURL_READFUNC_ABORT;
    }
    const size_t room = size * count;
    size_t wanted;
    if (s.throttle) {
        const long long t =
            s.throttle(static_cast<unsigned long long>(s.lastRead), s.progress->consumed, s.progress->length);
        wanted = (t != 0 && t > 0 && static_cast<unsigned long long>(t) <= room) ? static_cast<size_t>(t) : room;
    } else {
        wanted = kTailSize;
    }
    if (wanted > room) {
        wanted = room;
    }
    if (ctx->limited && wanted > ctx->chunkLeft) {
        wanted = ctx->chunkLeft;
    }
    // Never more than the size the upload announced: libcurl would send bytes past its
    // Content-Length.
    if (ctx->total != 0 && wanted > ctx->total - std::min(ctx->done, ctx->total)) {
        wanted = static_cast<size_t>(ctx->total - std::min(ctx->done, ctx->total));
    }

    if (s.progress->consumed >= s.tailStart) {
        s.inTail = true;
    }
    size_t n;
    if (!s.inTail) {
        // Streamed reads stop where the tail begins, so the delimiter always lands in the tail.
        const unsigned long long beforeTail = s.tailStart - s.progress->consumed;
        if (wanted > beforeTail) {
            wanted = static_cast<size_t>(beforeTail);
        }
        const ssize_t got = wanted == 0 ? 0 : ReadStdinWithTimeout(s.stdinFd, data, wanted);
        if (got < 0) {
            return CURL_READFUNC_ABORT;
        }
        n = static_cast<size_t>(got);
    } else {
        if (!s.tailLoaded && !LoadTail(ctx)) {
            return CURL_READFUNC_ABORT;
        }
        if (!s.tail) {
            return CURL_READFUNC_ABORT;
        }
        const size_t left = s.tailLimit > s.tailOffset ? s.tailLimit - s.tailOffset : 0;
        n = wanted < left ? wanted : left;
        if (n == 0 && wanted != 0 && ctx->done < ctx->total) {
            // The part ended before the length the upload announced: fail now rather than let
            // the upload wait for the rest until the low-speed limit.
            VFS_LOGE("The part ended %llu bytes before the announced size", ctx->total - ctx->done);
            return CURL_READFUNC_ABORT;
        }
        memcpy(data, s.tail + s.tailOffset, n);
        s.tailOffset += n;
    }
    s.lastRead = static_cast<int>(n);
    s.progress->consumed += n;
    if (s.counter) {
        *s.counter += n;
    }
    if (ctx->limited) {
        ctx->chunkLeft -= static_cast<uint32_t>(n);
    }
    ctx->done += n;
    if (s.progressCb) {
        s.progressCb(s.progress->consumed, s.progress->length);
    }
    return n;
}

bool Cloud::RelayUploadInit(Cloud* cloud, const char* sharePath, _tag_cgi_upload_progress_* progress,
                            const char* delimiter, RelayProgressCallback progressCb, XferCancelCallback cancel,
                            RelayThrottleCallback throttle, unsigned long long* counter, long long size) {
    RelayUploadState& s = gUpload;
    if (!progress || !counter) {
        VFS_LOGE("Bad parameter, progress=%p, counter=%p", static_cast<void*>(progress), static_cast<void*>(counter));
        return false;
    }
    if (!cloud || !sharePath || !delimiter) {
        VFS_LOGE("Bad parameter, cloud=%p", static_cast<void*>(cloud));
        progress->status = UPLOAD_STATUS_FAILED;
        return false;
    }
    free(s.tail);
    s = RelayUploadState();
    s.cloud = cloud;
    s.sharePath = sharePath;
    s.progress = progress;
    s.progressCb = progressCb;
    s.counter = counter;
    s.cancel = cancel;
    s.throttle = throttle;
    s.lastRead = 0;
    s.tailStart = progress->length > kTailSize ? progress->length - kTailSize : 0;
    s.delimiterLen = static_cast<size_t>(snprintf(s.delimiter, sizeof(s.delimiter), "\r\n%s", delimiter));
    if (s.delimiterLen >= sizeof(s.delimiter)) {
        s.delimiterLen = sizeof(s.delimiter) - 1;
    }
    s.size = size;
    s.total = size == -1 ? progress->length : static_cast<unsigned long long>(size);
    s.stdinFd = fileno(stdin);
    if (s.stdinFd < 0) {
        progress->status = UPLOAD_STATUS_FAILED;
        VFS_LOGE("failed to get fileno of stdin, errno=%s", strerror(errno));
        return false;
    }
    FD_ZERO(&s.readSet);
    FD_SET(s.stdinFd, &s.readSet);
    return true;
}

bool Cloud::RelayUploadFile() {
    RelayUploadState& s = gUpload;
    if (!s.progress || !s.cloud || !s.sharePath) {
        if (s.progress) {
            s.progress->status = UPLOAD_STATUS_FAILED;
        }
        VFS_LOGE("Relayed upload is not prepared");
        return false;
    }
    XferContext* ctx = NewXferContext(nullptr, s.cancel, nullptr);
    if (!ctx) {
        s.progress->status = UPLOAD_STATUS_FAILED;
        return false;
    }
    if (s.size == -1) {
        // Unknown size: the length announced to the cloud must be the part's own, or the upload
        // waits for bytes that never come. When the rest of the body lies within the tail, the
        // tail is read first; otherwise the part is spooled to learn its length.
        if (s.progress->consumed < s.tailStart) {
            delete ctx;
            return SpoolAndUpload();
        }
        s.inTail = true;
        if (!LoadTail(ctx)) {
            if (s.progress->status == 0) {
                s.progress->status = UPLOAD_STATUS_FAILED;
            }
            free(s.tail);
            s.tail = nullptr;
            delete ctx;
            return false;
        }
        s.total = s.tailLimit;
    }
    ctx->total = ctx->remaining = s.total;
    XferCancelScope cancelScope(s.cancel);
    XferData xfer{&RelayUploadReadCallback, XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(ctx), nullptr};

    Json::Value params(Json::objectValue);
    params["total_bytes"] = static_cast<Json::UInt64>(s.total);
    params["filesize"] = static_cast<Json::Int64>(s.size);
    s.cloud->GetMetaDataByURI(s.sharePath, params, "Upload");
    const bool ok = s.cloud->Upload(&xfer, params);
    if (!ok) {
        s.progress->status = GetUploadErrorCode(s.cloud);
    }
    free(s.tail);
    s.tail = nullptr;
    delete ctx;
    return ok;
}

int Cloud::GetUploadErrorCode(Cloud* cloud) {
    if (!cloud) {
        return UPLOAD_STATUS_FAILED;
    }
    switch (cloud->GetErrorCode()) {
        case VELMVFS::VFS_ERR_ACCESS_REFUSED:
        case VELMVFS::VFS_ERR_THROTTLED:
            return UPLOAD_STATUS_REFUSED;
        case VELMVFS::VFS_ERR_FORBIDDEN:
        case VELMVFS::VFS_ERR_PERMISSION_DENIED:
            return UPLOAD_STATUS_NO_PERMISSION;
        case VELMVFS::VFS_ERR_QUOTA_EXCEEDED:
        case VELMVFS::VFS_ERR_NO_SPACE:
            return UPLOAD_STATUS_NO_SPACE;
        case VELMVFS::VFS_ERR_FILE_TOO_LARGE:
            return UPLOAD_STATUS_TOO_LARGE;
        case VELMVFS::VFS_ERR_INVALID_NAME:
            return UPLOAD_STATUS_INVALID_NAME;
        case VELMVFS::VFS_ERR_NOT_FOUND:
            return UPLOAD_STATUS_NOT_FOUND;
        default:
            return UPLOAD_STATUS_FAILED;
    }
}

bool Cloud::RelayDownloadInit(Cloud* cloud, const char* sharePath, XferThrottleCallback throttle,
                              const std::string& mimeType) {
    if (!sharePath || !cloud) {
        VFS_LOGE("Bad parameter");
        return false;
    }
    RelayDownloadState& d = gDownload;
    d = RelayDownloadState();
    d.cloud = cloud;
    d.sharePath = sharePath;
    d.throttle = throttle;
    d.mimeType = mimeType;
    if (!mimeType.empty()) {
        d.action += "=" + mimeType;
    }
    cloud->GetMetaDataByURI(d.sharePath, d.params, d.action);
    return true;
}

bool Cloud::RelayDownloadGetFileSizeAndMimeType(long long* size, std::string& mimeType) {
    RelayDownloadState& d = gDownload;
    if (!d.cloud || !size) {
        return false;
    }
    if (d.mimeType.empty()) {
        if (!d.cloud->GetFileSize(d.sharePath, size)) {
            return false;
        }
    } else {
        *size = 0;  // an exported document has no size in advance
    }
    mimeType = d.mimeType;
    return true;
}

bool Cloud::RelayDownloadFile(int fd, long long from, long long to) {
    RelayDownloadState& d = gDownload;
    if (!d.cloud || fd < 0 || from < 0 || to < from) {
        VFS_LOGE("Bad parameter, fd=%d, from=%lld, to=%lld", fd, from, to);
        return false;
    }
    XferContext* ctx = NewXferContext(nullptr, nullptr, d.throttle);
    if (!ctx) {
        d.cloud->SetError(VELMVFS::VFS_ERR_UNKNOWN, "Alloc Memory Fail");
        return false;
    }
    ctx->fd = fd;
    ctx->total = ctx->remaining = static_cast<unsigned long long>(to - from);
    ctx->wantedFrom = from;
    XferCancelScope cancelScope(nullptr);
    XferData xfer{&FileWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(ctx), nullptr};
    d.params["from_bytes"] = static_cast<Json::Int64>(from);
    d.params["len"] = static_cast<Json::Int64>(to - from);
    bool ok = d.cloud->Download(&xfer, d.params);
    if (ok && to > from && ctx->done != static_cast<unsigned long long>(to - from)) {
        // A range the server ended early (an answer without a length) is no success.
        VFS_LOGE("Download ended at %llu of %lld bytes", ctx->done, to - from);
        d.cloud->SetError(VELMVFS::VFS_ERR_RECEIVE_FAILED, "the body ended before the range's end");
        VFS_SET_VELMERR(PLAT_ERR_REQUEST_FAILED);
        ok = false;
    }
    delete ctx;
    return ok;
}

}  // namespace VELMCloud
