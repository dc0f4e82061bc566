// The Google Drive server class: profiles of the protocol "google"; the account is
// the "user" part of the service's "about" answer.
#include <string>

#include "server/server_cloud_load.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

const char* const kRequired[] = {"protocol", "alias", "access_token", "refresh_token", "client_id"};

const CloudLoad::Spec kSpec = {kRequired, sizeof(kRequired) / sizeof(kRequired[0]), true,
                               CloudLoad::Expiry::ExpireTimeFirst};

// Only the answer's "user" object is kept; its "emailAddress" is the e-mail.
bool ReadAnswer(const Json::Value& answer, std::string& email, std::string& info) {
    if (!answer.isMember("user") || !answer["user"].isObject()) return false;
    const Json::Value& user = answer["user"];
    email = user.isMember("emailAddress") && user["emailAddress"].isString() ? user["emailAddress"].asString()
                                                                             : std::string();
    info = VJson::toString(user);
    return true;
}

}  // namespace

GDriveServer::GDriveServer() {}

GDriveServer::~GDriveServer() {}

bool GDriveServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    LoadedProfile loaded;
    Json::Value params(Json::objectValue);
    params["fields"] = "user";
    if (!LoadCloudProfile<VELMCloud::GDrive>(*this, uid, cfg, fromStore, fetchAccount, kSpec, params, ReadAnswer,
                                             loaded)) {
        return false;
    }
    ApplyLoaded(uid, loaded);
    return true;
}

bool GDriveServer::GetServerID(std::string& id) {
    id = "google://" + _strEmail;
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
