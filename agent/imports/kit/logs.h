// Caps of a session's log entries and the cuts of long log messages.
//
// Every cut counts bytes, not characters, so a cut may split a multi-byte UTF-8 character (the
// JSON writer then writes U+FFFD for the bytes left over).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// Keeps the first `n` entries (all when there are fewer).
template <typename T>
void KeepFirst(std::vector<T>& entries, std::size_t n) {
  if (entries.size() > n)
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
}

// Keeps the last `n` entries, dropping the earliest ones.
template <typename T>
void KeepLast(std::vector<T>& entries, std::size_t n) {
  if (entries.size() > n)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(n));
}

// A message longer than MAX_LOG_MESSAGE_LENGTH (2048) bytes: its first 2044 bytes and "..."
// (2047 bytes); a message of exactly 2048 bytes stays whole.
std::string CutOverLimit(std::string_view message);

// A message of MAX_LOG_MESSAGE_LENGTH (2048) bytes or more: its first 2044 bytes and "...";
// a message of exactly 2048 bytes is cut too.
std::string CutAtLimit(std::string_view message);

// A message longer than 1024 bytes: its first 1021 bytes and "..." (1024 bytes); a message of
// exactly 1024 bytes stays whole.
std::string CutOver1024(std::string_view message);

}  // namespace kit
