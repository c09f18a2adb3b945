#include "start/start_command.h"

namespace {
constexpr UINTN kMaxWords = 3;

struct WORD {
  const CHAR16 *Text;
  UINTN Length;
};

CHAR16 LowerCase(CHAR16 c) { return (c >= u'A' && c <= u'Z') ? CHAR16(c - u'A' + u'a') : c; }

// Text must be lower case, because only Word's side is folded. The last check rejects a mere
// prefix: "inst" against "install" stops with i at 4, on 'a', not on the terminator.
BOOLEAN WordIs(const WORD &Word, const CHAR16 *Text) {
  UINTN i = 0;
  for (; i < Word.Length; ++i)
    if (Text[i] == 0 || LowerCase(Word.Text[i]) != Text[i]) return FALSE;
  return Text[i] == 0;
}

START_COMMAND CommandOf(const WORD &Word) {
  if (WordIs(Word, u"install")) return START_COMMAND_INSTALL;
  if (WordIs(Word, u"uninstall")) return START_COMMAND_UNINSTALL;
  if (WordIs(Word, u"status")) return START_COMMAND_STATUS;
  return START_COMMAND_INVALID;
}
}  // namespace

START_COMMAND ParseStartCommand(const VOID *LoadOptions, UINT32 LoadOptionsSize, BOOLEAN *DryRun) {
  if (DryRun != nullptr) *DryRun = FALSE;
  if (LoadOptions == nullptr || LoadOptionsSize < sizeof(CHAR16) || LoadOptionsSize % sizeof(CHAR16) != 0)
    return START_COMMAND_LAUNCH;
  const CHAR16 *Text = static_cast<const CHAR16 *>(LoadOptions);
  UINTN Units = LoadOptionsSize / sizeof(CHAR16);
  // Text ends at its first terminator; anything after it is not looked at.
  UINTN Length = 0;
  while (Length < Units && Text[Length] != 0) ++Length;
  for (UINTN i = 0; i < Length; ++i)
    if (Text[i] < 0x20 || Text[i] > 0x7E) return START_COMMAND_LAUNCH;

  WORD Words[kMaxWords];
  UINTN Count = 0;
  for (UINTN i = 0; i < Length;) {
    if (Text[i] == u' ') {
      ++i;
      continue;
    }
    UINTN Start = i;
    while (i < Length && Text[i] != u' ') ++i;
    if (Count == kMaxWords) return START_COMMAND_INVALID;
    Words[Count++] = {Text + Start, i - Start};
  }
  if (Count == 0) return START_COMMAND_LAUNCH;
  // A dry run is asked for last.
  BOOLEAN Dry = Count >= 2 && WordIs(Words[Count - 1], u"--dry-run");
  if (Dry) --Count;
  START_COMMAND First = CommandOf(Words[0]);
  START_COMMAND Command = START_COMMAND_INVALID;
  // A shell puts the program's own name first; alone, it is a plain start.
  if (Count == 1)
    Command = First == START_COMMAND_INVALID && !Dry ? START_COMMAND_LAUNCH : First;
  else if (Count == 2 && First == START_COMMAND_INVALID)
    Command = CommandOf(Words[1]);
  if (Dry && Command != START_COMMAND_INSTALL && Command != START_COMMAND_UNINSTALL) return START_COMMAND_INVALID;
  if (DryRun != nullptr) *DryRun = Dry;
  return Command;
}
