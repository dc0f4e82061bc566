// The content hashes the services document for a file's bytes, and a digest of an upload's
// bytes taken as the transfer reads them, so that a recovered upload can be proven to have
// stored exactly the bytes sent.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "velmvfs/velmvfs_api_handler.h"

namespace VELMCloud {

class ContentHasher {
public:
    virtual ~ContentHasher() = default;
    virtual void Update(const unsigned char* data, size_t length) = 0;
    // The hash in the service's own text form; the hasher is spent afterwards.
    virtual std::string Final() = 0;
};

// OneDrive's quickXorHash: the bytes XORed into a 160-bit block, each shifted 11 bits further
// than the one before (circularly), the length XORed into the block's last 64 bits (little
// endian); Base64 of the 20 bytes.
std::unique_ptr<ContentHasher> NewQuickXorHasher();
// Dropbox's content_hash: SHA-256 over the concatenated SHA-256 of each 4 MiB block; hex.
std::unique_ptr<ContentHasher> NewDropboxContentHasher();
// SHA-1 (Box "sha1", OneDrive "sha1Hash") and MD5 (Drive "md5Checksum"), lower-case hex.
std::unique_ptr<ContentHasher> NewSha1Hasher();
std::unique_ptr<ContentHasher> NewMd5Hasher();

// One call for a whole buffer.
std::string HashOf(ContentHasher& hasher, const std::string& data);

// While it lives, the upload's read and seek callbacks pass through it and its hashers see
// the file's bytes once each, in order, however often a chunk is sent again. The transfer
// record (xfer->userdata) stays what it was.
class UploadDigest {
public:
    UploadDigest(XferData* xfer, std::vector<std::unique_ptr<ContentHasher>> hashers);
    ~UploadDigest();
    UploadDigest(const UploadDigest&) = delete;
    UploadDigest& operator=(const UploadDigest&) = delete;

    // The byte of the file at which the next request's body starts.
    void BodyStartsAt(unsigned long long offset);
    // The hashes (in the order given) of bytes 0..total-1; empty texts unless exactly those
    // bytes passed.
    std::vector<std::string> Final(unsigned long long total);

private:
    static size_t Read(char* data, size_t size, size_t count, void* userdata);
    static int Seek(void* userdata, curl_off_t offset, int origin);
    void Saw(const char* data, size_t length);

    XferData* _xfer;
    XferCallbackFn _innerRead;
    XferSeekFn _innerSeek;
    std::vector<std::unique_ptr<ContentHasher>> _hashers;
    unsigned long long _bodyStart = 0;
    unsigned long long _pos = 0;       // the file byte the next read delivers
    unsigned long long _hashedTo = 0;  // bytes 0.._hashedTo-1 went into the hashers
    bool _broken = false;              // a byte was skipped: no digest
    bool _registered = false;
    std::vector<std::string> _finals;
};

// Two hash texts name the same bytes: both non-empty and equal, hex compared without case.
bool SameHash(const std::string& a, const std::string& b);

}  // namespace VELMCloud
