// The services' content hashes and the digest of an upload's bytes as the transfer reads
// them: published values, block edges, and chunks sent again after a rewind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cloud/content_hash.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "fixtures/digest.h"

using namespace VELMCloud;

namespace {

using velmtest::Bytes;

std::string RawSha256(const std::string& data) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

std::string HexOf(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(ContentHash, PublishedValuesAndBlockEdges) {
    // The quickXorHash example the service's description gives.
    EXPECT_EQ(HashOf(*NewQuickXorHasher(), "hello world"), "aCgDG9jwBhDc4Q1yawMZAAAAAAA=");
    EXPECT_EQ(HashOf(*NewQuickXorHasher(), ""), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_EQ(HashOf(*NewSha1Hasher(), "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(HashOf(*NewMd5Hasher(), "abc"), "900150983cd24fb0d6963f7d28e17f72");

    // The content hash over block hashes, at and around the 4 MiB edge, fed in odd pieces.
    const size_t kBlock = 4 * 1024 * 1024;
    for (size_t n : {size_t(0), size_t(1), kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 5}) {
        SCOPED_TRACE(n);
        const std::string data = Bytes(n, 3);
        std::string sums;
        for (size_t i = 0; i < n; i += kBlock) {
            sums += RawSha256(data.substr(i, kBlock));
        }
        auto h = NewDropboxContentHasher();
        for (size_t i = 0; i < n; i += 1000003) {
            const std::string piece = data.substr(i, 1000003);
            h->Update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        }
        EXPECT_EQ(h->Final(), HexOf(RawSha256(sums)));
        // quickXor fed in pieces is the same as in one go.
        auto q = NewQuickXorHasher();
        for (size_t i = 0; i < n; i += 777) {
            q->Update(reinterpret_cast<const unsigned char*>(data.data()) + i, std::min<size_t>(777, n - i));
        }
        EXPECT_EQ(q->Final(), HashOf(*NewQuickXorHasher(), data));
    }
}

// A source over a string with chunk-relative seeks, as the transfer engine's file source has.
struct Source {
    XferCallbackData rec;
    std::string data;
    size_t pos = 0;
    size_t chunkStart = 0;
    static size_t Read(char* out, size_t size, size_t count, void* userdata) {
        Source* s = reinterpret_cast<Source*>(userdata);
        const size_t n = std::min(size * count, s->data.size() - s->pos);
        s->data.copy(out, n, s->pos);
        s->pos += n;
        return n;
    }
    static int Seek(void* userdata, curl_off_t offset, int origin) {
        Source* s = reinterpret_cast<Source*>(userdata);
        s->pos = s->chunkStart + static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

TEST(ContentHash, UploadDigestSeesEachByteOnceInOrder) {
    Source src;
    src.data = Bytes(100000, 5);
    XferData xfer{&Source::Read, XFER_MODE_UPLOAD, &src, &Source::Seek};
    char buf[4096];
    const auto readChunk = [&](size_t first, size_t len) {
        size_t got = 0;
        while (got < len) {
            const size_t n = xfer.callback(buf, 1, std::min(sizeof(buf), len - got), xfer.userdata);
            ASSERT_GT(n, 0u);
            got += n;
        }
    };
    {
        std::vector<std::unique_ptr<ContentHasher>> hs;
        hs.push_back(NewQuickXorHasher());
        hs.push_back(NewSha1Hasher());
        UploadDigest digest(&xfer, std::move(hs));
        EXPECT_NE(xfer.callback, &Source::Read);
        // Chunk one whole; chunk two cut, rewound into its middle and sent on; chunk two
        // again from its start; the tail.
        digest.BodyStartsAt(0);
        src.chunkStart = 0;
        readChunk(0, 40000);
        EXPECT_EQ(digest.Final(100000), std::vector<std::string>(2));
        digest.BodyStartsAt(40000);
        src.chunkStart = 40000;
        src.pos = 40000;
        readChunk(40000, 10000);
        ASSERT_EQ(xfer.seek(xfer.userdata, 5000, SEEK_SET), CURL_SEEKFUNC_OK);
        readChunk(45000, 15000);
        ASSERT_EQ(xfer.seek(xfer.userdata, 0, SEEK_SET), CURL_SEEKFUNC_OK);
        readChunk(40000, 20000);
        digest.BodyStartsAt(60000);
        src.chunkStart = 60000;
        readChunk(60000, 40000);
        const std::vector<std::string> got = digest.Final(100000);
        EXPECT_EQ(got[0], HashOf(*NewQuickXorHasher(), src.data));
        EXPECT_EQ(got[1], HashOf(*NewSha1Hasher(), src.data));
        EXPECT_EQ(digest.Final(99999), std::vector<std::string>(2));
    }
    // The transfer's own callbacks are back.
    EXPECT_EQ(xfer.callback, &Source::Read);
    EXPECT_EQ(xfer.seek, &Source::Seek);

    // A body that starts past the bytes seen leaves a gap: no digest at all.
    src.pos = 0;
    std::vector<std::unique_ptr<ContentHasher>> hs;
    hs.push_back(NewQuickXorHasher());
    UploadDigest gap(&xfer, std::move(hs));
    gap.BodyStartsAt(10);
    src.pos = 10;
    readChunk(10, src.data.size() - 10);
    EXPECT_EQ(gap.Final(src.data.size()), std::vector<std::string>(1));

    EXPECT_TRUE(SameHash("ABCdef", "abcDEF"));
    EXPECT_FALSE(SameHash("", ""));
    EXPECT_FALSE(SameHash("abc", "abcd"));
}

}  // namespace
