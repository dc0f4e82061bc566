// Helpers of the client-credentials file that the library keeps to itself (not exported from
// the shared library; the tests reach them through the static archive).
#pragma once
#include <map>
#include <string>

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

}  // namespace VELMCloud
