#include "cloud/content_hash.h"

#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <openssl/evp.h>

namespace VELMCloud {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Base64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

class QuickXorHasher : public ContentHasher {
public:
    void Update(const unsigned char* data, size_t length) override {
        for (size_t i = 0; i < length; ++i) {
            const unsigned int at = _shift / 8;
            const unsigned int bit = _shift % 8;
            const unsigned int v = static_cast<unsigned int>(data[i]) << bit;
            _block[at] ^= static_cast<unsigned char>(v & 0xFF);
            if (bit) {
                _block[(at + 1) % kBytes] ^= static_cast<unsigned char>(v >> 8);
            }
            _shift = (_shift + kShift) % kBits;
        }
        _length += length;
    }
    std::string Final() override {
        unsigned long long n = _length;
        for (unsigned int i = 0; i < 8; ++i) {
            _block[kBytes - 8 + i] ^= static_cast<unsigned char>(n & 0xFF);
            n >>= 8;
        }
        return Base64(_block, kBytes);
    }

private:
    static constexpr unsigned int kBits = 160;
    static constexpr unsigned int kBytes = kBits / 8;
    static constexpr unsigned int kShift = 11;
    unsigned char _block[kBytes] = {};
    unsigned int _shift = 0;
    unsigned long long _length = 0;
};

class EvpHasher : public ContentHasher {
public:
    explicit EvpHasher(const EVP_MD* md) : _ctx(EVP_MD_CTX_new()) {
        if (_ctx && EVP_DigestInit_ex(_ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(_ctx);
            _ctx = nullptr;
        }
    }
    ~EvpHasher() override { EVP_MD_CTX_free(_ctx); }
    EvpHasher(const EvpHasher&) = delete;
    EvpHasher& operator=(const EvpHasher&) = delete;
    void Update(const unsigned char* data, size_t length) override {
        if (_ctx && EVP_DigestUpdate(_ctx, data, length) != 1) {
            EVP_MD_CTX_free(_ctx);
            _ctx = nullptr;
        }
    }
    // The raw digest; empty when hashing failed.
    std::string Raw() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        const bool ok = _ctx && EVP_DigestFinal_ex(_ctx, md, &n) == 1;
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        return ok ? std::string(reinterpret_cast<char*>(md), n) : std::string();
    }
    std::string Final() override {
        const std::string raw = Raw();
        return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    }

private:
    EVP_MD_CTX* _ctx;
};

class DropboxHasher : public ContentHasher {
public:
    void Update(const unsigned char* data, size_t length) override {
        while (length > 0) {
            if (!_block) {
                _block.reset(new EvpHasher(EVP_sha256()));
                _inBlock = 0;
            }
            const size_t take = std::min<size_t>(length, kBlock - _inBlock);
            _block->Update(data, take);
            _inBlock += take;
            data += take;
            length -= take;
            if (_inBlock == kBlock) {
                EndBlock();
            }
        }
    }
    std::string Final() override {
        if (_block) {
            EndBlock();
        }
        if (_failed) {
            return "";
        }
        EvpHasher outer(EVP_sha256());
        outer.Update(reinterpret_cast<const unsigned char*>(_sums.data()), _sums.size());
        return outer.Final();
    }

private:
    void EndBlock() {
        const std::string sum = _block->Raw();
        _failed = _failed || sum.size() != 32;
        _sums += sum;
        _block.reset();
    }
    static constexpr size_t kBlock = 4 * 1024 * 1024;
    std::unique_ptr<EvpHasher> _block;
    size_t _inBlock = 0;
    std::string _sums;
    bool _failed = false;
};

// The digests of the uploads in progress, by their transfer record.
std::mutex gDigestsMutex;
std::map<void*, UploadDigest*> gDigests;

UploadDigest* DigestOf(void* userdata) {
    std::lock_guard<std::mutex> lock(gDigestsMutex);
    const auto it = gDigests.find(userdata);
    return it == gDigests.end() ? nullptr : it->second;
}

}  // namespace

