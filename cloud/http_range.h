// Byte ranges in the services' answers, read with checked number conversions.
#pragma once
#include <cerrno>
#include <cstdlib>
#include <string>

namespace VELMCloud {
namespace HttpRange {

// A decimal number at text[pos]; pos moves past it. False when there is no digit there or the
// number does not fit.
inline bool Number(const std::string& text, size_t& pos, unsigned long long& value) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text.c_str() + pos, &end, 10);
    if (errno == ERANGE) return false;
    pos = static_cast<size_t>(end - text.c_str());
    return true;
}

// "bytes A-B/T" or "bytes A-B/*" of a Content-Range header (blanks before "bytes" allowed),
// with A <= B; total is -1 for "*". False for any other form.
inline bool ParseContentRange(const std::string& text, unsigned long long& first, unsigned long long& last,
                              long long* total = nullptr) {
    size_t pos = text.find_first_not_of(' ');
    if (pos == std::string::npos || text.compare(pos, 6, "bytes ") != 0) return false;
    pos += 6;
    unsigned long long t = 0;
    if (!Number(text, pos, first) || pos >= text.size() || text[pos++] != '-' || !Number(text, pos, last) ||
        pos >= text.size() || text[pos++] != '/') {
        return false;
    }
    long long whole = -1;
    if (pos < text.size() && text[pos] == '*') {
        ++pos;
    } else if (Number(text, pos, t)) {
        whole = static_cast<long long>(t);
    } else {
        return false;
    }
    if (pos != text.size() || last < first) return false;
    if (total) *total = whole;
    return true;
}

// "bytes=A-B" of a Range header (a resumable session's answer naming the bytes it holds), with
// A <= B. False for any other form.
inline bool ParseRange(const std::string& text, unsigned long long& first, unsigned long long& last) {
    size_t pos = text.find_first_not_of(' ');
    if (pos == std::string::npos || text.compare(pos, 6, "bytes=") != 0) return false;
    pos += 6;
    if (!Number(text, pos, first) || pos >= text.size() || text[pos++] != '-' || !Number(text, pos, last)) {
        return false;
    }
    return pos == text.size() && first <= last;
}

// The range text of a download from byte from: len bytes ("A-B"), or the rest of the file
// ("A-") when len is 0. It is what CURLOPT_RANGE takes.
inline std::string DownloadRange(unsigned long long from, unsigned long long len) {
    return std::to_string(from) + "-" + (len != 0 ? std::to_string(from + len - 1) : std::string());
}

// "bytes A-B/T" of an upload part of length bytes at offset within a file of total bytes.
inline std::string UploadContentRange(unsigned long long offset, unsigned long long length, unsigned long long total) {
    return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(total);
}

// The first byte of a range text "A-" or "A-B" (the upload sessions' next expected ranges).
inline bool RangeStart(const std::string& text, unsigned long long& first) {
    size_t pos = 0;
    return Number(text, pos, first) && (pos == text.size() || text[pos] == '-');
}

}  // namespace HttpRange
}  // namespace VELMCloud
