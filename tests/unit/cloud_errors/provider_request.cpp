// The pieces the provider clients share around a request: the Retry-After reader in both its
// forms, the byte-range texts, the retry loop's count of attempts and waits, and the loop of a
// request that is not safe to repeat.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cloud/http_range.h"
#include "cloud/provider_request.h"
#include "vfs/sleep.h"

using namespace VELMCloud;

namespace {

std::vector<double> gWaits;
void RecordWait(double seconds) {
    gWaits.push_back(seconds);
}

}  // namespace

TEST(ProviderRequest, RetryAfterInBothForms) {
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, the example date of the HTTP references.
    const time_t now = 784111777 - 120;
    const struct {
        const char* text;
        bool ok;
        unsigned long long seconds;
    } cases[] = {
        {"120", true, 120},
        {" 7 ", true, 7},
        {"0", true, 0},
        {"99999999999999999999999", true, ULLONG_MAX},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 120},   // IMF-fixdate
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 120},  // the obsolete RFC 850 form
        {"Sun Nov  6 08:49:37 1994", true, 120},        // the obsolete asctime form
        {"Sun, 06 Nov 1994 08:47:37 GMT", true, 0},     // already past
        {"", false, 0},
        {"-5", false, 0},
        {"5s", false, 0},
        {"soon", false, 0},
        {"Sun, 99 Nov 1994 99:49:37 GMT", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long long seconds = 4242;
        EXPECT_EQ(ProviderRequest::RetryAfterSeconds(c.text, now, seconds), c.ok);
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

TEST(ProviderRequest, RangeTexts) {
    EXPECT_EQ(HttpRange::DownloadRange(0, 10), "0-9");
    EXPECT_EQ(HttpRange::DownloadRange(5, 0), "5-");
    EXPECT_EQ(HttpRange::UploadContentRange(10, 5, 100), "bytes 10-14/100");
    const struct {
        const char* text;
        bool ok;
        unsigned long long first, last;
    } cases[] = {
        {"bytes=0-99", true, 0, 99},
        {"bytes=0-0", true, 0, 0},
        {"bytes=0-garbage", false, 0, 0},
        {"bytes=0-", false, 0, 0},
        {"bytes=9-3", false, 0, 0},
        {"bytes=0-99 ", false, 0, 0},
        {"0-99", false, 0, 0},
        {"bytes=0-99999999999999999999", false, 0, 0},
        {"bytes=-5", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long long first = 0, last = 0;
        EXPECT_EQ(HttpRange::ParseRange(c.text, first, last), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

// tries attempts in all, a wait between two of them and none after the last; a final answer
// ends the loop at once.
TEST(ProviderRequest, RetryLoopCountsAttemptsAndWaits) {
    using ProviderRequest::Outcome;
    VELMVFS::Utils::SetSleepScaleForTest(0);
    VELMVFS::Utils::SetSleepObserverForTest(&RecordWait);
    const struct {
        const char* label;
        std::vector<Outcome> answers;
        bool ok;
        int attempts;
        int exhausted;
    } cases[] = {
        {"done at once", {Outcome::kDone}, true, 1, 0},
        {"done on the third", {Outcome::kRetry, Outcome::kRetry, Outcome::kDone}, true, 3, 0},
        {"a final failure", {Outcome::kRetry, Outcome::kFailed}, false, 2, 0},
        {"always busy", std::vector<Outcome>(10, Outcome::kRetry), false, ProviderRequest::kTries, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gWaits.clear();
        int attempts = 0, exhausted = 0;
        std::vector<int> logged;
        const bool ok = ProviderRequest::Retry(
            ProviderRequest::kTries, [&] { return c.answers[static_cast<size_t>(attempts++)]; },
            [&](int n, int tries) {
                EXPECT_EQ(tries, ProviderRequest::kTries);
                logged.push_back(n);
            },
            [] { return 7u; }, [&] { ++exhausted; }, [] { ADD_FAILURE() << "no cancel was asked"; });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(exhausted, c.exhausted);
        const int retried = c.answers[static_cast<size_t>(attempts - 1)] == Outcome::kRetry ? attempts : attempts - 1;
        EXPECT_EQ(static_cast<int>(logged.size()), retried);
        EXPECT_EQ(gWaits, std::vector<double>(static_cast<size_t>(attempts - 1), 7.0));
    }
    VELMVFS::Utils::SetSleepObserverForTest(nullptr);
}

// A cancel during a wait ends the loop at once: no further attempt and no give-up step; the
// cancel step runs instead.
TEST(ProviderRequest, RetryLoopEndsOnACancelDuringAWait) {
    using ProviderRequest::Outcome;
    VELMVFS::Utils::SetSleepScaleForTest(0);
    static bool cancelNow = false;
    cancelNow = false;
    APIHandler::SetCancelHook([] { return cancelNow ? 1 : 0; });
    int attempts = 0, exhausted = 0, cancelled = 0;
    const bool ok = ProviderRequest::Retry(
        ProviderRequest::kTries,
        [&] {
            ++attempts;
            return Outcome::kRetry;
        },
        [](int, int) {},
        [] {
            cancelNow = true;  // the cancel comes while the loop waits
            return 3u;
        },
        [&] { ++exhausted; }, [&] { ++cancelled; });
    APIHandler::SetCancelHook(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(exhausted, 0);
    EXPECT_EQ(cancelled, 1);
}

// A request that is not safe to repeat: after a failure that may have been carried out the
// look-up decides alone (retryable is not asked), any other failure is sent again only while
// retryable; tries resends at most; no wait at all when the caller names none.
TEST(ProviderRequest, UnrepeatedLoopLooksBeforeItResends) {
    using ProviderRequest::Found;
    VELMVFS::Utils::SetSleepScaleForTest(0);
    VELMVFS::Utils::SetSleepObserverForTest(&RecordWait);
    constexpr int kLost = CURLE_GOT_NOTHING;
    constexpr int kRefused = CURLE_OK;
    const struct {
        const char* label;
        std::vector<int> failures;  // the libcurl result of each failed attempt; past the end: done
        std::vector<Found> found;   // what each look-up finds
        bool retryable;
        bool waits;
        bool ok;
        int attempts;
        int lookUps;
    } cases[] = {
        {"done at once", {}, {}, true, true, true, 1, 0},
        {"lost, then found there", {kLost}, {Found::kThere}, false, true, true, 1, 1},
        {"lost, not there, resent", {kLost}, {Found::kNotThere}, false, true, true, 2, 1},
        {"lost, unknown", {kLost}, {Found::kUnknown}, true, true, false, 1, 1},
        {"refused, not retryable", {kRefused}, {}, false, true, false, 1, 0},
        {"refused, retryable", {kRefused, kRefused}, {}, true, true, true, 3, 0},
        {"never answered", std::vector<int>(20, kLost), std::vector<Found>(20, Found::kNotThere), false, true, false,
         ProviderRequest::kTries + 1, ProviderRequest::kTries + 1},
        {"no wait named", {kRefused, kLost}, {Found::kNotThere}, true, false, true, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gWaits.clear();
        int attempts = 0, lookUps = 0;
        const auto attempt = [&] {
            return static_cast<size_t>(attempts++) >= c.failures.size();
        };
        const auto curlCode = [&] {
            return c.failures[static_cast<size_t>(attempts - 1)];
        };
        const auto lookUp = [&] {
            return c.found[static_cast<size_t>(lookUps++)];
        };
        const auto retryable = [&] {
            EXPECT_NE(c.failures[static_cast<size_t>(attempts - 1)], kLost);
            return c.retryable;
        };
        const auto noCancel = [] {
            ADD_FAILURE() << "no cancel was asked";
        };
        const bool ok =
            c.waits ? ProviderRequest::SendUnrepeated(
                          ProviderRequest::kTries, attempt, curlCode, lookUp, retryable, [] { return 4u; }, noCancel)
                    : ProviderRequest::SendUnrepeated(ProviderRequest::kTries, attempt, curlCode, lookUp, retryable,
                                                      nullptr, noCancel);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(lookUps, c.lookUps);
        EXPECT_EQ(gWaits, std::vector<double>(c.waits ? static_cast<size_t>(attempts - 1) : 0, 4.0));
    }
    VELMVFS::Utils::SetSleepObserverForTest(nullptr);
}
