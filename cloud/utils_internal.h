// Helpers of the cloud clients that the library keeps to itself (not exported from
// the shared library; the tests reach them through the static archive).
#pragma once
#include <map>
#include <string>

#include <curl/curl.h>

#include "velmvfs/velmvfs_cloud_utils.h"

namespace VELMCloud {

// Inserts the Google Drive pairs (client identifier -> enciphered secret) of the credentials
// file into table; nothing when the file is missing, untrusted or has no "google" table.
void InitGDriveClientSecrets(std::map<std::string, std::string>& table);

// The application's OAuth client secret for a Google client identifier, deciphered from the
// deployment's client table (VELMCloud::Utils::GetClientSecret, "google": the root-owned JSON
// file VELMVFS::Paths::kCloudClientsConf). False (logged, the secret never) when the table
// cannot be trusted or read, the identifier is not in it (exact comparison), or the secret
// cannot be deciphered.
bool GetGDriveClientCredentials(const std::string& clientId, std::string& secret);

// Whether a download or export address that came from something a user can write (the item
// description in the user's FUSE folder, cached attributes, stored records) may be fetched
// for a client of kind: https on one of that provider's download hosts, default port, no
// credentials in it. Any other address, and any kind without such hosts, is refused.
bool IsProviderDownloadURL(_tag_cloud_type kind, const std::string& url);

// One part of a URL parsed with libcurl's URL API, "" when it has none.
std::string CurlURLPart(CURLU* url, CURLUPart part);

}  // namespace VELMCloud
