// The OneDrive server class: profiles of the protocol "onedrive"; the account
// must name its "userPrincipalName", which is the e-mail.
#include <string>

#include "server/server_cloud_load.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

const char* const kRequired[] = {"protocol", "alias", "access_token", "refresh_token", "client_id"};

const CloudLoad::Spec kSpec = {kRequired, sizeof(kRequired) / sizeof(kRequired[0]), true,
                               CloudLoad::Expiry::ExpireTimeFirst};

// The answer must hold "userPrincipalName" (the e-mail); the whole answer is kept.
bool ReadAnswer(const Json::Value& answer, std::string& email, std::string& info) {
    if (!answer.isMember("userPrincipalName") || !answer["userPrincipalName"].isString()) return false;
    email = answer["userPrincipalName"].asString();
    info = VJson::toString(answer);
    return true;
}

}  // namespace

OneDriveServer::OneDriveServer() {}

OneDriveServer::~OneDriveServer() {}

bool OneDriveServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    LoadedProfile loaded;
    const Json::Value params(Json::objectValue);
    if (!LoadCloudProfile<VELMCloud::OneDrive>(*this, uid, cfg, fromStore, fetchAccount, kSpec, params, ReadAnswer,
                                               loaded)) {
        return false;
    }
    ApplyLoaded(uid, loaded);
    return true;
}

bool OneDriveServer::GetServerID(std::string& id) {
    id = "onedrive://" + _strEmail;
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
