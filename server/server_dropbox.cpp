// The Dropbox server class: profiles of the protocol "dropbox", which may come
// without refresh token and expiry; the account from the service's "email".
#include <string>

#include "server/server_cloud_load.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

const char* const kRequired[] = {"protocol", "alias", "client_id", "access_token"};

const CloudLoad::Spec kSpec = {kRequired, sizeof(kRequired) / sizeof(kRequired[0]), false,
                               CloudLoad::Expiry::ExpireTimeFirst};

// The e-mail is the answer's "email" (empty when absent); the whole answer is kept.
bool ReadAnswer(const Json::Value& answer, std::string& email, std::string& info) {
    email = answer.isMember("email") && answer["email"].isString() ? answer["email"].asString() : std::string();
    info = VJson::toString(answer);
    return true;
}

}  // namespace

DropboxServer::DropboxServer() {}

DropboxServer::~DropboxServer() {}

bool DropboxServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    LoadedProfile loaded;
    const Json::Value params(Json::objectValue);
    if (!LoadCloudProfile<VELMCloud::Dropbox>(*this, uid, cfg, fromStore, fetchAccount, kSpec, params, ReadAnswer,
                                              loaded)) {
        return false;
    }
    ApplyLoaded(uid, loaded);
    return true;
}

bool DropboxServer::GetServerID(std::string& id) {
    id = "dropbox://" + _strEmail;
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
