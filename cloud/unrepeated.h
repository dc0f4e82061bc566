// Requests that are not safe to repeat (they make an item, move one, close a session): sent
// one attempt at a time on a fresh connection, and after an answer that may have been lost
// the client looks at the target before anything is sent again.
#pragma once
#include <curl/curl.h>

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

}  // namespace VELMCloud
