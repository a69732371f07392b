#pragma once
// Keeps a secret (the saved login password) unreadable to anyone but the current user: AES-256-GCM
// under a random key that lives in a file only the user may read, in the user's configuration
// folder. A protected value is text (a format prefix and Base64), so it can be stored in the
// console's settings as it is.

#include <optional>
#include <string>
#include <string_view>

namespace GUI {

// The variable that moves the key's folder (tests point it at a temporary folder).
inline constexpr const char* SecretKeyDirEnvVar = "PACEWELL_CONSOLE_KEY_DIR";
// The start of every protected value.
inline constexpr std::string_view SecretPrefix = "pwsec1:";

// The folder of the key file: $PACEWELL_CONSOLE_KEY_DIR when set and not empty, else
// "Tervane/Pacewell" in the user's configuration folder ($XDG_CONFIG_HOME or ~/.config).
std::string SecretKeyDir();
// The key file inside SecretKeyDir().
std::string SecretKeyFileName();

// The protected form of plain: SecretPrefix + Base64(nonce | ciphertext | tag). A new key is made
// on first use (the folder with mode 0700, the file with 0600, both only when missing). Nothing
// when the key cannot be made or read (a key file with another owner, group or world access, or
// the wrong size is never used nor replaced): the caller then stores nothing, never the plain text.
std::optional<std::string> ProtectSecret(std::string_view plain);

// Whether the stored value is in our protected form (starts with SecretPrefix).
bool IsProtectedSecret(std::string_view stored);

// The plain text of a stored value. A protected value that cannot be read back (no usable key,
// another user's or an older key, altered text) reads as empty; a value without our prefix is a
// plain password that an earlier version stored, and is returned as it is.
std::string UnprotectSecret(std::string_view stored);

}  // namespace GUI
