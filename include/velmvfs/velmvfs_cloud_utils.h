// Cloud utilities: the factories that build a client from a stored connection, the quote
// escapers of query texts, and the application client credentials of the token refreshes.
#pragma once
#include <map>
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_server.h"

// The deployment's table of OAuth application credentials is the file
// VELMVFS::Paths::kCloudClientsConf (vfs/paths.h, "/usr/velm/etc/velmvfs/cloud_clients.conf"):
// JSON that only root may write (a regular file owned by root, not writable by group or
// others, not a symlink; any other file is ignored). Its shape:
//   {"google":   {"<client id>": "<enciphered secret>", ...},
//    "box":      {"client_id": "<client id>", "client_secret": "<enciphered secret>"},
//    "onedrive": {"client_id": "<client id>", "client_secret": "<enciphered secret>"},
//    "dropbox":  {"<app key>": "<enciphered secret>", ...}}
// A provider's member is either a table of identifier -> enciphered secret, or one pair
// {"client_id", "client_secret"}.
// Each enciphered secret is the base64 text that VELMCloud::Utils::Decrypt deciphers.

namespace VELMCloud {

namespace Utils {

// Deciphers an enciphered client secret (NUL-terminated base64 text) into out (size bytes,
// zeroed first). 1 on success (out holds the NUL-terminated secret), 0 on failure.
VELMVFS_API int Decrypt(char* in, char* out, int size);

// The enciphered client secret of provider ("google", "box", "onedrive", "dropbox") from the
// credentials file. "google", "box" and "dropbox": clientId is looked up exactly (case-sensitive) in the
// table, or compared with the one pair's "client_id", and stays as it is. "onedrive": the one
// pair; clientId is overwritten with its identifier, whatever it held. False when the file cannot be trusted or read, or holds no such entry (clientId
// unchanged then). Nothing is logged: the caller logs "Failed to find the secret by %s".
VELMVFS_API bool GetClientSecret(const std::string& provider, std::string& clientId, std::string& enciphered);

// The deciphered client secret of provider for clientId (GetClientSecret, then Decrypt in
// areas of 1024 bytes); logs "Failed to find the secret by %s" or "Failed to decrypt secret
// key" on failure. The work areas are wiped; the secret is never logged.
VELMVFS_API bool GetClientCredentials(const std::string& provider, std::string& clientId, std::string& secret);

// Kind of a server ID or location by the scheme before its first "://".
VELMVFS_API _tag_cloud_type GetCloudTypeFromURI(const std::string& uri);
// A new client (non-throwing new; the caller deletes it) of kind from a profile with plain
// credentials; null for kinds without a client or when the allocation fails.
VELMVFS_API Cloud* CreateCloudByConfig(_tag_cloud_type kind, unsigned int uid, const Json::Value& profile);
// The client of a stored connection: the kind from the server ID's scheme, the profile from
// the store of mode (credentials deciphered), "server_id" added in memory.
VELMVFS_API Cloud* CreateCloudByServerID(unsigned int uid, const std::string& serverID,
                                         VELMVFS::Server::VFS_CONFIG_MODE mode);
// The same for a location: its server ID is the text up to the first "/" after "://".
VELMVFS_API Cloud* CreateCloudByURI(unsigned int uid, const std::string& uri, VELMVFS::Server::VFS_CONFIG_MODE mode);

// Copies of text with a backslash before every single (double) quote; nothing else changes,
// backslashes included.
VELMVFS_API std::string EscapeSingleQuote(const std::string& text);
VELMVFS_API std::string EscapeDoubleQuote(const std::string& text);

}  // namespace Utils
}  // namespace VELMCloud
