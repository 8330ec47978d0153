// The nearest of a few known words to a mistyped one, for "did you mean ...?" hints (a command
// word, a configuration key).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace veln::base {

// Levenshtein distance: the fewest insertions, deletions and substitutions of bytes that turn a
// into b.
size_t EditDistance(std::string_view a, std::string_view b);

// The word that typed begins (when typed has two characters or more), else the nearest word
// within two edits, the first of equals; empty when none is that close or typed is empty.
std::string_view Closest(std::string_view typed, std::span<const std::string_view> words);

}  // namespace veln::base
