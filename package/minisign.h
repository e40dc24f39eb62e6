// minisign's public keys and signatures, checked with libsodium. Both signature forms minisign
// writes are read: "Ed" (legacy: Ed25519 over the file) and "ED" (Ed25519 over the file's
// BLAKE2b-512). The trusted comment is checked too: its global signature covers the signature and
// the comment, so neither can be changed. Keys and signatures are made by minisign itself.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torv::package {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
  std::string file;  // where it was read from, for messages
};

struct Signature {
  bool prehashed = false;
  KeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSignature{};
};

// libsodium's sodium_init, once; false when the library cannot start (no signature can be checked).
bool InitSodium();

// The key ID as minisign prints it: up to 16 upper-case hexadecimal digits without leading zeros
// ("2F776890BBFD283E", "B1F65E1DF5374DF").
std::string KeyIdText(const KeyId& id);

// A .pub file as `minisign -G` writes it: "untrusted comment: ..." and the base64 key line.
bool ParsePublicKey(std::string_view text, PublicKey& key, std::string& error);
// A .minisig file: untrusted comment, signature line, "trusted comment: ...", global signature
// line. The trusted comment must be clean UTF-8 (a tab allowed: minisign puts one in its own).
bool ParseSignature(std::string_view text, Signature& signature, std::string& error);

// Checks the signature of data and the trusted comment's global signature with key (whose ID must
// be the signature's). False with the reason in `error`.
bool VerifySignature(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key,
                     std::string& error);

// The trusted public keys: every *.pub file of a directory.
struct KeyRing {
  std::vector<PublicKey> keys;
  // One line per key file that was not taken, naming the file and why.
  std::vector<std::string> refusals;

  const PublicKey* Find(const KeyId& id) const;
};

// Reads every "*.pub" of dir (other names are left alone), at most MAX_KEYS of them. A key file
// that cannot be read or parsed, is writable by anyone, or repeats a key ID with another key is
// left out with a line in ring.refusals. False, with `error`, when the directory itself cannot be
// read or is writable by anyone (anyone could then add a key).
bool LoadKeyDirectory(const std::string& dir, KeyRing& ring, std::string& error);
// One key file, as `torv-package verify --key` takes it.
bool LoadPublicKeyFile(const std::string& path, PublicKey& key, std::string& error);

}  // namespace torv::package
