// What the four cloud server classes share behind their Load: the profile checks, the
// account lookup through the provider's client and the expiry rule. The lookup is a template
// in an unnamed namespace so that its log lines and error codes carry the source of the
// subclass that includes this header. Also the seam through which the cloud mount reaches the
// mount engine (tests replace it to see the hand-off).
#pragma once
#include <memory>
#include <new>
#include <string>

#include <json/json.h>

#include "velm/json.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/json_member.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {
namespace CloudLoad {

enum class Expiry {
    ExpiresInFirst,   // "expires_in" when present, else "expire_time"
    ExpireTimeFirst,  // "expire_time" when present, else "expires_in", else empty
};

struct Spec {
    const char* const* required;  // keys that must be present
    size_t requiredCount;
    bool needsExpiry;  // "expire_time" or "expires_in" must be present too
    Expiry expiry;
};

// Presence of every required key (and of an expiry key when asked) and the type of every
// member that the classes read: texts (null counts as empty), expiry keys also integers.
bool CheckProfile(const Json::Value& cfg, const Spec& spec);
// The expiry time of cfg by the rule: "expire_time" unchanged; "expires_in" read as a leading
// decimal integer (a text without one counts as 0) added to the current epoch second.
std::string ExpiryOf(const Json::Value& cfg, Expiry rule);

}  // namespace CloudLoad

namespace CloudMount {

// One hand-off to the mount engine: the arguments of VELMVFS::VFS::Init, and which call.
struct Request {
    bool unmount = false;
    bool userNull = false, passNull = false, pathNull = false, codepageNull = false;
    std::string user, password, uri, path, codepage;
    Json::Value answers;
    bool force = false;
};
typedef bool (*Engine)(const Request& request);
// Replaces the engine (null: the real VELMVFS::VFS again). For tests.
void SetEngineForTest(Engine engine);
// Runs the request on the current engine.
bool Run(const Request& request);

}  // namespace CloudMount
}  // namespace Server
}  // namespace VELMVFS

namespace VELMVFS {
namespace Server {

struct CloudServer::LoadedProfile {
    std::string protocol, alias, accessToken, refreshToken, path, clientID;
    std::string email, accountInfo, expireTime;
    bool renewed = false;  // the tokens of a stored record were renewed during the load
};

}  // namespace Server
}  // namespace VELMVFS

namespace {

// The steps of a cloud Load (see CloudServer). readAnswer(answer, email, accountInfo) takes
// the e-mail and the account information from the provider's answer and returns false when
// the answer lacks the member the provider must give.
template <class Client, class ReadAnswer>
bool LoadCloudProfile(VELMVFS::Server::CloudServer& self, unsigned int uid, Json::Value& cfg, bool fromStore,
                      bool fetchAccount, const VELMVFS::Server::CloudLoad::Spec& spec, const Json::Value& params,
                      ReadAnswer readAnswer, VELMVFS::Server::CloudServer::LoadedProfile& out) {
    namespace CL = VELMVFS::Server::CloudLoad;
    if (!CL::CheckProfile(cfg, spec)) {
        VFS_SET_ERR(VELMVFS::VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (fromStore) {
        // A token that cannot be deciphered stays as stored; the step has set 3.
        (void)self.DecryptCredentials(0, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, cfg);
    }

    std::unique_ptr<Client> client;
    if (fetchAccount) {
        client.reset(new (std::nothrow) Client(uid, cfg));
        if (!client) {
            VFS_SET_ERR(VELMVFS::VFS_ERR_FAILED);
            return false;
        }
        Json::Value answer(Json::objectValue);
        if (!client->GetAccountInfo(params, answer) || !answer.isObject() ||
            !readAnswer(answer, out.email, out.accountInfo)) {
            VFS_LOGE("GetAccountInfo failed, %s", VJson::toString(client->GetError()).c_str());
            const int code = client->GetErrorCode();
            // A lookup that failed without a code of the client still fails with a reason.
            VFS_SET_ERR(code > 0 ? static_cast<VELMVFS::__tag_vfs_err_>(code) : VELMVFS::VFS_ERR_UNKNOWN);
            return false;
        }
    } else {
        out.email = VELMVFS::JsonMember::Text(cfg, "email");
        out.accountInfo = VELMVFS::JsonMember::Text(cfg, "account_info");
    }

    if (!self.IsConfigValid(cfg)) {
        VFS_SET_ERR(VELMVFS::VFS_ERR_BAD_PARAMETER);
        return false;
    }
    out.protocol = VELMVFS::JsonMember::Text(cfg, "protocol");
    out.alias = VELMVFS::JsonMember::Text(cfg, "alias");
    out.accessToken = VELMVFS::JsonMember::Text(cfg, "access_token");
    out.refreshToken = VELMVFS::JsonMember::Text(cfg, "refresh_token");
    out.path = VELMVFS::JsonMember::Text(cfg, "path");
    out.clientID = VELMVFS::JsonMember::Text(cfg, "client_id");
    out.expireTime = CL::ExpiryOf(cfg, spec.expiry);
    if (client) {
        // A token that the client renewed on the way replaces the one it was given: the old
        // refresh token may no longer be accepted once a new one was issued.
        const VELMCloud::TokenInfo& renewed = client->GetTokenInfo();
        if (!renewed.accessToken.empty() && renewed.accessToken != out.accessToken) {
            out.accessToken = renewed.accessToken;
            out.refreshToken = renewed.refreshToken;
            out.expireTime = renewed.expireTime;
            // The client has no record to write them to: ApplyLoaded writes them back.
            out.renewed = fromStore;
        }
    }
    return true;
}

}  // namespace
