// Helpers of the client-credentials file that the library keeps to itself (not exported from
// the shared library; the tests reach them through the static archive).
#pragma once
#include <map>
#include <string>

namespace VELMCloud {

// Inserts the Google Drive pairs (client identifier -> enciphered secret) of the credentials
// file into table; nothing when the file is missing, untrusted or has no "google" table.
void InitGDriveClientSecrets(std::map<std::string, std::string>& table);

}  // namespace VELMCloud
