/*
 * Turns the state of an update slot into the words an operator reads on its tile, and finish times
 * into an hourly rate. TileWordsFor picks state, advice and action from the slot's view; the
 * serial and the update texts go through ShownText, which decodes UTF-8, replaces unwanted
 * characters and shortens what is too long. The time functions take the current time from the
 * caller, so they read no clock. ThroughputMeter keeps one entry per finished update, and its
 * queries drop entries that have become too old, so even asking for a count changes it.
 */
#include "ui/station_tile_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "update/messages.h"

namespace torv {

namespace {

// Each line is cleaned before the break is added, because ShownText would turn a newline into '?'.
// The limit of 200 therefore holds per line, not for the whole text.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += ShownText(line, 200);
  }
  return joined;
}

// Only a text equal to the whole message counts, not one that merely contains it.
bool Says(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One UTF-8 character from `text` at `at`: its code point, or none for a malformed sequence (one
// byte is then skipped).
std::optional<char32_t> NextCharacter(std::string_view text, std::size_t& at) {
  // Needs at < text.size(). The lead byte is consumed before any check, so a failure still moves
  // forward and the loop in ShownText ends.
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  std::size_t more = 0;
  char32_t value = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    more = 1;
    value = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0U) {
    more = 2;
    value = lead & 0x0FU;
  } else if ((lead & 0xF8U) == 0xF0U) {
    more = 3;
    value = lead & 0x07U;
  } else {
    return std::nullopt;
  }
  // On a cut or broken sequence `at` stays just past the lead byte, so the bytes after it are read
  // afresh and a valid character among them is not lost.
  if (text.size() - at < more) return std::nullopt;
  for (std::size_t i = 0; i < more; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0U) != 0x80U) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6U) | (next & 0x3FU);
  }
  at += more;
  // Overlong forms, surrogates and values past Unicode are not characters.
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // The whole sequence is already consumed here, so C1 81, which is 0x41 spread over two bytes,
  // gives one '?' rather than two.
  if (value < kLeast[more] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return value;
}

// Controls, and the marks that reorder or hide the text after them.
bool Harmful(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// The reverse of NextCharacter: U+2026 becomes E2 80 A6. It checks no range; ShownText passes it
// only decoded characters, '?' and the ellipsis.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0U | (c >> 6U));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0U | (c >> 12U));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (c >> 18U));
    out += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  }
}

}  // namespace

// The look starts as the slot's own state, and only an emptied slot whose last update failed
// overrides it. Cases that show an outcome set `result`, which decides at the end whether a record
// error is added.
TileWords TileWordsFor(const SlotView& view, const TileSituation& situation) {
  TileWords words;
  words.look = view.state;
  words.device = view.identity;
  if (!view.serial.empty()) words.serial = "S/N " + ShownText(view.serial, kSerialShown);
  const bool updated = view.updatesOk + view.updatesFailed > 0;
  // A chip of another kind is no case for a retry (nothing was written to it).
  const bool wrongChip = Says(view.texts, msg::CHIP_MISMATCH);
  constexpr const char* kSetAside = "Do not retry: set this unit aside and call the engineer.";
  bool result = false;  // the tile shows the last update's result, whose record may be missing
  switch (view.state) {
    case SlotState::kEmpty:
      words.state = "EMPTY";
      words.device = "no device";
      if (updated && !view.lastOk) {
        // Kept in sight until the next unit arrives: a failed unit must not pass for a done one.
        words.look = SlotState::kFailed;
        words.state = "FAILED";
        words.device = "unplugged";
        words.texts = JoinLines(view.texts);
        words.advice = wrongChip             ? kSetAside
                       : situation.autoStart ? "Plug it in again to retry, or set it aside."
                                             : "Plug it in again and press Start to retry, or set it aside.";
        words.deviceGone = true;
        result = true;
      } else if (updated && !view.texts.empty()) {
        words.texts = "Last update:\n" + JoinLines(view.texts);
        words.deviceGone = true;
        result = true;
      }
      // The serial stays on an empty slot only if an update has finished there, so that it can be
      // read beside that result.
      if (!updated) words.serial.clear();
      break;
    case SlotState::kReady:
      // A new unit: the texts of the one before are not its own.
      words.state = "READY";
      // With autoStart the advice stays empty, but the Start action is offered either way.
      if (!situation.autoStart) words.advice = "Press Start to update it.";
      words.action = TileAction::kStart;
      break;
    case SlotState::kUpdating:
      // Progress outside the range is clamped, so 130 shows as 100 %.
      words.state = "UPDATING " + std::to_string(std::clamp(view.progress, 0, 100)) + " %";
      words.texts = JoinLines(view.texts);
      words.advice = "Leave it plugged in.";
      break;
    case SlotState::kRecording:
      // The result shows once its record is on disk.
      words.state = "RECORDING";
      // `result` stays false and the texts are left out, so the tile does not give away an outcome
      // before the record is written.
      words.advice = "Writing the update record; the result follows.";
      break;
    case SlotState::kOk:
      words.state = "OK";
      words.texts = JoinLines(view.texts);
      words.advice = "Done: unplug it and plug in the next one.";
      result = true;
      break;
    case SlotState::kFailed:
      words.state = "FAILED";
      words.texts = JoinLines(view.texts);
      words.advice = wrongChip             ? kSetAside
                     : situation.autoStart ? "Unplug, then plug in again to retry, or press Retry."
                                           : "Press Retry, or unplug, plug in again and press Start.";
      words.action = TileAction::kRetry;
      result = true;
      break;
    case SlotState::kBusy:
      words.state = "IN USE ELSEWHERE";
      words.advice = "In use by another program: leave this unit alone.";
      break;
  }
  // Added below the advice instead of replacing it, since the operator needs both.
  if (result && !view.recordError.empty()) {
    if (!words.advice.empty()) words.advice += '\n';
    words.advice += "NOT RECORDED: see the message at the top of the window.";
  }
  return words;
}

