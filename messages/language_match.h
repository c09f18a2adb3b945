// Choice of the best supported language for a list of wishes.
#pragma once

#include "uefi/base.h"

// Candidates in order; the first NULL ends them.
CHAR8 *MatchBestLanguageList(const CHAR8 *Supported, BOOLEAN Iso639, const CHAR8 *const *Candidates);

// Returns a new pool copy of the first entry of the ';'-separated Supported
// list that the first usable candidate matches, or NULL. A candidate counts
// with its text up to the first ';' (an empty one is skipped). An entry
// matches when it begins with the candidate's tag; a tag that matches no
// entry loses its last subtag and is tried again, down to its first subtag,
// before the next candidate is taken. The comparison is case-sensitive.
// Only RFC 4646 tags are known: Iso639 TRUE gives NULL.
// Called as MatchBestLanguage(Supported, FALSE, First, Second, ..., NULL).
template <typename... Texts>
CHAR8 *MatchBestLanguage(const CHAR8 *Supported, BOOLEAN Iso639, Texts... Candidates) {
  // The NULL appended here keeps the walk bounded even when a caller forgets its own.
  const CHAR8 *const List[] = {Candidates..., nullptr};
  return MatchBestLanguageList(Supported, Iso639, List);
}