std::unique_ptr<ContentHasher> NewQuickXorHasher() {
    return std::unique_ptr<ContentHasher>(new QuickXorHasher());
}

std::unique_ptr<ContentHasher> NewDropboxContentHasher() {
    return std::unique_ptr<ContentHasher>(new DropboxHasher());
}

std::unique_ptr<ContentHasher> NewSha1Hasher() {
    return std::unique_ptr<ContentHasher>(new EvpHasher(EVP_sha1()));
}

std::unique_ptr<ContentHasher> NewMd5Hasher() {
    return std::unique_ptr<ContentHasher>(new EvpHasher(EVP_md5()));
}

std::string HashOf(ContentHasher& hasher, const std::string& data) {
    hasher.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return hasher.Final();
}

bool SameHash(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

UploadDigest::UploadDigest(XferData* xfer, std::vector<std::unique_ptr<ContentHasher>> hashers)
    : _xfer(xfer),
      _innerRead(xfer ? xfer->callback : nullptr),
      _innerSeek(xfer ? xfer->seek : nullptr),
      _hashers(std::move(hashers)) {
    if (!_xfer || !_xfer->userdata || !_innerRead) {
        _broken = true;
        return;
    }
    std::lock_guard<std::mutex> lock(gDigestsMutex);
    if (!gDigests.emplace(_xfer->userdata, this).second) {
        _broken = true;
        return;
    }
    _registered = true;
    _xfer->callback = &UploadDigest::Read;
    if (_innerSeek) {
        _xfer->seek = &UploadDigest::Seek;
    }
}

UploadDigest::~UploadDigest() {
    if (!_registered) {
        return;
    }
    _xfer->callback = _innerRead;
    _xfer->seek = _innerSeek;
    std::lock_guard<std::mutex> lock(gDigestsMutex);
    gDigests.erase(_xfer->userdata);
}

void UploadDigest::BodyStartsAt(unsigned long long offset) {
    _bodyStart = offset;
    _pos = offset;
}

void UploadDigest::Saw(const char* data, size_t length) {
    const unsigned long long end = _pos + length;
    if (_pos > _hashedTo) {
        // Bytes that never passed through here: no digest can name the file.
        _broken = true;
    } else if (end > _hashedTo && !_broken) {
        const size_t skip = static_cast<size_t>(_hashedTo - _pos);
        for (auto& h : _hashers) {
            h->Update(reinterpret_cast<const unsigned char*>(data) + skip, length - skip);
        }
        _hashedTo = end;
    }
    _pos = end;
}

size_t UploadDigest::Read(char* data, size_t size, size_t count, void* userdata) {
    UploadDigest* self = DigestOf(userdata);
    if (!self) {
        return CURL_READFUNC_ABORT;
    }
    const size_t n = self->_innerRead(data, size, count, userdata);
    if (n <= size * count) {
        self->Saw(data, n);
    }
    return n;
}

int UploadDigest::Seek(void* userdata, curl_off_t offset, int origin) {
    UploadDigest* self = DigestOf(userdata);
    if (!self) {
        return CURL_SEEKFUNC_FAIL;
    }
    const int rc = self->_innerSeek(userdata, offset, origin);
    if (rc == CURL_SEEKFUNC_OK && origin == SEEK_SET && offset >= 0) {
        self->_pos = self->_bodyStart + static_cast<unsigned long long>(offset);
    } else if (rc == CURL_SEEKFUNC_OK) {
        self->_broken = true;
    }
    return rc;
}

std::vector<std::string> UploadDigest::Final(unsigned long long total) {
    if (_broken || _hashedTo != total) {
        return std::vector<std::string>(_hashers.size());
    }
    // Every byte is in: later reads only send some of them again, which the hashers skip.
    if (_finals.empty()) {
        for (auto& h : _hashers) {
            _finals.push_back(h->Final());
        }
    }
    return _finals;
}

}  // namespace VELMCloud