std::string AbbreviateHome(std::string_view text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // An empty, relative or root home directory names no usable prefix, so the text is returned
  // unchanged.
  if (home.size() < 2 || home.front() != '/') return std::string(text);
  // A path starts the text or follows a space, a bracket, a quote or a colon; the home directory
  // must be the whole of its first components, so "/home/op" is not taken out of "/home/opal".
  const auto starts = [](char c) {
    return c == ' ' || c == '(' || c == '"' || c == '\'' || c == ':' || c == '=';
  };
  const auto ends = [](char c) {
    return c == '/' || c == ' ' || c == ')' || c == '"' || c == '\'' || c == ':' || c == ',';
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t found = text.find(home, at);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + home.size();
    // With home "/home/op", "open /home/op/fw.bin" becomes "open ~/fw.bin", while "/mnt/home/op"
    // is kept because a 't' comes before the match.
    const bool whole = (found == 0 || starts(text[found - 1])) && (after == text.size() || ends(text[after]));
    out.append(text.substr(at, found - at));
    out.append(whole ? std::string_view("~") : home);
    // The search goes on behind the match whether or not it was replaced, so several paths in one
    // text are handled.
    at = after;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// The limit counts characters, not bytes, so a cut never splits a UTF-8 sequence.
std::string ShownText(std::string_view text, std::size_t limit) {
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = NextCharacter(text, at);
    characters.push_back(c && !Harmful(*c) ? *c : U'?');
  }
  std::string out;
  if (characters.size() <= limit) {
    for (const char32_t c : characters) AppendUtf8(out, c);
    return out;
  }
  if (limit == 0) return out;
  // The ellipsis takes one place of the limit and the tail gets the odd one: limit 10 keeps 4
  // characters, the ellipsis and the last 5. Limit 1 leaves just the ellipsis.
  const std::size_t head = (limit - 1) / 2;
  const std::size_t tail = limit - 1 - head;
  for (std::size_t i = 0; i < head; ++i) AppendUtf8(out, characters[i]);
  AppendUtf8(out, U'\u2026');
  for (std::size_t i = characters.size() - tail; i < characters.size(); ++i) AppendUtf8(out, characters[i]);
  return out;
}

// Counts up during an update and afterwards gives the length of the last one; there is no value
// before the first has finished. Times that run backwards give 0 instead of wrapping around.
std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs) {
  if (view.state == SlotState::kUpdating) return nowMs > view.startedMs ? nowMs - view.startedMs : 0;
  if (view.updatesOk + view.updatesFailed == 0) return std::nullopt;
  return view.endedMs > view.startedMs ? view.endedMs - view.startedMs : 0;
}

// Part seconds are dropped: 125999 ms gives 2:05, and 3725000 ms gives 1:02:05.
std::string ElapsedText(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

// Calls must come in time order, because Forget removes from the front and stops at the first
// entry it keeps.
void ThroughputMeter::Finished(std::uint64_t atMs, unsigned count) {
  for (unsigned i = 0; i < count; ++i) m_finished.push_back(atMs);
}

// An entry exactly kHourMs old still counts.
void ThroughputMeter::Forget(std::uint64_t nowMs) {
  while (!m_finished.empty() && m_finished.front() + kHourMs < nowMs) m_finished.pop_front();
}

unsigned ThroughputMeter::InLastHour(std::uint64_t nowMs) {
  Forget(nowMs);
  return static_cast<unsigned>(m_finished.size());
}

std::optional<unsigned> ThroughputMeter::PerHour(std::uint64_t nowMs) {
  const std::uint64_t span = std::min(nowMs > m_startMs ? nowMs - m_startMs : 0, kHourMs);
  if (span < kLeastMs) return std::nullopt;
  const std::uint64_t count = InLastHour(nowMs);
  // Scales the count to a full hour, and half the span is added to round to nearest: 5 updates in
  // a third of an hour give 15.
  return static_cast<unsigned>((count * kHourMs + span / 2) / span);
}

// Says what the rate rests on, with the same kLeastMs threshold as PerHour; minutes are rounded
// down.
std::string ThroughputMeter::Basis(std::uint64_t nowMs) {
  const unsigned count = InLastHour(nowMs);
  const std::uint64_t ran = nowMs > m_startMs ? nowMs - m_startMs : 0;
  const std::string updates = std::to_string(count);
  if (ran < kLeastMs) return updates + " so far";
  if (ran >= kHourMs) return updates + " in the last hour";
  return updates + " in the last " + std::to_string(ran / 60000) + " min";
}

}  // namespace torv
