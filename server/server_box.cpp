// The Box server class: profiles of the protocol "box", the account
// from the service's user record ("login"), the expiry preferably from "expires_in".
#include <string>

#include "server/server_cloud_load.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

const char* const kRequired[] = {"protocol", "alias", "access_token", "refresh_token", "client_id"};

const CloudLoad::Spec kSpec = {kRequired, sizeof(kRequired) / sizeof(kRequired[0]), true,
                               CloudLoad::Expiry::ExpiresInFirst};

// The e-mail is the answer's "login" (empty when absent); the whole answer is kept.
bool ReadAnswer(const Json::Value& answer, std::string& email, std::string& info) {
    email = answer.isMember("login") && answer["login"].isString() ? answer["login"].asString() : std::string();
    info = VJson::toString(answer);
    return true;
}

}  // namespace

BoxServer::BoxServer() {}

BoxServer::~BoxServer() {}

bool BoxServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    LoadedProfile loaded;
    const Json::Value params(Json::objectValue);
    if (!LoadCloudProfile<VELMCloud::Box>(*this, uid, cfg, fromStore, fetchAccount, kSpec, params, ReadAnswer,
                                          loaded)) {
        return false;
    }
    ApplyLoaded(uid, loaded);
    return true;
}

bool BoxServer::GetServerID(std::string& id) {
    id = "box://" + _strEmail;
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
