// The transfer engine: uploads from and downloads to a descriptor, downloads into a caller's
// buffer, and cloud-to-cloud copies through two threads that hand over one chunk at a time.
#include "cloud/cloud_transfer.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vfs/log.h"
#include "vfs/sleep.h"
#include "velm/platform.h"
#include "vfs/platform_numbers.h"

namespace VELMCloud {

namespace {

// A count that tells libcurl the write failed.
inline size_t WriteFailure(size_t n) {
    return n == 0 ? 1 : 0;
}

inline unsigned long long CountDown(unsigned long long value, unsigned long long n) {
    return value > n ? value - n : 0;
}

inline XferContext* ContextOf(void* userdata) {
    return userdata ? static_cast<XferContext*>(static_cast<XferCallbackData*>(userdata)) : nullptr;
}

bool AskCancel(XferCancelCallback cancel) {
    if (cancel && cancel() != 0) {
        VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
        return true;
    }
    return false;
}

// The throttle of a receiving step: asked with (bytes of this step, bytes done); its answer
// sizes the receive buffer of the next request (libcurl refuses a change while a transfer
// runs), and the callback paces the transfer by its own waiting.
void ThrottleStep(XferContext* ctx, size_t n, unsigned long long done) {
    if (ctx->throttle) {
        ctx->lastThrottle = ctx->throttle(n, done);
    }
}

// A web server that answers a request for a later byte range with the whole file (200
// instead of 206) would put the file's first bytes where later ones belong.
bool RangeHonoured(XferContext* ctx) {
    if (ctx->rangeChecked) {
        return true;
    }
    ctx->rangeChecked = true;
    if (ctx->wantedFrom <= 0 || !ctx->curl) {
        return true;
    }
    char* url = nullptr;
    long status = 0;
    if (curl_easy_getinfo(ctx->curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url ||
        strncasecmp(url, "http", 4) != 0) {
        return true;
    }
    if (curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        return true;
    }
    VFS_LOGE("Server ignored the range from %lld, refused", ctx->wantedFrom);
    VFS_SET_VELMERR(PLAT_ERR_BUFFER_TOO_SMALL);
    return false;
}

bool ReadPos(int fd, long long* pos) {
    const off64_t p = lseek64(fd, 0, SEEK_CUR);
    if (p < 0) {
        VFS_LOGE("Failed to get pos %m");
        return false;
    }
    *pos = p;
    return true;
}

bool NoResume(int code) {
    switch (code) {
        case VELMVFS::VFS_ERR_ACCESS_REFUSED:
        case VELMVFS::VFS_ERR_FORBIDDEN:
        case VELMVFS::VFS_ERR_CANCELLED:
        case VELMVFS::VFS_ERR_TOO_MANY_CONNECTIONS:
        case VELMVFS::VFS_ERR_THROTTLED:
        case VELMVFS::VFS_ERR_PERMISSION_DENIED:
        case VELMVFS::VFS_ERR_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

XferContext* NewXferContext(XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle) {
    XferContext* ctx = new (std::nothrow) XferContext();
    if (!ctx) {
        VFS_LOGE("Alloc Memory Fail");
        return nullptr;
    }
    ctx->progress = progress;
    ctx->cancel = cancel;
    ctx->throttle = throttle;
    return ctx;
}

XferCancelScope::XferCancelScope(XferCancelCallback cancel) : _previous(APIHandler::GetCancelHook()) {
    APIHandler::SetCancelHook(cancel);
}

XferCancelScope::~XferCancelScope() {
    APIHandler::SetCancelHook(_previous);
}

long ReceiveBufferFor(long long answer) {
    return (answer >= 1 && answer <= kMaxReceiveBuffer) ? static_cast<long>(answer) : kMaxReceiveBuffer;
}

void SetFileErrorNumber(int err, bool write) {
    switch (err) {
        case EIO:
        case EBADF:
            VFS_SET_VELMERR(PLAT_ERR_IO);
            return;
        case EFAULT:
            VFS_SET_VELMERR(PLAT_ERR_PERMISSION);
            return;
        case ENOSPC:
            if (write) {
                VFS_SET_VELMERR(PLAT_ERR_NO_SPACE);
                return;
            }
            break;
        case EDQUOT:
            if (write) {
                VFS_SET_VELMERR(PLAT_ERR_QUOTA);
                return;
            }
            break;
        default:
            break;
    }
    if (write) {
        VFS_LOGE("Unable to writefile, errno=%d(%s)", err, strerror(err));
    } else {
        VFS_LOGE("Unable to readfile, errno=%d(%s)", err, strerror(err));
    }
    VFS_SET_VELMERR(PLAT_ERR_SYSTEM);
}

void SetLibErrorByVfsError(int code) {
    int number;
    switch (code) {
        case VELMVFS::VFS_ERR_ACCESS_REFUSED:
        case VELMVFS::VFS_ERR_PERMISSION_DENIED:
            number = PLAT_ERR_PERMISSION;
            break;
        case VELMVFS::VFS_ERR_BAD_REQUEST:
        case VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST:
            number = PLAT_ERR_REQUEST_REFUSED;
            break;
        case VELMVFS::VFS_ERR_QUOTA_EXCEEDED:
        case VELMVFS::VFS_ERR_NO_SPACE:
            number = PLAT_ERR_NO_SPACE;
            break;
        case VELMVFS::VFS_ERR_EXISTS:
            number = PLAT_ERR_CONFLICT;
            break;
        case VELMVFS::VFS_ERR_NOT_FOUND:
            number = PLAT_ERR_IO;
            break;
        case VELMVFS::VFS_ERR_SERVER_TIMEOUT:
            number = PLAT_ERR_SERVER_BUSY;
            break;
        case VELMVFS::VFS_ERR_REMOTE_ERROR:
            number = PLAT_ERR_REMOTE;
            break;
        case VELMVFS::VFS_ERR_REMOTE_FILE_EXISTS:
            number = PLAT_ERR_FILE_EXISTS;
            break;
        default:
            number = PLAT_ERR_SYSTEM;
            break;
    }
    VFS_SET_VELMERR(number);
}

// ---------------------------------------------------------------------------------------------
// Descriptor and memory callbacks

size_t FileReadCallback(char* data, size_t size, size_t count, void* userdata) {
    XferContext* ctx = ContextOf(userdata);
    if (!ctx) {
        return CURL_READFUNC_ABORT;
    }
    if (AskCancel(ctx->cancel)) {
        return CURL_READFUNC_ABORT;
    }
    size_t wanted = size * count;
    if (ctx->throttle) {
        const long long t = ctx->throttle(wanted, ctx->done);
        if (t >= 1 && static_cast<unsigned long long>(t) <= wanted) {
            wanted = static_cast<size_t>(t);
        }
    }
    if (ctx->limited && wanted > ctx->chunkLeft) {
        wanted = ctx->chunkLeft;
    }
    ssize_t n;
    do {
        n = read(ctx->fd, data, wanted);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetFileErrorNumber(errno, false);
        return CURL_READFUNC_ABORT;
    }
    ctx->remaining = CountDown(ctx->remaining, static_cast<unsigned long long>(n));
    if (ctx->limited) {
        ctx->chunkLeft -= static_cast<uint32_t>(n);
    }
    ctx->done += static_cast<unsigned long long>(n);
    if (ctx->progress) {
        ctx->progress(static_cast<unsigned long long>(n), ctx->done);
    }
    return static_cast<size_t>(n);
}

// Restarts the body of the current request: the whole rest of the file from where the upload
// began, or, for a record limited to one chunk, the start of that chunk.
int FileSeekCallback(void* userdata, curl_off_t offset, int origin) {
    XferContext* ctx = ContextOf(userdata);
    if (!ctx || ctx->fd < 0 || origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    if (ctx->limited) {
        const uint32_t sent = ctx->chunkLength >= ctx->chunkLeft ? ctx->chunkLength - ctx->chunkLeft : 0;
        if (ctx->chunkLength == 0 || static_cast<unsigned long long>(offset) > ctx->chunkLength) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        const long long back = static_cast<long long>(offset) - static_cast<long long>(sent);
        if (lseek64(ctx->fd, back, SEEK_CUR) < 0) {
            return CURL_SEEKFUNC_FAIL;
        }
        ctx->chunkLeft = ctx->chunkLength - static_cast<uint32_t>(offset);
        ctx->remaining += static_cast<unsigned long long>(sent) - static_cast<unsigned long long>(offset);
        ctx->done = CountDown(ctx->done, static_cast<unsigned long long>(sent - offset));
        return CURL_SEEKFUNC_OK;
    }
    if (ctx->fileStart < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    if (lseek64(ctx->fd, ctx->fileStart + offset, SEEK_SET) < 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    ctx->done = static_cast<unsigned long long>(offset);
    ctx->remaining = CountDown(ctx->total, ctx->done);
    return CURL_SEEKFUNC_OK;
}

size_t FileWriteCallback(char* data, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    XferContext* ctx = ContextOf(userdata);
    if (!ctx) {
        return WriteFailure(n);
    }
    ctx->noData = false;
    if (AskCancel(ctx->cancel)) {
        return WriteFailure(n);
    }
    ThrottleStep(ctx, n, ctx->done);
    if (!RangeHonoured(ctx)) {
        return WriteFailure(n);
    }
    if (ctx->fd == -1) {
        if (!ctx->buffer) {
            VFS_LOGE("Wrong callback data");
            return WriteFailure(n);
        }
        // The buffer holds capacity bytes; whatever the server sends beyond that is refused.
        const unsigned long long room = ctx->capacity > ctx->written ? ctx->capacity - ctx->written : 0;
        if (n > room) {
            if (!ctx->overrunLogged) {
                ctx->overrunLogged = true;
                long status = 0;
                curl_off_t length = -1;
                if (ctx->curl) {
                    curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
                    curl_easy_getinfo(ctx->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                }
                VFS_LOGE("More data than asked for: %zu bytes with room for %llu of %llu, status %ld, length %lld", n,
                         room, ctx->capacity, status, static_cast<long long>(length));
            }
            VFS_SET_VELMERR(PLAT_ERR_BUFFER_TOO_SMALL);
            return WriteFailure(n);
        }
        memcpy(ctx->buffer + ctx->written, data, n);
        ctx->written += n;
    } else {
        if (ctx->buffer) {
            VFS_LOGE("Wrong callback data");
            return WriteFailure(n);
        }
        const ssize_t w = VELMWriteFileFd(ctx->fd, data, n);
        if (w < 0) {
            SetFileErrorNumber(errno, true);
            return WriteFailure(n);
        }
        if (static_cast<size_t>(w) != n) {
            VFS_SET_VELMERR(PLAT_ERR_SHORT_WRITE);
            return WriteFailure(n);
        }
    }
    ctx->remaining = CountDown(ctx->remaining, n);
    ctx->done += n;
    if (ctx->progress) {
        ctx->progress(n, ctx->done);
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Members of Cloud

bool Cloud::InitXferData(XferData* xfer) {
    if (!xfer) {
        return false;
    }
    if (!_apiHandler) {
        return false;
    }
    if (xfer->mode != XFER_MODE_DOWNLOAD && xfer->mode != XFER_MODE_UPLOAD) {
        return true;
    }
    if (xfer->callback) {
        if (xfer->mode == XFER_MODE_DOWNLOAD) {
            _apiHandler->SetWriteFunAndData(xfer->callback, nullptr);
        } else {
            _apiHandler->SetReadFunAndData(xfer->callback, nullptr);
        }
    }
    if (xfer->userdata) {
        if (xfer->mode == XFER_MODE_DOWNLOAD) {
            _apiHandler->SetWriteFunAndData(nullptr, xfer->userdata);
        } else {
            _apiHandler->SetReadFunAndData(nullptr, xfer->userdata);
        }
    }
    if (xfer->mode == XFER_MODE_UPLOAD) {
        _apiHandler->SetSeekFunAndData(xfer->seek, xfer->seek ? xfer->userdata : nullptr);
    }
    // The receive buffer of the engine's downloads is sized here, before the request runs
    // (libcurl refuses a change during a transfer). A throttled one: the last throttle answer,
    // or the largest size when there is none yet. An unthrottled download into a file: the
    // largest size, so that fewer and larger writes reach the descriptor (measured faster).
    // An unthrottled one into memory keeps libcurl's own size: there the largest size
    // measured slower (a bridge read lost up to a fifth of its speed).
    const bool ours = xfer->callback == &FileWriteCallback || xfer->callback == &RelayBufferWriteCallback;
    XferContext* ctx = ours ? ContextOf(xfer->userdata) : nullptr;
    CURL* curl = ctx && (ctx->throttle || ctx->fd >= 0) ? _apiHandler->GetCurlHandler() : nullptr;
    if (curl) {
        const CURLcode rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, ReceiveBufferFor(ctx->lastThrottle));
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set return value=%d, err=%s", rc, curl_easy_strerror(rc));
        }
    }
    return true;
}

// A transfer the provider reports as done, whose last answer still said "accepted, not done"
// (202) or "send more" (308), did not complete.
bool Cloud::TransferCompleted(bool done) {
    if (!done || !_apiHandler) {
        return done;
    }
    const Json::Value last = _apiHandler->GetError();
    if (!last.isObject() || !last["code"].isIntegral() || last["code"].asInt() != VELMVFS::VFS_ERR_PENDING) {
        return true;
    }
    VFS_LOGE("Transfer ended with status %d: the operation is not complete",
             last["response_code"].isIntegral() ? last["response_code"].asInt() : 0);
    SetError(last);
    VFS_SET_VELMERR(PLAT_ERR_REQUEST_FAILED);
    return false;
}

bool Cloud::Upload(XferData* xfer, const Json::Value& params) {
    if (xfer && xfer->userdata && _apiHandler) {
        static_cast<XferCallbackData*>(xfer->userdata)->curl = _apiHandler->GetCurlHandler();
    }
    return TransferCompleted(UploadProcess(xfer, params));
}

bool Cloud::Download(XferData* xfer, const Json::Value& params) {
    if (xfer && xfer->userdata && _apiHandler) {
        static_cast<XferCallbackData*>(xfer->userdata)->curl = _apiHandler->GetCurlHandler();
    }
    return TransferCompleted(DownloadProcess(xfer, params));
}

// ---------------------------------------------------------------------------------------------
// Upload and downloads

namespace {

// The record of a whole-file transfer through fd of size bytes (unknown when not above 0);
// null, logged or with the cloud's error set, for a bad cloud or descriptor or no memory.
XferContext* NewFileXferContext(Cloud* cloud, int fd, long long size, XferProgressCallback progress,
                                XferCancelCallback cancel, XferThrottleCallback throttle) {
    if (!cloud || fd < 0) {
        VFS_LOGE("Bad parameter, cloud=%p, fd=%d", static_cast<void*>(cloud), fd);
        return nullptr;
    }
    XferContext* ctx = NewXferContext(progress, cancel, throttle);
    if (!ctx) {
        cloud->SetError(VELMVFS::VFS_ERR_UNKNOWN, "Alloc Memory Fail");
        return nullptr;
    }
    ctx->fd = fd;
    ctx->total = ctx->remaining = size > 0 ? static_cast<unsigned long long>(size) : 0;
    return ctx;
}

}  // namespace

bool Cloud::UploadFile(Cloud* cloud, const std::string& sharePath, int fd, long long size,
                       XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle) {
    XferContext* ctx = NewFileXferContext(cloud, fd, size, progress, cancel, throttle);
    if (!ctx) {
        return false;
    }
    ReadPos(fd, &ctx->fileStart);
    XferCancelScope cancelScope(cancel);
    XferData xfer{&FileReadCallback, XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(ctx), &FileSeekCallback};

    Json::Value params(Json::objectValue);
    params["total_bytes"] = static_cast<Json::Int64>(size);
    params["filesize"] = static_cast<Json::Int64>(size);
    cloud->GetMetaDataByURI(sharePath, params, "Upload");
    const bool ok = cloud->Upload(&xfer, params);
    delete ctx;
    return ok;
}

bool Cloud::DownloadFile(Cloud* cloud, const std::string& sharePath, int fd, long long size,
                         XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle) {
    XferContext* ctx = NewFileXferContext(cloud, fd, size, progress, cancel, throttle);
    if (!ctx) {
        return false;
    }
    XferCancelScope cancelScope(cancel);
    XferData xfer{&FileWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(ctx), nullptr};

    Json::Value params(Json::objectValue);
    cloud->GetMetaDataByURI(sharePath, params, "Download");

    bool ok = false;
    long long start = 0;
    if (ReadPos(fd, &start)) {
        const int tries = size < 0 ? 1 : kDownloadTries;
        for (int k = 1; k <= tries; ++k) {
            long long before = 0;
            if (!ReadPos(fd, &before)) {
                break;
            }
            ctx->wantedFrom = before - start;
            ctx->rangeChecked = false;
            ctx->noData = true;  // tells the provider whether this try reached the file
            const bool sent = cloud->Download(&xfer, params);
            if (sent && size < 0) {
                ok = true;
                break;
            }
            if (!sent && (NoResume(cloud->GetErrorCode()) || size < 0)) {
                break;
            }
            // Whether the body is whole is the transfer's own count, not the descriptor's
            // position: a character device such as /dev/null keeps none. (Also after a failed
            // try: the whole file arrived.)
            const long long counted = static_cast<long long>(ctx->done);
            if (counted == size) {
                ok = true;
                break;
            }
            long long after = 0;
            if (!ReadPos(fd, &after)) {
                break;
            }
            if (sent) {
                // An answer without a length that the server ended early is no success: the
                // rest is asked for as after a cut.
                VFS_LOGE("Download ended at %lld of %lld bytes", counted, size);
                cloud->SetError(VELMVFS::VFS_ERR_RECEIVE_FAILED, "the body ended before the file's size");
                VFS_SET_VELMERR(PLAT_ERR_REQUEST_FAILED);
            }
            // What this transfer wrote so far: the file may have held other bytes before it.
            const long long got = after - start;
            if (got == size) {
                ok = true;
                break;
            }
            if (got > size || after - before < kMinResumeGain) {
                VFS_LOGE("Size is wrong, %llu, %llu", static_cast<unsigned long long>(after),
                         static_cast<unsigned long long>(before));
                break;
            }
            if (k == tries) {
                break;
            }
            params["from_bytes"] = static_cast<Json::Int64>(got);
            params["len"] = static_cast<Json::Int64>(size - got);
            VELMVFS::Utils::SleepFor(kResumeWaitSeconds);
        }
    }
    delete ctx;
    return ok;
}

bool Cloud::DownloadFileToBuffer(Cloud* cloud, const std::string& url, char* buffer, long long offset, long long length,
                                 long long* got, XferProgressCallback progress, XferCancelCallback cancel,
                                 XferThrottleCallback throttle) {
    if (!cloud || !buffer || offset < 0 || length <= 0) {
        VFS_LOGE("Bad parameter, offset=%lld, length=%lld", offset, length);
        if (cloud) {
            cloud->SetError(VELMVFS::VFS_ERR_BAD_PARAMETER, "bad buffer or range");
        }
        return false;
    }
    XferContext* ctx = NewXferContext(progress, cancel, throttle);
    if (!ctx) {
        cloud->SetError(VELMVFS::VFS_ERR_UNKNOWN, "Alloc Memory Fail");
        return false;
    }
    ctx->buffer = buffer;
    ctx->capacity = static_cast<unsigned long long>(length);
    ctx->total = ctx->remaining = static_cast<unsigned long long>(length);
    ctx->wantedFrom = offset;
    XferCancelScope cancelScope(cancel);
    XferData xfer{&FileWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(ctx), nullptr};

    Json::Value params(Json::objectValue);
    params["url"] = url;
    params["from_bytes"] = static_cast<Json::Int64>(offset);
    params["len"] = static_cast<Json::Int64>(length);
    const bool ok = cloud->Download(&xfer, params);
    if (ok && got) {
        *got = static_cast<long long>(ctx->written);
    }
    delete ctx;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Cloud-to-cloud copy

namespace {

using Clock = std::chrono::steady_clock;

bool CopyCancelled(CopyShared* copy) {
    if (AskCancel(copy->cancel)) {
        return true;
    }
    if (!VLIBCProcAlive(copy->owner)) {
        VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
        return true;
    }
    return false;
}

struct CopyThreadRecord {
    Cloud* cloud = nullptr;
    Json::Value* params = nullptr;
    CopyShared* copy = nullptr;
    XferThrottleCallback throttle = nullptr;
    bool ok = false;
};

void* CopyFileUploadThread(void* arg) {
    CopyThreadRecord* rec = static_cast<CopyThreadRecord*>(arg);
    if (!rec || !rec->cloud || !rec->copy) {
        return nullptr;
    }
    CopyShared* copy = rec->copy;
    XferCancelScope cancelScope(copy->cancel);
    XferContext* ctx = NewXferContext(nullptr, nullptr, nullptr);
    bool ok = false;
    {
        std::unique_lock<std::mutex> lock(copy->mu);
        // The upload starts with the first chunk, when the source's length is known.
        const auto deadline = Clock::now() + std::chrono::seconds(kCopyWaitSeconds);
        while (ctx && copy->state == RELAY_STATE_WANT_DATA && !copy->downloadEnded) {
            if (copy->wakeUpload.wait_until(lock, deadline) == std::cv_status::timeout &&
                copy->state == RELAY_STATE_WANT_DATA && !copy->downloadEnded) {
                VFS_LOGE("timeout");
                rec->cloud->SetError(VELMVFS::VFS_ERR_TIMEOUT, "timeout");
                copy->state = RELAY_STATE_ABORT;
                break;
            }
        }
        if (ctx && copy->state == RELAY_STATE_CHUNK_READY && copy->remaining == 0) {
            // Neither the caller nor the source's answer gave a length: an upload of 0 bytes
            // would replace the target with an empty file. Refused before the target is
            // touched.
            VFS_LOGE("Copy of unknown size refused: the source sent no length");
            rec->cloud->SetError(VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST, "the source's size is unknown");
            copy->state = RELAY_STATE_ABORT;
            copy->wakeDownload.notify_all();
        } else if (ctx && copy->state != RELAY_STATE_ABORT) {
            (*rec->params)["total_bytes"] = static_cast<Json::UInt64>(copy->remaining);
            ok = true;
        }
    }
    if (ok) {
        ctx->copy = copy;
        XferData xfer{&RelayBufferReadCallback, XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(ctx), nullptr};
        ok = rec->cloud->Upload(&xfer, *rec->params);
        if (ok) {
            VFS_SET_VELMERR(0);
        }
    }
    {
        std::lock_guard<std::mutex> lock(copy->mu);
        copy->state = ok ? RELAY_STATE_UPLOAD_DONE : RELAY_STATE_ABORT;
        copy->wakeDownload.notify_all();
    }
    rec->ok = ok;
    delete ctx;
    return nullptr;
}

void* CopyFileDownloadThread(void* arg) {
    CopyThreadRecord* rec = static_cast<CopyThreadRecord*>(arg);
    if (!rec || !rec->cloud || !rec->copy) {
        return nullptr;
    }
    CopyShared* copy = rec->copy;
    XferCancelScope cancelScope(copy->cancel);
    XferContext* ctx = NewXferContext(nullptr, nullptr, rec->throttle);
    bool ok = false;
    if (ctx) {
        ctx->copy = copy;
        XferData xfer{&RelayBufferWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(ctx), nullptr};
        ok = rec->cloud->Download(&xfer, *rec->params);
        if (ok) {
            VFS_SET_VELMERR(0);
        }
    }
    {
        std::lock_guard<std::mutex> lock(copy->mu);
        copy->downloadEnded = true;
        if (!ok) {
            copy->state = RELAY_STATE_ABORT;
        } else if (copy->state == RELAY_STATE_WANT_DATA) {
            copy->state = RELAY_STATE_DOWNLOAD_DONE;
        }
        copy->wakeUpload.notify_all();
    }
    rec->ok = ok;
    delete ctx;
    return nullptr;
}

// Marks the copy aborted from a callback and wakes the other side.
void AbortCopy(CopyShared* copy, bool fromUpload) {
    std::lock_guard<std::mutex> lock(copy->mu);
    if (!fromUpload || (copy->state != RELAY_STATE_ABORT && copy->state != RELAY_STATE_DOWNLOAD_DONE)) {
        copy->state = RELAY_STATE_ABORT;
    }
    copy->wakeUpload.notify_all();
    copy->wakeDownload.notify_all();
}

}  // namespace

size_t RelayBufferWriteCallback(char* data, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    XferContext* ctx = ContextOf(userdata);
    CopyShared* copy = ctx ? ctx->copy : nullptr;
    if (!copy) {
        return WriteFailure(n);
    }
    ctx->noData = false;
    {
        std::lock_guard<std::mutex> lock(copy->mu);
        if (copy->firstWrite) {
            copy->firstWrite = false;
            if (ctx->curl) {
                curl_off_t length = -1;
                if (curl_easy_getinfo(ctx->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
                    VFS_LOGE("Failed to get download content length");
                } else if (length != -1) {
                    copy->remaining = static_cast<unsigned long long>(length);
                }
            }
        }
    }
    if (CopyCancelled(copy) || !data) {
        AbortCopy(copy, false);
        return WriteFailure(n);
    }
    {
        std::unique_lock<std::mutex> lock(copy->mu);
        const auto deadline = Clock::now() + std::chrono::seconds(kCopyWaitSeconds);
        while (copy->state == RELAY_STATE_CHUNK_READY) {
            if (copy->wakeDownload.wait_until(lock, deadline) == std::cv_status::timeout &&
                copy->state == RELAY_STATE_CHUNK_READY) {
                VFS_LOGE("timeout");
                break;
            }
        }
        if (copy->state != RELAY_STATE_WANT_DATA) {
            // Aborted, timed out, or the upload is over and wants nothing more.
            lock.unlock();
            AbortCopy(copy, false);
            return WriteFailure(n);
        }
    }
    if (CopyCancelled(copy)) {
        AbortCopy(copy, false);
        return WriteFailure(n);
    }
    ThrottleStep(ctx, n, 0);
    std::lock_guard<std::mutex> lock(copy->mu);
    if (copy->state != RELAY_STATE_WANT_DATA) {
        copy->state = RELAY_STATE_ABORT;
        copy->wakeUpload.notify_all();
        return WriteFailure(n);
    }
    if (copy->chunkSize < n + 1) {
        char* grown = static_cast<char*>(realloc(copy->chunk, n + 1));
        if (!grown) {
            VFS_LOGE("Alloc Memory Fail");
            copy->state = RELAY_STATE_ABORT;
            copy->wakeUpload.notify_all();
            return WriteFailure(n);
        }
        copy->chunk = grown;
        copy->chunkSize = n + 1;
    }
    memcpy(copy->chunk, data, n);
    copy->chunkLen = n;
    copy->chunkOffset = 0;
    copy->state = RELAY_STATE_CHUNK_READY;
    copy->wakeUpload.notify_all();
    return n;
}

size_t RelayBufferReadCallback(char* data, size_t size, size_t count, void* userdata) {
    XferContext* ctx = ContextOf(userdata);
    CopyShared* copy = ctx ? ctx->copy : nullptr;
    if (!copy) {
        return CURL_READFUNC_ABORT;
    }
    if (CopyCancelled(copy) || !data) {
        AbortCopy(copy, true);
        return CURL_READFUNC_ABORT;
    }
    {
        std::unique_lock<std::mutex> lock(copy->mu);
        const auto deadline = Clock::now() + std::chrono::seconds(kCopyWaitSeconds);
        while (copy->state == RELAY_STATE_WANT_DATA && !copy->downloadEnded) {
            if (copy->wakeUpload.wait_until(lock, deadline) == std::cv_status::timeout &&
                copy->state == RELAY_STATE_WANT_DATA && !copy->downloadEnded) {
                VFS_LOGE("timeout");
                copy->state = RELAY_STATE_ABORT;
                copy->wakeDownload.notify_all();
                return CURL_READFUNC_ABORT;
            }
        }
        if (copy->state == RELAY_STATE_ABORT) {
            return CURL_READFUNC_ABORT;
        }
    }
    if (CopyCancelled(copy)) {
        AbortCopy(copy, true);
        return CURL_READFUNC_ABORT;
    }
    size_t copied = 0;
    unsigned long long done = 0;
    {
        std::lock_guard<std::mutex> lock(copy->mu);
        if (copy->state == RELAY_STATE_ABORT) {
            return CURL_READFUNC_ABORT;
        }
        size_t wanted = size * count;
        if (ctx->limited && wanted > ctx->chunkLeft) {
            wanted = ctx->chunkLeft;
        }
        // Only a chunk that is ready is read: the download's end never makes the last chunk
        // count twice.
        if (copy->remaining != 0 && wanted != 0 && copy->state == RELAY_STATE_CHUNK_READY) {
            if (copy->chunkOffset > copy->chunkLen) {
                VFS_LOGE("Wrong size, %zu %zu", copy->chunkLen, copy->chunkOffset);
                copy->state = RELAY_STATE_ABORT;
                copy->wakeDownload.notify_all();
                return CURL_READFUNC_ABORT;
            }
            const size_t left = copy->chunkLen - copy->chunkOffset;
            copied = wanted < left ? wanted : left;
            if (copied > copy->remaining) {
                VFS_LOGE("Wrong size, %llu %zu %zu %zu", copy->remaining, copied, copy->chunkLen, copy->chunkOffset);
                copy->state = RELAY_STATE_ABORT;
                copy->wakeDownload.notify_all();
                return CURL_READFUNC_ABORT;
            }
            memcpy(data, copy->chunk + copy->chunkOffset, copied);
            copy->chunkOffset += copied;
            if (copy->chunkOffset == copy->chunkLen) {
                copy->chunkOffset = 0;
                copy->chunkLen = 0;
            }
            copy->remaining -= copied;
            if (ctx->limited) {
                ctx->chunkLeft -= static_cast<uint32_t>(copied);
            }
            copy->done += copied;
        }
        if (copied == 0 && wanted != 0 && copy->remaining != 0 && copy->downloadEnded &&
            copy->state != RELAY_STATE_CHUNK_READY) {
            // The source ended before the length the upload announced: the upload must not
            // end as if it were complete, nor wait for bytes that never come.
            VFS_LOGE("Source ended %llu bytes before the announced size", copy->remaining);
            copy->state = RELAY_STATE_ABORT;
            copy->wakeDownload.notify_all();
            return CURL_READFUNC_ABORT;
        }
        done = copy->done;
        if (copy->state == RELAY_STATE_CHUNK_READY && copy->chunkLen == 0) {
            // The chunk is used up: the download side may put the next one.
            copy->state = copy->downloadEnded ? RELAY_STATE_DOWNLOAD_DONE : RELAY_STATE_WANT_DATA;
            copy->wakeDownload.notify_all();
        }
    }
    if (copy->progress && copied) {
        copy->progress(copied, done);
    }
    return copied;
}

bool Cloud::CopyFile(Cloud* src, Cloud* dst, const std::string& srcPath, const std::string& dstPath, long long size,
                     XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle) {
    if (!src || !dst) {
        VFS_LOGE("Bad parameter, src=%p, dst=%p", static_cast<void*>(src), static_cast<void*>(dst));
        return false;
    }
    CopyShared* copy = new (std::nothrow) CopyShared();
    if (!copy) {
        VFS_LOGE("Alloc Memory Fail");
        return false;
    }
    copy->progress = progress;
    copy->cancel = cancel;
    copy->total = copy->remaining = size > 0 ? static_cast<unsigned long long>(size) : 0;
    copy->firstWrite = true;
    copy->owner = getpid();
    XferCancelScope cancelScope(cancel);

    Json::Value upParams(Json::objectValue);
    upParams["total_bytes"] = static_cast<Json::Int64>(size);
    upParams["filesize"] = static_cast<Json::Int64>(size);
    dst->GetMetaDataByURI(dstPath, upParams, "Upload");
    Json::Value downParams(Json::objectValue);
    src->GetMetaDataByURI(srcPath, downParams, "Download");

    CopyThreadRecord up;
    up.cloud = dst;
    up.params = &upParams;
    up.copy = copy;
    CopyThreadRecord down;
    down.cloud = src;
    down.params = &downParams;
    down.copy = copy;
    down.throttle = throttle;

    pthread_t upThread, downThread;
    bool ok = true;
    int rc = pthread_create(&upThread, nullptr, &CopyFileUploadThread, &up);
    if (rc != 0) {
        VFS_LOGE("Couldn't run thread, errno %d\n", rc);
        ok = false;
    } else {
        rc = pthread_create(&downThread, nullptr, &CopyFileDownloadThread, &down);
        if (rc != 0) {
            VFS_LOGE("Couldn't run thread, errno %d\n", rc);
            // The upload thread waits for a first chunk: end it before its records go away.
            AbortCopy(copy, false);
            pthread_join(upThread, nullptr);
            ok = false;
        } else {
            pthread_join(upThread, nullptr);
            pthread_join(downThread, nullptr);
        }
    }

    if (ok) {
        // A side whose transfer succeeded is not blamed for an error record of an earlier call.
        if (!down.ok) {
            const int code = src->GetErrorCode();
            SetLibErrorByVfsError(code);
            VFS_LOGE("Download Failed, err:%s, velmerr=%x", LogSafeError(src->GetError()).c_str(), VLIBCErrGet());
            ok = false;
        } else if (!up.ok) {
            const int code = dst->GetErrorCode();
            SetLibErrorByVfsError(code);
            VFS_LOGE("Upload Failed, err:%s, velmerr=%x", LogSafeError(dst->GetError()).c_str(), VLIBCErrGet());
            ok = false;
        }
    }
    free(copy->chunk);
    copy->chunk = nullptr;
    delete copy;
    return ok;
}

}  // namespace VELMCloud
