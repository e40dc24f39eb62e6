// Whether a name or text from a package, a signature or a key file is clean UTF-8: well-formed
// (no truncated or overlong sequence, no surrogate, nothing beyond U+10FFFF) and without control
// characters (C0, DEL, C1), so that it can be shown on a tile, a page or in the journal as it is.
#pragma once
#include <string>
#include <string_view>

namespace torv::package {

// Empty when text is clean; otherwise why not, as "is not valid UTF-8 at byte 5" or "has a control
// character (U+0007) at byte 3". allowTab admits U+0009 (minisign's trusted comment has one).
std::string CleanTextFault(std::string_view text, bool allowTab = false);
// Empty when text is well-formed UTF-8, whatever characters it holds (a whole manifest, with its
// line breaks); otherwise why not.
std::string Utf8Fault(std::string_view text);

}  // namespace torv::package
