// Internal parts of the transfer engine shared by the transfer calls and the relayed web
// transfers: the per-transfer record the libcurl callbacks work on and the callbacks.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {

// Copy handshake states.
enum {
    RELAY_STATE_CHUNK_READY = 0,
    RELAY_STATE_WANT_DATA = 1,
    RELAY_STATE_ABORT = 2,
    RELAY_STATE_UPLOAD_DONE = 3,
    RELAY_STATE_DOWNLOAD_DONE = 4,
};

// The largest receive buffer a throttle answer may ask for.
constexpr long kMaxReceiveBuffer = 131072;
// A resumed download must have gained at least this much in the failed try.
constexpr long long kMinResumeGain = 1048576;
constexpr int kDownloadTries = 50;
constexpr double kResumeWaitSeconds = 3;
constexpr int kCopyWaitSeconds = 90;

struct CopyShared;

// One transfer's own record. It starts with the record the providers see (they set the chunk
// fields and read the no-data flag); everything else the callbacks need lives here too, so
// transfers running at once in several threads never share counters or callbacks.
struct XferContext : XferCallbackData {
    XferProgressCallback progress = nullptr;
    XferCancelCallback cancel = nullptr;
    XferThrottleCallback throttle = nullptr;
    unsigned long long total = 0;      // the transfer's size (0 when unknown)
    unsigned long long remaining = 0;  // bytes still to pass
    unsigned long long done = 0;       // bytes passed
    // Upload from a descriptor: where the body starts, so a resent request sends it again.
    long long fileStart = -1;
    // Download: the first byte asked of the server; a web server that answers such a request
    // with the whole file (status 200) is refused at the first write.
    long long wantedFrom = 0;
    bool rangeChecked = false;
    // The last throttle answer; it sizes the receive buffer of the next request.
    long long lastThrottle = 0;
    bool overrunLogged = false;
    CopyShared* copy = nullptr;  // the two sides of a cloud-to-cloud copy
};

// The hand-over between the two threads of one copy; every member below the condition
// variables is used under the mutex only.
struct CopyShared {
    std::mutex mu;
    std::condition_variable wakeDownload;
    std::condition_variable wakeUpload;
    int state = RELAY_STATE_WANT_DATA;
    bool downloadEnded = false;  // the download thread's transfer is over (either way)
    char* chunk = nullptr;
    size_t chunkSize = 0;  // allocated bytes
    size_t chunkLen = 0;
    size_t chunkOffset = 0;
    unsigned long long remaining = 0;
    unsigned long long total = 0;
    unsigned long long done = 0;
    bool firstWrite = true;
    pid_t owner = 0;
    XferProgressCallback progress = nullptr;
    XferCancelCallback cancel = nullptr;
};

// Makes a zeroed record for one transfer with its callbacks; null when memory is short.
XferContext* NewXferContext(XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle);
// Gives the requests of the calling thread the transfer's cancel question for as long as the
// transfer runs; the question that was there before comes back when the scope ends, so a
// transfer's cancel never reaches the listings and account requests that follow it.
class XferCancelScope {
public:
    explicit XferCancelScope(XferCancelCallback cancel);
    ~XferCancelScope();
    XferCancelScope(const XferCancelScope&) = delete;
    XferCancelScope& operator=(const XferCancelScope&) = delete;

private:
    APIHandler::CancelHook _previous;
};
// The receive buffer size for a throttle answer: t when 1 <= t <= 131072, else 131072.
long ReceiveBufferFor(long long answer);
// The platform error number for a failed read or write of a descriptor (errno err).
void SetFileErrorNumber(int err, bool write);

// libcurl callbacks; the user data is always an XferContext (as XferCallbackData*).
size_t FileReadCallback(char* data, size_t size, size_t count, void* userdata);
int FileSeekCallback(void* userdata, curl_off_t offset, int origin);
size_t FileWriteCallback(char* data, size_t size, size_t count, void* userdata);
size_t RelayBufferWriteCallback(char* data, size_t size, size_t count, void* userdata);
size_t RelayBufferReadCallback(char* data, size_t size, size_t count, void* userdata);

// The relayed upload's reads of standard input (with a wait limit) and its read function.
ssize_t ReadStdinWithTimeout(int fd, char* buffer, size_t count);
size_t RelayUploadReadCallback(char* data, size_t size, size_t count, void* userdata);

// Platform error number for a cloud error code, set after a failed copy.
void SetLibErrorByVfsError(int code);

}  // namespace VELMCloud
