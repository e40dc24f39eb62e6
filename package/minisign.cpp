/*
 * Parses minisign key and signature files, verifies signatures with libsodium, and loads a
 * directory of public keys into a key ring. A signature passes only if its key ID matches the
 * given key, its main signature fits the data, and its global signature fits the main signature
 * plus the trusted comment. Parsing and verifying are separate steps: VerifySignature expects
 * structures already filled in and starts libsodium itself. Loading a directory leaves out
 * unusable key files one by one with a reason, while a fault of the directory itself fails the
 * whole call.
 */
#include "package/minisign.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "package/bounded_file.h"
#include "package/clean_text.h"
#include "package/package_limits.h"

namespace torv::package {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::size_t ALGORITHM_SIZE = 2;
// Algorithm, key ID and key make 42 bytes, or 56 base64 characters; the signature blob below has
// 74 bytes, or 100 characters with padding.
constexpr std::size_t PUBLIC_KEY_BLOB = ALGORITHM_SIZE + 8 + 32;
constexpr std::size_t SIGNATURE_BLOB = ALGORITHM_SIZE + 8 + 64;

// Splits text into lines at '\n'; a final newline ends the last line rather than opening another.
std::vector<std::string_view> Lines(std::string_view text) {
  // Empty text gives no lines, and "a\n\n" gives "a" and an empty one, so an extra blank line at
  // the end fails the callers' line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict base64 (the standard alphabet with padding, as minisign writes) of exactly `size` bytes.
bool DecodeBase64(std::string_view text, std::uint8_t* out, std::size_t size) {
  // The three spare bytes let a slightly longer value decode and fail the length comparison; a
  // still longer one makes the call itself fail.
  std::vector<std::uint8_t> buffer(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium stops at the first foreign character and can still report
  // success, so end has to be compared with the end of the text.
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return false;
  }
  std::copy_n(buffer.begin(), size, out);
  return true;
}

bool CommentLine(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool InitSodium() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure. The outcome
  // is kept, so a failure is not retried.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

std::string KeyIdText(const KeyId& id) {
  // minisign prints the eight bytes as one little-endian number, without leading zeros.
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant: 01 02 followed by zeros becomes 0x0201 and
  // prints as 201.
  for (std::size_t i = id.size(); i-- > 0;) {
    value = (value << 8U) | id[i];
  }
  char digits[20];
  std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
  return digits;
}

bool ParsePublicKey(std::string_view text, PublicKey& key, std::string& error) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 2 || !CommentLine(lines[0], UNTRUSTED_PREFIX)) {
    error = "is not a minisign public key (two lines: 'untrusted comment: ...' and the key)";
    return false;
  }
  if (const std::string fault = CleanTextFault(lines[0], true); !fault.empty()) {
    error = "has a comment that " + fault;
    return false;
  }
  std::array<std::uint8_t, PUBLIC_KEY_BLOB> blob{};
  if (!DecodeBase64(lines[1], blob.data(), blob.size())) {
    error = "has a key line that is not a minisign public key in base64";
    return false;
  }
  if (blob[0] != 'E' || blob[1] != 'd') {
    error = "is a key of another algorithm than Ed25519";
    return false;
  }
  // Reached only after every check, so a refused text leaves key unchanged.
  std::copy_n(blob.begin() + ALGORITHM_SIZE, key.id.size(), key.id.begin());
  std::copy_n(blob.begin() + ALGORITHM_SIZE + 8, key.key.size(), key.key.begin());
  return true;
}

bool ParseSignature(std::string_view text, Signature& signature, std::string& error) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4 || !CommentLine(lines[0], UNTRUSTED_PREFIX) ||
      !CommentLine(lines[2], TRUSTED_PREFIX)) {
    error =
        "the signature file is not minisign's (four lines: untrusted comment, signature, trusted comment, "
        "global signature)";
    return false;
  }
  std::array<std::uint8_t, SIGNATURE_BLOB> blob{};
  if (!DecodeBase64(lines[1], blob.data(), blob.size())) {
    error = "the signature line of the signature file is not a minisign signature in base64";
    return false;
  }
  // Ed signs the file's bytes themselves, ED their BLAKE2b hash; VerifySignature branches on this
  // flag.
  if (blob[0] == 'E' && blob[1] == 'd') {
    signature.prehashed = false;
  } else if (blob[0] == 'E' && blob[1] == 'D') {
    signature.prehashed = true;
  } else {
    error = "the signature is of an algorithm minisign does not write";
    return false;
  }
  // Filled before the later checks, so the signature is complete only when the function returns
  // true.
  std::copy_n(blob.begin() + ALGORITHM_SIZE, signature.keyId.size(), signature.keyId.begin());
  std::copy_n(blob.begin() + ALGORITHM_SIZE + 8, signature.signature.size(), signature.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  const std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
  if (comment.size() > MAX_TRUSTED_COMMENT_SIZE) {
    error = "the signature's trusted comment is " + std::to_string(comment.size()) + " bytes; at most " +
            std::to_string(MAX_TRUSTED_COMMENT_SIZE);
    return false;
  }
  if (const std::string fault = CleanTextFault(comment, true); !fault.empty()) {
    error = "the signature's trusted comment " + fault;
    return false;
  }
  if (!DecodeBase64(lines[3], signature.globalSignature.data(), signature.globalSignature.size())) {
    error = "the global signature line of the signature file is not base64 of 64 bytes";
    return false;
  }
  signature.trustedComment = std::string(comment);
  return true;
}

