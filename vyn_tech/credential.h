// The per-user data folder, the credential file and the token's claims.
#pragma once
#include <filesystem>
#include <string>

#include "base/json.h"

namespace vyn {

std::filesystem::path data_dir();         // creates it; throws filesystem_error
std::filesystem::path credential_file();  // data_dir() / "credential.json"
std::string load_token();                 // "" when there is none; never throws
void save_token(const std::string& tok);  // throws on failure
json payload(const std::string& token);   // the claims; an empty object when there are none

}  // namespace vyn
