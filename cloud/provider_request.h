// What the four provider clients share around a request: the request description with its
// bearer header, the refresh form, the one retry count, the Retry-After reader, one retry loop
// whose waits go through the one sleep, the loop of a request that is not safe to repeat, and
// the direct-upload attempt.
#pragma once
#include <curl/curl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

#include "velm/json.h"
#include "velmvfs/velmvfs_api_handler.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {
namespace ProviderRequest {

// The retry count of every client: the retries a request engine makes after the first attempt,
// and the tries of a client's own retry loop.
constexpr int kTries = 6;

// The refresh form of the token endpoints (grant_type, refresh_token, client_id,
// client_secret) on handler, sent to tokenURL. The secret is wiped from memory once it is in
// the request.
bool SetRefreshForm(APIHandler* handler, const std::string& tokenURL, const std::string& clientID, std::string& secret,
                    const std::string& refreshToken);

// A request as a client describes it: the method ("" or "GET" for a GET; "POST" with a body is
// the body's POST), the address (escaped by the engine unless escape is off), the query, the
// JSON body and headers besides the bearer header.
struct Opts {
    std::string method;
    std::string url;
    bool escape = true;
    const Json::Value* query = nullptr;
    const Json::Value* body = nullptr;
    Json::Value headers = Json::Value(Json::objectValue);
};

// Puts the request of o on engine with the bearer header of accessToken: the headers, the JSON
// content type with a body (whose length libcurl sends with the body: a POST that a redirect
// turns into a GET must not carry a Content-Length of its own), the query, the body, the method
// and the address. False when o is malformed (a query that is not an object) or the engine
// refuses a part.
bool Describe(APIHandler& engine, const std::string& accessToken, const Opts& o);

// The Authorization header value of an access token.
std::string Bearer(const std::string& accessToken);
// A header object that holds the Authorization header alone.
Json::Value BearerHeaders(const std::string& accessToken);

// The wait a Retry-After header names, in seconds from now: its delta-seconds form or its
// HTTP-date form (a date already past waits 0). False for any other text; a number too large
// to hold gives the largest value.
bool RetryAfterSeconds(const std::string& text, time_t now, unsigned long long& seconds);

// Waits seconds through the one sleep of the library; a transfer that can be cancelled is asked
// every second. False when it was cancelled during the wait (a caller that goes on meets the
// cancel at its next attempt).
bool WaitBeforeRetry(unsigned int seconds);

// What came of one attempt.
enum class Outcome { kDone, kFailed, kRetry };

// Leaves on cloud's error record what a cancelled request leaves there: code
// VFS_ERR_CANCELLED, with the platform number of a cancelled transfer.
void RecordCancel(PublicCloud& cloud);

// One retry loop (a pacer): attempt() sends once and says what came of it. After kRetry the
// loop counts the try, lets logRetry(n, tries) write the client's own line (its source name
// and text), waits wait() seconds through the one sleep (a wait of nullptr: none) and sends
// again, tries attempts in all; exhausted() runs when none is left. A cancel during a wait ends
// the loop at once with cancelled() instead. True when an attempt said kDone.
template <typename Attempt, typename LogRetry, typename Wait, typename Exhausted, typename Cancelled>
bool Retry(int tries, Attempt&& attempt, LogRetry&& logRetry, Wait&& wait, Exhausted&& exhausted,
           Cancelled&& cancelled) {
    for (int n = 0;;) {
        const Outcome outcome = attempt();
        if (outcome != Outcome::kRetry) {
            return outcome == Outcome::kDone;
        }
        ++n;
        logRetry(n, tries);
        if (n >= tries) {
            exhausted();
            return false;
        }
        if constexpr (!std::is_same_v<std::decay_t<Wait>, std::nullptr_t>) {
            if (!WaitBeforeRetry(wait())) {
                cancelled();
                return false;
            }
        }
    }
}

// The retry loop of a client: a cancel during a wait leaves the cancel on the client's record,
// not the failure before it, so every caller and every later transfer of the object sees it.
template <typename Attempt, typename LogRetry, typename Wait, typename Exhausted>
bool Retry(PublicCloud& cloud, int tries, Attempt&& attempt, LogRetry&& logRetry, Wait&& wait, Exhausted&& exhausted) {
    return Retry(tries, std::forward<Attempt>(attempt), std::forward<LogRetry>(logRetry), std::forward<Wait>(wait),
                 std::forward<Exhausted>(exhausted), [&cloud] { RecordCancel(cloud); });
}

// Requests that are not safe to repeat (they make an item, move one, close a session) are sent
// one attempt at a time on a fresh connection, and after an answer that may have been lost the
// client looks at the target before anything is sent again.

// libcurl results after which the request may have reached the service and been carried out
// (time-out, nothing or a broken answer).
inline bool MayHaveActed(int curlCode) {
    return curlCode == CURLE_OPERATION_TIMEDOUT || curlCode == CURLE_GOT_NOTHING || curlCode == CURLE_RECV_ERROR;
}

// Makes the next request go out on a new connection: libcurl sends a request again by itself
// when a reused connection breaks before any answer, unseen by the caller.
inline bool FreshConnection(CURL* curl) {
    return curl && curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
}

// What a look at the target found after an answer that may have been lost.
enum class Found { kThere, kNotThere, kUnknown };

// The attempt's outcome after that look: there is done, not there is sent again, unknown fails.
inline Outcome AfterLookUp(Found found) {
    return found == Found::kThere ? Outcome::kDone : found == Found::kNotThere ? Outcome::kRetry : Outcome::kFailed;
}

// The loop of a request that is not safe to repeat: attempt() sends once (true: done). After a
// failure whose libcurl result (curlCode()) says it may have been carried out, lookUp()
// decides: there is done, unknown is a failure, not there sends again. Any other failure is
// sent again while retryable() says so. Each resend waits wait() seconds (nullptr: the resend
// goes out at once); at most tries resends. The callers keep their error record right in their
// lambdas; a cancel during a wait runs cancelled().
template <typename Attempt, typename CurlCode, typename LookUp, typename Retryable, typename Wait, typename Cancelled>
bool SendUnrepeated(int tries, Attempt&& attempt, CurlCode&& curlCode, LookUp&& lookUp, Retryable&& retryable,
                    Wait&& wait, Cancelled&& cancelled) {
    return Retry(
        tries + 1,
        [&] {
            if (attempt()) {
                return Outcome::kDone;
            }
            if (MayHaveActed(curlCode())) {
                return AfterLookUp(lookUp());
            }
            return retryable() ? Outcome::kRetry : Outcome::kFailed;
        },
        [](int, int) {}, std::forward<Wait>(wait), [] {}, std::forward<Cancelled>(cancelled));
}

// The same loop for a client: a cancel during a wait leaves the cancel on its record.
template <typename Attempt, typename CurlCode, typename LookUp, typename Retryable, typename Wait>
bool SendUnrepeated(PublicCloud& cloud, int tries, Attempt&& attempt, CurlCode&& curlCode, LookUp&& lookUp,
                    Retryable&& retryable, Wait&& wait) {
    return SendUnrepeated(tries, std::forward<Attempt>(attempt), std::forward<CurlCode>(curlCode),
                          std::forward<LookUp>(lookUp), std::forward<Retryable>(retryable), std::forward<Wait>(wait),
                          [&cloud] { RecordCancel(cloud); });
}

// One attempt of a request that carries a transfer's body from its first byte (a direct
// upload), on engine with its headers: sent once; a refused token is renewed and the
// Authorization header replaced; a failure is tried again only when it is worth a retry (or was
// the refused token) and the source can go back to its first byte. logNoRetry and logNoRewind
// write the client's own lines.
template <typename LogNoRetry, typename LogNoRewind>
Outcome DirectUploadAttempt(PublicCloud& cloud, APIHandler& engine, XferData* xfer, Json::Value& headers,
                            LogNoRetry&& logNoRetry, LogNoRewind&& logNoRewind) {
    XferCallbackData* record = static_cast<XferCallbackData*>(xfer->userdata);
    if (cloud.GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
        return Outcome::kFailed;
    }
    if (engine.Process(0)) {
        return Outcome::kDone;
    }
    cloud.SetError(engine.GetError());
    const int code = cloud.GetErrorCode();
    if (code == VELMVFS::VFS_ERR_CANCELLED) {
        return Outcome::kFailed;
    }
    if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED) {
        if (!cloud.RefreshToken(true)) {
            return Outcome::kFailed;
        }
        headers["Authorization"] = Bearer(cloud.GetTokenInfo().accessToken);
        if (!engine.AddHeader(headers)) {
            cloud.SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return Outcome::kFailed;
        }
    }
    if (record->fd == -1 || (code != VELMVFS::VFS_ERR_ACCESS_REFUSED && !cloud.IsNeedRetry())) {
        logNoRetry();
        return Outcome::kFailed;
    }
    // Back to the first byte of the body: through the transfer's own rewind when it has one
    // (the body need not start at offset 0 of the descriptor), else to offset 0.
    const bool rewound = xfer->seek ? xfer->seek(xfer->userdata, 0, SEEK_SET) == CURL_SEEKFUNC_OK
                                    : lseek64(record->fd, 0, SEEK_SET) >= 0;
    if (!rewound) {
        logNoRewind();
        return Outcome::kFailed;
    }
    return Outcome::kRetry;
}

}  // namespace ProviderRequest
}  // namespace VELMCloud
