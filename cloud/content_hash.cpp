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
            const unsigned int at = shift_ / 8;
            const unsigned int bit = shift_ % 8;
            const unsigned int v = static_cast<unsigned int>(data[i]) << bit;
            block_[at] ^= static_cast<unsigned char>(v & 0xFF);
            if (bit) {
                block_[(at + 1) % kBytes] ^= static_cast<unsigned char>(v >> 8);
            }
            shift_ = (shift_ + kShift) % kBits;
        }
        length_ += length;
    }
    std::string Final() override {
        unsigned long long n = length_;
        for (unsigned int i = 0; i < 8; ++i) {
            block_[kBytes - 8 + i] ^= static_cast<unsigned char>(n & 0xFF);
            n >>= 8;
        }
        return Base64(block_, kBytes);
    }

private:
    static constexpr unsigned int kBits = 160;
    static constexpr unsigned int kBytes = kBits / 8;
    static constexpr unsigned int kShift = 11;
    unsigned char block_[kBytes] = {};
    unsigned int shift_ = 0;
    unsigned long long length_ = 0;
};

class EvpHasher : public ContentHasher {
public:
    explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
    EvpHasher(const EvpHasher&) = delete;
    EvpHasher& operator=(const EvpHasher&) = delete;
    void Update(const unsigned char* data, size_t length) override {
        if (ctx_ && EVP_DigestUpdate(ctx_, data, length) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    // The raw digest; empty when hashing failed.
    std::string Raw() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        const bool ok = ctx_ && EVP_DigestFinal_ex(ctx_, md, &n) == 1;
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
        return ok ? std::string(reinterpret_cast<char*>(md), n) : std::string();
    }
    std::string Final() override {
        const std::string raw = Raw();
        return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    }

private:
    EVP_MD_CTX* ctx_;
};

class DropboxHasher : public ContentHasher {
public:
    void Update(const unsigned char* data, size_t length) override {
        while (length > 0) {
            if (!block_) {
                block_.reset(new EvpHasher(EVP_sha256()));
                inBlock_ = 0;
            }
            const size_t take = std::min<size_t>(length, kBlock - inBlock_);
            block_->Update(data, take);
            inBlock_ += take;
            data += take;
            length -= take;
            if (inBlock_ == kBlock) {
                EndBlock();
            }
        }
    }
    std::string Final() override {
        if (block_) {
            EndBlock();
        }
        if (failed_) {
            return "";
        }
        EvpHasher outer(EVP_sha256());
        outer.Update(reinterpret_cast<const unsigned char*>(sums_.data()), sums_.size());
        return outer.Final();
    }

private:
    void EndBlock() {
        const std::string sum = block_->Raw();
        failed_ = failed_ || sum.size() != 32;
        sums_ += sum;
        block_.reset();
    }
    static constexpr size_t kBlock = 4 * 1024 * 1024;
    std::unique_ptr<EvpHasher> block_;
    size_t inBlock_ = 0;
    std::string sums_;
    bool failed_ = false;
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
    : xfer_(xfer),
      innerRead_(xfer ? xfer->callback : nullptr),
      innerSeek_(xfer ? xfer->seek : nullptr),
      hashers_(std::move(hashers)) {
    if (!xfer_ || !xfer_->userdata || !innerRead_) {
        broken_ = true;
        return;
    }
    std::lock_guard<std::mutex> lock(gDigestsMutex);
    if (!gDigests.emplace(xfer_->userdata, this).second) {
        broken_ = true;
        return;
    }
    registered_ = true;
    xfer_->callback = &UploadDigest::Read;
    if (innerSeek_) {
        xfer_->seek = &UploadDigest::Seek;
    }
}

UploadDigest::~UploadDigest() {
    if (!registered_) {
        return;
    }
    xfer_->callback = innerRead_;
    xfer_->seek = innerSeek_;
    std::lock_guard<std::mutex> lock(gDigestsMutex);
    gDigests.erase(xfer_->userdata);
}

void UploadDigest::BodyStartsAt(unsigned long long offset) {
    bodyStart_ = offset;
    pos_ = offset;
}

void UploadDigest::Saw(const char* data, size_t length) {
    const unsigned long long end = pos_ + length;
    if (pos_ > hashedTo_) {
        // Bytes that never passed through here: no digest can name the file.
        broken_ = true;
    } else if (end > hashedTo_ && !broken_) {
        const size_t skip = static_cast<size_t>(hashedTo_ - pos_);
        for (auto& h : hashers_) {
            h->Update(reinterpret_cast<const unsigned char*>(data) + skip, length - skip);
        }
        hashedTo_ = end;
    }
    pos_ = end;
}

size_t UploadDigest::Read(char* data, size_t size, size_t count, void* userdata) {
    UploadDigest* self = DigestOf(userdata);
    if (!self) {
        return CURL_READFUNC_ABORT;
    }
    const size_t n = self->innerRead_(data, size, count, userdata);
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
    const int rc = self->innerSeek_(userdata, offset, origin);
    if (rc == CURL_SEEKFUNC_OK && origin == SEEK_SET && offset >= 0) {
        self->pos_ = self->bodyStart_ + static_cast<unsigned long long>(offset);
    } else if (rc == CURL_SEEKFUNC_OK) {
        self->broken_ = true;
    }
    return rc;
}

std::vector<std::string> UploadDigest::Final(unsigned long long total) {
    if (broken_ || hashedTo_ != total) {
        return std::vector<std::string>(hashers_.size());
    }
    // Every byte is in: later reads only send some of them again, which the hashers skip.
    if (finals_.empty()) {
        for (auto& h : hashers_) {
            finals_.push_back(h->Final());
        }
    }
    return finals_;
}

}  // namespace VELMCloud
