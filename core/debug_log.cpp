#include "core/debug_log.h"

#if RL_DEBUG_LOG

#include "core/memory.h"
#include "uefi/status.h"

namespace {
constexpr CHAR8 LINE_PREFIX[] = "RecoveryLaunch: ";
constexpr CHAR8 TRUNCATION_MARK[] = "...";
constexpr UINTN PREFIX_LENGTH = sizeof LINE_PREFIX - 1;
// The text may fill up to here; the mark and "\r\n" fit behind it.
constexpr UINTN TEXT_LIMIT = PREFIX_LENGTH + DEBUG_LINE_MAX_TEXT;
static_assert(TEXT_LIMIT + sizeof TRUNCATION_MARK - 1 + 2 <= sizeof(DEBUG_LINE::Text));

struct STATUS_NAME {
  EFI_STATUS Value;
  const CHAR8 *Name;
};
// The statuses the driver meets or passes on; any other shows in hex.
constexpr STATUS_NAME STATUS_NAMES[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

VOID PutChar(DEBUG_LINE &Line, CHAR8 Char) {
  if (Line.Length >= TEXT_LIMIT) {
    Line.Truncated = TRUE;
    return;
  }
  Line.Text[Line.Length++] = Char;
}

// Only printable ASCII reaches the console: a byte that could move the cursor
// or start an escape sequence shows as '?'.
CHAR8 Printable(UINT32 Char) { return Char >= 0x20 && Char < 0x7F ? CHAR8(Char) : '?'; }

VOID PutHexDigits(DEBUG_LINE &Line, UINT64 Value, UINTN MinDigits) {
  CHAR8 Digits[16];
  UINTN Count = 0;
  do {
    Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0 && Count < sizeof Digits);
  for (UINTN Pad = Count; Pad < MinDigits && Pad < sizeof Digits; ++Pad) PutChar(Line, '0');
  while (Count > 0) PutChar(Line, Digits[--Count]);
}
}  // namespace

VOID DebugLineBegin(DEBUG_LINE &Line) {
  MemCopy(Line.Text, LINE_PREFIX, PREFIX_LENGTH);
  Line.Length = PREFIX_LENGTH;
  Line.Truncated = FALSE;
}

VOID DebugLineAppend(DEBUG_LINE &Line, const CHAR8 *Text) {
  if (Text == nullptr) Text = "(none)";
  for (; *Text != '\0' && !Line.Truncated; ++Text) PutChar(Line, Printable(UINT8(*Text)));
}

VOID DebugLineAppend(DEBUG_LINE &Line, const CHAR16 *Text) {
  if (Text == nullptr) {
    DebugLineAppend(Line, "(none)");
    return;
  }
  PutChar(Line, '"');
  UINTN Count = 0;
  for (; Text[Count] != 0 && Count < DEBUG_STRING_MAX_CHARS; ++Count) PutChar(Line, Printable(Text[Count]));
  if (Text[Count] != 0) DebugLineAppend(Line, TRUNCATION_MARK);
  PutChar(Line, '"');
}

VOID DebugLineAppendUnsigned(DEBUG_LINE &Line, UINT64 Value) {
  CHAR8 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) PutChar(Line, Digits[--Count]);
}

VOID DebugLineAppendSigned(DEBUG_LINE &Line, INT64 Value) {
  if (Value >= 0) {
    DebugLineAppendUnsigned(Line, UINT64(Value));
    return;
  }
  PutChar(Line, '-');
  // The magnitude of the most negative value does not fit an INT64.
  DebugLineAppendUnsigned(Line, UINT64(0) - UINT64(Value));
}

VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_STATUS Status) {
  for (const STATUS_NAME &Known : STATUS_NAMES) {
    if (Known.Value == Status.Value) {
      DebugLineAppend(Line, Known.Name);
      return;
    }
  }
  DebugLineAppend(Line, LogHex(Status.Value, 16));
}

VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_HEX Hex) {
  if (Hex.Digits != 4) DebugLineAppend(Line, "0x");
  PutHexDigits(Line, Hex.Value, Hex.Digits);
}

VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_FLAG Flag) { DebugLineAppend(Line, Flag.Value ? "TRUE" : "FALSE"); }

VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_PATH Path) {
  if (Path.Path == nullptr) {
    DebugLineAppend(Line, "(none)");
    return;
  }
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path.Path);
  for (UINTN Count = 0;; ++Count) {
    if (Count == DEBUG_PATH_MAX_NODES) {
      DebugLineAppend(Line, TRUNCATION_MARK);
      return;
    }
    if (Count > 0) PutChar(Line, ' ');
    PutHexDigits(Line, Node[0], 2);
    PutChar(Line, '/');
    PutHexDigits(Line, Node[1], 2);
    const UINT16 Length = ReadLe16(Node + 2);
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == 0xFF) return;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      DebugLineAppend(Line, " (short node)");
      return;
    }
    Node += Length;
  }
}

VOID DebugLineEnd(DEBUG_LINE &Line) {
  if (Line.Truncated) {
    MemCopy(Line.Text + Line.Length, TRUNCATION_MARK, sizeof TRUNCATION_MARK - 1);
    Line.Length += sizeof TRUNCATION_MARK - 1;
  }
  Line.Text[Line.Length++] = '\r';
  Line.Text[Line.Length++] = '\n';
  DebugChannelWrite(Line.Text, Line.Length);
}

#endif
