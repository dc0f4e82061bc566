// Requests that are not safe to repeat (they make an item, move one, close a session): sent
// one attempt at a time on a fresh connection, and after an answer that may have been lost
// the client looks at the target before anything is sent again.
#pragma once
#include <curl/curl.h>

#include "cloud/provider_request.h"

namespace VELMCloud {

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

// The loop of a request that is not safe to repeat: attempt() sends once (true: done). After a
// failure whose libcurl result (curlCode()) says it may have been carried out, lookUp()
// decides: there is done, unknown is a failure, not there sends again. Any other failure is
// sent again while retryable() says so. Each resend waits wait() seconds; at most tries
// resends. The callers keep their error record right in their lambdas.
template <typename Attempt, typename CurlCode, typename LookUp, typename Retryable, typename Wait>
bool SendUnrepeated(int tries, Attempt&& attempt, CurlCode&& curlCode, LookUp&& lookUp, Retryable&& retryable,
                    Wait&& wait) {
    for (int n = 0;; ++n) {
        if (attempt()) {
            return true;
        }
        if (MayHaveActed(curlCode())) {
            const Found found = lookUp();
            if (found == Found::kThere) {
                return true;
            }
            if (found == Found::kUnknown) {
                return false;
            }
        } else if (!retryable()) {
            return false;
        }
        if (n == tries || !ProviderRequest::WaitBeforeRetry(wait())) {
            return false;
        }
    }
}

}  // namespace VELMCloud
