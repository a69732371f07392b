/*
 * Encrypts a short text with a key kept in a private file and turns the stored form back into
 * plain text. Both directions go through LoadKey, but only ProtectSecret lets it create a missing
 * key file. The binary form is nonce, ciphertext and tag in that order, and both directions
 * compute their offsets from the same three sizes, so a change to a size or to the order makes
 * stored values unreadable. Failures come back as an empty optional when protecting and as an
 * empty string when unprotecting.
 */
#include "console/Secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/Paths.h"

namespace GUI {

namespace {

constexpr size_t KeySize = 32;
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
constexpr const char* KeyFileName = "console.key";

// The key in memory, wiped when it goes.
struct TKey {
  std::array<unsigned char, KeySize> Bytes{};
  TKey() = default;
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  ~TKey() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

class TFd {
public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

enum class TKeyRead { Ok, Missing, Unusable };

// Fills the whole buffer or fails: short reads are continued, an interrupted read is repeated, and
// an end of file before size bytes counts as failure.
bool ReadAll(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A key file is used only when it is a regular file of the current user that nobody else may
// read or write, and holds exactly one key: anything else was not made here, or was made readable
// to others, and its key is no secret.
TKeyRead ReadKey(const std::string& fileName, TKey& key) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open from
  // waiting on a FIFO. The checks below use the open descriptor, so they describe the very file
  // that is then read, even if the name is replaced meanwhile.
  TFd fd(::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return errno == ENOENT ? TKeyRead::Missing : TKeyRead::Unusable;
  struct stat st {};
  // The mask 077 covers the group and world bits: mode 0600 leaves 0 and passes, 0640 leaves 040
  // and is refused.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(KeySize))
    return TKeyRead::Unusable;
  return ReadAll(fd.Get(), key.Bytes.data(), key.Bytes.size()) ? TKeyRead::Ok : TKeyRead::Unusable;
}

// Writes a new key beside the final name and links it into place, so that another console
// starting at the same moment sees either no key file or a whole one; when it won the race, its
// key is the one both use.
bool CreateKey(const std::string& dir, const std::string& fileName) {
  try {
    Platform::CreatePrivateDir(dir);
  } catch (const std::system_error&) {
    return false;
  }
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  // mkstemp replaces the X's in this string, so temp then holds the real name for link and unlink.
  std::string temp = fileName + ".XXXXXX";
  TFd fd(::mkstemp(temp.data()));  // O_EXCL, mode 0600
  if (fd.Get() < 0) return false;
  TKey fresh;
  // The key is flushed to disk before it gets its final name, so that name is not given to a file
  // whose content is still unwritten.
  bool ok = ::fchmod(fd.Get(), 0600) == 0 && RAND_bytes(fresh.Bytes.data(), static_cast<int>(KeySize)) == 1 &&
            WriteAll(fd.Get(), fresh.Bytes.data(), fresh.Bytes.size()) && ::fsync(fd.Get()) == 0;
  // link fails with EEXIST where rename would replace the other console's key. That case counts as
  // success, because LoadKey then reads whichever key is in place. Removing the temporary name
  // afterwards leaves the linked file intact.
  if (ok && ::link(temp.c_str(), fileName.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

bool LoadKey(TKey& key, bool create) {
  const std::string fileName = SecretKeyFileName();
  TKeyRead read = ReadKey(fileName, key);
  // Only a missing file leads to creation; an unusable one is left untouched and the load fails.
  if (read == TKeyRead::Missing && create && CreateKey(SecretKeyDir(), fileName)) read = ReadKey(fileName, key);
  return read == TKeyRead::Ok;
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The prefix is authenticated with the text, so a value cannot be moved to another format.
const unsigned char* PrefixBytes() { return reinterpret_cast<const unsigned char*>(SecretPrefix.data()); }

}  // namespace

std::string SecretKeyDir() {
  const char* value = std::getenv(SecretKeyDirEnvVar);
  if (value != nullptr && *value != '\0') return value;
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return (std::filesystem::path(config.toStdString()) / "Tervane" / "Pacewell").string();
}

std::string SecretKeyFileName() { return (std::filesystem::path(SecretKeyDir()) / KeyFileName).string(); }

std::optional<std::string> ProtectSecret(std::string_view plain) {
  // OpenSSL takes lengths as int, so the limit keeps the casts below from overflowing.
  if (plain.size() > INT_MAX / 2) return std::nullopt;
  TKey key;
  if (!LoadKey(key, true)) return std::nullopt;

  // An 8-byte password gives 12 + 8 + 16 = 36 bytes, which is 48 Base64 characters after the 7 of
  // the prefix.
  QByteArray blob(static_cast<qsizetype>(NonceSize + plain.size() + TagSize), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  unsigned char* cipher = nonce + NonceSize;
  unsigned char* tag = cipher + plain.size();
  // GCM must not see the same nonce twice under one key, so each call draws a new one; protecting
  // the same text twice therefore gives different results.
  if (RAND_bytes(nonce, static_cast<int>(NonceSize)) != 1) return std::nullopt;

  TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The order matters: cipher first, then the nonce length, then key and nonce, then the prefix as
  // authenticated data (null output), then the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, PrefixBytes(), static_cast<int>(SecretPrefix.size())) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &len, in, static_cast<int>(plain.size())) != 1))
    return std::nullopt;
  // For an empty text len still holds the prefix length from the call before, so it must not be
  // used.
  total = plain.empty() ? 0 : len;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + total, &len) != 1 ||
      static_cast<size_t>(total + len) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), tag) != 1)
    return std::nullopt;
  return std::string(SecretPrefix) + blob.toBase64().toStdString();
}

bool IsProtectedSecret(std::string_view stored) { return stored.starts_with(SecretPrefix); }

std::string UnprotectSecret(std::string_view stored) {
  if (!IsProtectedSecret(stored)) return std::string(stored);
  stored.remove_prefix(SecretPrefix.size());
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(stored.data(), static_cast<qsizetype>(stored.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  // 28 bytes is the form of an empty secret. Anything shorter is refused here, as the subtraction
  // below would wrap around.
  if (!decoded || decoded.decoded.size() < static_cast<qsizetype>(NonceSize + TagSize)) return {};
  const QByteArray& blob = decoded.decoded;
  const size_t size = static_cast<size_t>(blob.size()) - NonceSize - TagSize;
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
  const unsigned char* cipher = nonce + NonceSize;
  // The tag is handed to OpenSSL through a non-const pointer; it only reads it.
  std::array<unsigned char, TagSize> tag{};
  std::copy_n(cipher + size, TagSize, tag.begin());

  TKey key;
  // Reading creates no key: a new one could not open a value made with another.
  if (!LoadKey(key, false)) return {};
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, PrefixBytes(), static_cast<int>(SecretPrefix.size())) != 1 ||
      (size > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(size)) != 1))
    return {};
  const int total = size > 0 ? len : 0;
  // The tag has to be set before the final call, which is where it is verified. Until then the
  // output is unauthenticated, so on a mismatch it is wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return plain;
}

}  // namespace GUI
