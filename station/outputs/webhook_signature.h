// Signing of webhook messages (the Standard Webhooks convention) and the secret they are signed with.
//
// The signature is "v1," and the base64 of HMAC-SHA256 over "<webhook-id>.<webhook-timestamp>.<body>".
// The secret comes from a file only (never the command line or station.conf, which others can read):
// a file that holds "whsec_" and base64 is the convention's own form, and the key is the decoded
// bytes; any other content is the key as it is. A newline at the end is not part of it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace torv {

inline constexpr std::size_t kMaxSecretFileBytes = 4096;
// A shorter key is too easy to guess.
inline constexpr std::size_t kMinSecretBytes = 16;

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; false for anything else.
bool Base64Decode(std::string_view text, std::string& bytes);

std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view message);

// "v1,<base64>"
std::string WebhookSignature(std::string_view key, std::string_view id, std::int64_t timestamp,
                             std::string_view body);

// Reads the key from the secret file. Refused: a file that is missing, not a regular file,
// readable or writable by group or others, empty, longer than kMaxSecretFileBytes, a "whsec_"
// secret that is no base64, or a key shorter than kMinSecretBytes. `form`: "whsec_" or "raw".
// The reasons never hold the secret.
bool LoadWebhookSecret(const std::string& path, std::string& key, std::string& form, std::string& error);

// An http:// or https:// URL with a host, no user name or password in it, no blanks or control
// characters, at most 2048 bytes. False with the reason.
bool CheckWebhookUrl(std::string_view url, std::string& error);

}  // namespace torv
