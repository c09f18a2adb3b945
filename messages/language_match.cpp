#include "messages/language_match.h"

#include "core/memory.h"
#include "core/pool.h"

namespace {

// Characters up to the first ';' or the end.
UINTN EntryLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != ';') ++Length;
  return Length;
}

// The first entry of Supported that is at least Length characters long and
// begins with the first Length characters of Tag; NULL when none does.
const CHAR8 *FindEntryWithPrefix(const CHAR8 *Supported, const CHAR8 *Tag, UINTN Length) {
  for (const CHAR8 *Entry = Supported; *Entry != 0;) {
    if (*Entry == ';') {
      ++Entry;
      continue;
    }
    const UINTN Found = EntryLength(Entry);
    if (Found >= Length && AStrNCompare(Entry, Tag, Length) == 0) return Entry;
    Entry += Found;
  }
  return nullptr;
}

// Length of Tag without its last subtag: the position of the last '-' before
// Length, or 0 when there is none.
UINTN DropLastSubtag(const CHAR8 *Tag, UINTN Length) {
  while (Length > 0 && Tag[Length - 1] != '-') --Length;
  return Length == 0 ? 0 : Length - 1;
}

}  // namespace

CHAR8 *MatchBestLanguageList(const CHAR8 *Supported, BOOLEAN Iso639, const CHAR8 *const *Candidates) {
  if (Supported == nullptr || Iso639) return nullptr;
  for (; *Candidates != nullptr; ++Candidates) {
    const CHAR8 *Tag = *Candidates;
    for (UINTN Length = EntryLength(Tag); Length > 0; Length = DropLastSubtag(Tag, Length)) {
      const CHAR8 *Entry = FindEntryWithPrefix(Supported, Tag, Length);
      if (Entry == nullptr) continue;
      const UINTN Size = EntryLength(Entry);
      CHAR8 *Copy = static_cast<CHAR8 *>(PoolAllocZero(Size + 1));
      if (Copy != nullptr) MemCopy(Copy, Entry, Size);
      return Copy;
    }
  }
  return nullptr;
}
