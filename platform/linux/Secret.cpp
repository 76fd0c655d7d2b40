// Saved secrets, protected with AES-256-GCM.
//
// Key file: exactly 32 random bytes, mode 0600, in a 0700 folder; made on the first
// Protect and never rewritten (a new key would make every stored value unreadable).
// Stored form: kMarker followed by standard base64 (with padding, no line breaks) of
//   12-byte nonce | ciphertext (as long as the clear text) | 16-byte tag.
#include "platform/Secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/System.h"

namespace platform {

namespace {

// Turns a clear text into a marked, printable string that only the key in one local file can open,
// and back again. Protect loads that key, or makes it on first use, seals the text in a single
// buffer and encodes the buffer. Unprotect checks the marker, decodes, loads the key without ever
// making one, and returns the text once its tag has been verified. The key is read from disk on
// each call, so the file is the state both share. Failures come back as an empty optional with no
// reason attached.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Clears the key bytes when it goes out of scope.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() {
    // OPENSSL_cleanse rather than memset, because a plain overwrite just before destruction may be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would sign-extend and overwrite the bits
    // of its neighbours.
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left over, and they are padded with zero bits. The single byte "M"
  // (0x4D) gives v = 0x4D0000, so the indexes 19 and 16, and the output is "TQ==".
  std::size_t rest = in.size() - i;
  if (rest) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole groups of four, padding only at the end, nothing else.
std::optional<std::string> Base64Decode(const std::string& in) {
  // Empty input passes and decodes to an empty string; Unprotect's size check turns that away.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognised in the last group only; an '=' anywhere else reaches Base64Value and
    // fails the decode. For "TQ==" pad is 2, v becomes 0x4D0000 and just the top byte is kept.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int d = Base64Value(in[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte more than a key, so an overlong file shows up as got = 33 and is refused instead of
  // being silently cut to 32.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && got < key.size()) {
    ssize_t n = read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (!ok || got != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  key.resize(kKeySize);
  return key;
}

// Writes a fresh key under a temporary name and links it into place, so a
// reader never sees half a key and two first uses racing agree on one key.
std::optional<std::string> CreateKeyFile(const std::string& path) {
  std::string folder = ParentOf(path);
  if (!FileExists(folder)) {
    MakeDirectories(ParentOf(folder));
    // EEXIST is accepted because another process may make the folder after the check above. A
    // folder that already exists keeps its mode.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  KeyBytes key{std::string(kKeySize, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), kKeySize) != 1) return std::nullopt;

  // The temporary file sits beside the key because a hard link cannot cross file systems.
  std::string temp = path + ".tmp-" + std::to_string(getpid());
  // A leftover from a crashed process with the same pid would make the O_EXCL open fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t sent = 0;
  while (ok && sent < kKeySize) {
    ssize_t n = write(fd, key.bytes.data() + sent, kKeySize - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the final name exists; otherwise a crash could leave a
  // damaged key that Key refuses to replace.
  ok = ok && fsync(fd) == 0;
  close(fd);
  // Unlike rename, link fails when the name is taken, so a key made meanwhile by another process
  // survives.
  bool linked = ok && link(temp.c_str(), path.c_str()) == 0;
  unlink(temp.c_str());
  if (linked) return key.bytes;
  // Someone else made the key first (or the write failed): use what is there.
  return ReadKeyFile(path);
}

}  // namespace

Secret::Secret(std::string keyFile) : keyFile_(std::move(keyFile)) {
  if (keyFile_.empty()) keyFile_ = XdgDataHome() + "/lexora/secret.key";
}

bool Secret::IsProtected(const std::string& stored) { return stored.rfind(kMarker, 0) == 0; }

std::optional<std::string> Secret::Key(bool create) const {
  if (auto key = ReadKeyFile(keyFile_)) return key;
  // ReadKeyFile gives the same empty result for a missing and an unusable file; FileExists tells
  // them apart.
  if (!create || FileExists(keyFile_)) return std::nullopt;  // never replace a key, even a damaged one
  return CreateKeyFile(keyFile_);
}

std::optional<std::string> Secret::Protect(const std::string& plain) const {
  auto loaded = Key(true);
  if (!loaded) return std::nullopt;
  KeyBytes key{std::move(*loaded)};
  // The EVP calls take lengths as int, so larger texts are refused before the cast below.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return std::nullopt;

  // A 5-byte text needs 12 + 5 + 16 = 33 bytes: ciphertext from offset 12, tag from offset 17.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Each call needs a fresh nonce, since repeating one under the same key breaks GCM.
  if (RAND_bytes(out, kNonceSize) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1)
    return std::nullopt;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int tail = 0;
  // The tag can be fetched only after the final step.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) != 1)
    return std::nullopt;
  return std::string(kMarker) + Base64Encode(sealed);
}

std::optional<std::string> Secret::Unprotect(const std::string& stored) const {
  if (!IsProtected(stored)) return std::nullopt;
  auto sealed = Base64Decode(stored.substr(std::strlen(kMarker)));
  // Exactly 28 bytes is valid: it is an empty text.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  auto loaded = Key(false);
  if (!loaded) return std::nullopt;
  KeyBytes key{std::move(*loaded)};

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::size_t textSize = sealed->size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + textSize, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1)
    return std::nullopt;
  if (textSize && EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(textSize)) != 1)
    return std::nullopt;
  int tail = 0;
  // Decrypted bytes are unverified until the final step accepts the tag, so the tag is set first
  // and plain must not be used earlier.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;  // tampered, or made with another key
  }
  return plain;
}

}  // namespace platform
