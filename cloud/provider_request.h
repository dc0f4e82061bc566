// What the four provider clients share around a request: the bearer header, the one retry
// count, the Retry-After reader and one retry loop whose waits go through the one sleep.
#pragma once
#include <ctime>
#include <string>

#include "velm/json.h"

namespace VELMCloud {
namespace ProviderRequest {

// Retries after the first attempt of a request or transfer, for every client.
constexpr int kTries = 6;

// The Authorization header value of an access token.
std::string Bearer(const std::string& accessToken);
// A header object that holds the Authorization header alone.
Json::Value BearerHeaders(const std::string& accessToken);

// The wait a Retry-After header names, in seconds from now: its delta-seconds form or its
// HTTP-date form (a date already past waits 0). False for any other text; a number too large
// to hold gives the largest value.
bool RetryAfterSeconds(const std::string& text, time_t now, unsigned long long& seconds);

// Waits seconds through the one sleep of the library; a transfer that can be cancelled is asked
// every second. False when it was cancelled during the wait.
bool WaitBeforeRetry(unsigned int seconds);

// What came of one attempt.
enum class Outcome { kDone, kFailed, kRetry };

// One retry loop (a pacer): attempt() sends once and says what came of it. After kRetry the
// loop counts the try, lets logRetry(n, tries) write the client's own line, waits wait()
// seconds and sends again, at most tries times after the first; exhausted() runs when none is
// left. True when an attempt said kDone.
template <typename Attempt, typename LogRetry, typename Wait, typename Exhausted>
bool Retry(int tries, Attempt&& attempt, LogRetry&& logRetry, Wait&& wait, Exhausted&& exhausted) {
    for (int n = 0;;) {
        const Outcome outcome = attempt();
        if (outcome != Outcome::kRetry) {
            return outcome == Outcome::kDone;
        }
        ++n;
        logRetry(n, tries);
        if (!WaitBeforeRetry(wait()) || n >= tries) {
            exhausted();
            return false;
        }
    }
}

}  // namespace ProviderRequest
}  // namespace VELMCloud
