#pragma once
// The salt of this installation's hashed identifiers: 32 random bytes made once and kept, as hexadecimal text, in
// ".zarn/install_salt" under the home directory, so that a name hashes to the same token in every bundle of this
// install while a hash made elsewhere cannot be reversed with a dictionary of likely names.

#include <filesystem>
#include <string>

namespace zarn::sdk {

// The 32 salt bytes of this install (read or made on the first call, then kept for the process). Without a home
// directory or a usable salt file: random bytes of this process.
const std::string& install_salt();

// The salt kept in that file, made there when it does not exist yet (0600, by exclusive creation: of two first
// users, the second reads the first's); random bytes of the call when the file can neither be read nor made.
std::string load_or_create_install_salt(const std::filesystem::path& file);

}  // namespace zarn::sdk