bool VerifySignature(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key,
                     std::string& error) {
  if (!InitSodium()) {
    error = "libsodium could not be started, so no signature can be checked";
    return false;
  }
  // Comparing the IDs first gives a clearer message than the failed verification that a different
  // key would cause.
  if (signature.keyId != key.id) {
    error = "signed by key " + KeyIdText(signature.keyId) + ", not by key " + KeyIdText(key.id);
    return false;
  }
  int result = 0;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The hash must have the 64 bytes minisign uses, or no prehashed signature would match.
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    result =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    result =
        crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (result != 0) {
    error = "the signature does not match the file (it was changed or damaged after it was signed)";
    return false;
  }
  // The signed message is the 64 signature bytes followed directly by the comment, without prefix
  // or newline, which ties the comment to this one signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    error = "the signature's trusted comment does not match its global signature (the comment was changed)";
    return false;
  }
  return true;
}

// The pointer leads into keys, so adding a key to the ring can invalidate it; null means no such
// ID.
const PublicKey* KeyRing::Find(const KeyId& id) const {
  const auto it = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& key) { return key.id == id; });
  return it == keys.end() ? nullptr : &*it;
}

bool LoadPublicKeyFile(const std::string& path, PublicKey& key, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (ReadBoundedFile(path, MAX_PUBLIC_KEY_FILE_SIZE, bytes, error) != ReadResult::kRead) {
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!ParsePublicKey(text, key, error)) {
    error = "it " + error;
    return false;
  }
  key.file = path;
  return true;
}

bool LoadKeyDirectory(const std::string& dir, KeyRing& ring, std::string& error) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = ShownPath(dir) + ": the keys directory does not exist or is not a directory";
    return false;
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    error = ShownPath(dir) + ": the keys directory is writable by anyone, so anyone could add a trusted key";
    return false;
  }
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    error = ShownPath(dir) + ": the keys directory cannot be read";
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // The name needs at least one character before .pub, and hidden files are passed over.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name[0] != '.') {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  // readdir gives no fixed order; sorting settles which keys win when IDs collide or the limit is
  // reached.
  std::sort(names.begin(), names.end());
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  KeyRing loaded;
  for (const std::string& name : names) {
    std::string path = prefix;
    path += name;
    if (loaded.keys.size() == MAX_KEYS) {
      std::string line = ShownPath(path);
      line += ": left out: a station trusts at most " + std::to_string(MAX_KEYS) + " keys";
      loaded.refusals.push_back(std::move(line));
      continue;
    }
    struct stat keyInfo {};
    if (::stat(path.c_str(), &keyInfo) == 0 && (keyInfo.st_mode & S_IWOTH) != 0) {
      loaded.refusals.push_back(ShownPath(path) + ": left out: the key file is writable by anyone");
      continue;
    }
    PublicKey key;
    std::string why;
    if (!LoadPublicKeyFile(path, key, why)) {
      loaded.refusals.push_back(ShownPath(path) + ": left out: " + why);
      continue;
    }
    // The same key under a second file name is skipped silently; another key with the same ID is
    // recorded as refused, and the first by name stays.
    if (const PublicKey* same = loaded.Find(key.id)) {
      if (same->key != key.key) {
        loaded.refusals.push_back(ShownPath(path) + ": left out: key ID " + KeyIdText(key.id) + " is also " +
                                  ShownPath(same->file) + "'s, with another key");
      }
      continue;
    }
    loaded.keys.push_back(std::move(key));
  }
  // The caller's ring changes only here; a directory without usable keys still succeeds, with no
  // keys in the ring.
  ring = std::move(loaded);
  return true;
}

}  // namespace torv::package
