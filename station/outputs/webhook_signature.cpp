/*
 * Turns a secret file into a key, signs webhook messages with it, and checks the receiver's URL.
 * LoadWebhookSecret yields the key bytes, through Base64Decode when the file has the prefix;
 * WebhookSignature then joins id, timestamp and body, runs HmacSha256 over them and writes the
 * digest as base64. The functions share no state, so the caller keeps the key between calls. The
 * loading and URL checks return false at the first rule broken, with the reason in `error`.
 */
#include "station/outputs/webhook_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/hid_platform.h"
#include "station/records/sha256.h"

namespace torv {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxUrl = 2048;

// '=' gives -1 like any other stranger, so padding is accepted only where Base64Decode has counted
// it.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::array<std::uint8_t, 32> Digest(std::string_view bytes) {
  return Sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// Three bytes become four characters; a short last group is filled with zero bits and '='. "Ma" is
// 0x4D6100 as a group, so sextets 19, 22 and 4, and the text "TWE=".
std::string Base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
    // spread its sign bit over the whole group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

// Empty text decodes to no bytes and is true, so a bare prefix in the secret file is caught by the
// length check there. After a false, `bytes` may hold the groups decoded so far.
bool Base64Decode(std::string_view text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group only. "TQ==" has pad 2, giving the group 0x4D0000 and the
    // single byte 'M'; in "TQ=A" pad is 0, so the '=' reaches Sextet and fails.
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int value = j >= 4 - static_cast<std::size_t>(pad) ? 0 : Sextet(text[i + j]);
      if (value < 0) return false;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::string block(kBlock, '\0');
  // A key of up to 64 bytes is used as it is, a longer one as its 32-byte digest; the rest of the
  // block stays zero either way.
  if (key.size() > kBlock) {
    const auto digest = Digest(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block[i] ^ 0x36);
    outer[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  // The order is fixed by HMAC: the inner digest covers block and message, the outer one the other
  // block and those 32 bytes, 96 in all.
  inner.append(message);
  const auto innerDigest = Digest(inner);
  outer.append(reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size());
  return Digest(outer);
}

std::string WebhookSignature(std::string_view key, std::string_view id, std::int64_t timestamp,
                             std::string_view body) {
  std::string signed_;
  // 24 leaves room for the two dots and the longest 64-bit number, 20 characters with its sign.
  signed_.reserve(id.size() + body.size() + 24);
  signed_.append(id);
  signed_ += '.';
  // Decimal text, as the receiver rebuilds it from the header: the id, timestamp and body sent
  // must be byte for byte those signed here.
  signed_ += std::to_string(timestamp);
  signed_ += '.';
  signed_.append(body);
  const auto mac = HmacSha256(key, signed_);
  return "v1," + Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool LoadWebhookSecret(const std::string& path, std::string& key, std::string& form, std::string& error) {
  const std::string what = "the webhook secret file " + path;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check below then
  // refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = what + " cannot be opened: " + SystemErrorText(errno);
    return false;
  }
  struct stat info {};
  // Asked of the open descriptor, not the path, so type and mode belong to the very file that is
  // read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = what + " is not a regular file";
    return false;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    error = what + " may be read or changed by others: allow its owner alone (chmod 600)";
    return false;
  }
  // One byte over the limit, so that a file too long shows itself by filling the buffer.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is made before close, which may change errno.
      error = what + " cannot be read: " + SystemErrorText(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  if (got > kMaxSecretFileBytes) {
    error = what + " is longer than " + std::to_string(kMaxSecretFileBytes) + " bytes: no secret of ours";
    return false;
  }
  // One line end goes, "\n" or "\r\n"; further newlines or blanks stay part of the key.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = what + " is empty";
    return false;
  }
  constexpr std::string_view kPrefix = "whsec_";
  if (std::string_view(text).substr(0, kPrefix.size()) == kPrefix) {
    if (!Base64Decode(std::string_view(text).substr(kPrefix.size()), key)) {
      error = what + " starts with whsec_ but what follows is no base64";
      return false;
    }
    form = "whsec_";
  } else {
    key = text;
    form = "raw";
  }
  // Counts key bytes, not characters in the file: 16 bytes take 24 characters of base64 after the
  // prefix.
  if (key.size() < kMinSecretBytes) {
    error = what + " holds a key of fewer than " + std::to_string(kMinSecretBytes) + " bytes";
    return false;
  }
  return true;
}

bool CheckWebhookUrl(std::string_view url, std::string& error) {
  if (url.size() > kMaxUrl) {
    error = "--post-results: the URL is longer than " + std::to_string(kMaxUrl) + " bytes";
    return false;
  }
  for (const char c : url) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      error = "--post-results: the URL holds a blank or a control character";
      return false;
    }
  }
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else {
    error = "--post-results takes an http:// or https:// URL";
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) {
    error = "--post-results: the URL names no host";
    return false;
  }
  if (authority.find('@') != std::string_view::npos) {
    error = "--post-results: no user name or password in the URL (it would be shown and stored in the clear)";
    return false;
  }
  return true;
}

}  // namespace torv
