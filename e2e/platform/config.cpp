#include "e2e/platform/config.h"

#include "e2e/apps/support.h"

namespace {
constexpr const CHAR16 *kConfigFile = u"\\RL-E2E\\platform.cfg";
constexpr UINTN kMaxConfigSize = 4096;

// A view into the file buffer with no terminator of its own; Size alone says where it ends.
struct Text {
  const CHAR8 *Data;
  UINTN Size;
};

BOOLEAN Equals(Text A, const CHAR8 *B) {
  UINTN i = 0;
  for (; i < A.Size; ++i)
    if (B[i] == 0 || B[i] != A.Data[i]) return FALSE;
  // B must end here too, or a key that is only the beginning of a longer name would match it:
  // "boot" is not "boot-order".
  return B[i] == 0;
}

INTN HexValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal, or hex after "0x"; at most 32 bits.
BOOLEAN ParseNumber(Text Value, UINT32 *Out) {
  UINT64 Result = 0;
  UINTN i = 0;
  UINT64 Base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the 'x'.
  if (Value.Size > 2 && Value.Data[0] == '0' && (Value.Data[1] == 'x' || Value.Data[1] == 'X')) {
    Base = 16;
    i = 2;
  }
  if (i == Value.Size) return FALSE;
  for (; i < Value.Size; ++i) {
    INTN Digit = HexValue(Value.Data[i]);
    // The base check refuses letters in a decimal number: 'a' is 10, which is not below 10.
    if (Digit < 0 || UINT64(Digit) >= Base) return FALSE;
    Result = Result * Base + UINT64(Digit);
    // Checked after each digit, so the 64-bit Result cannot overflow: it is at most 32 bits wide
    // before the next multiplication by 16. Out is written only when the whole text is valid.
    if (Result > 0xFFFFFFFFull) return FALSE;
  }
  *Out = UINT32(Result);
  return TRUE;
}

BOOLEAN ParseBool(Text Value, BOOLEAN *Out) {
  if (Value.Size != 1 || (Value.Data[0] != '0' && Value.Data[0] != '1')) return FALSE;
  *Out = Value.Data[0] == '1';
  return TRUE;
}

BOOLEAN ParseHexBytes(Text Value, UINT8 *Out, UINTN Capacity, UINTN *Size) {
  // The capacity is checked before anything is written. Two digits make a byte, so "0a1B" gives 0A
  // 1B, and an odd count is refused.
  if (Value.Size == 0 || Value.Size % 2 != 0 || Value.Size / 2 > Capacity) return FALSE;
  for (UINTN i = 0; i < Value.Size; i += 2) {
    INTN High = HexValue(Value.Data[i]);
    INTN Low = HexValue(Value.Data[i + 1]);
    // Bytes before the bad digit are already in Out, but *Size keeps its old value.
    if (High < 0 || Low < 0) return FALSE;
    Out[i / 2] = UINT8(High * 16 + Low);
  }
  *Size = Value.Size / 2;
  return TRUE;
}

const CHAR8 *ApplyLine(Text Key, Text Value, PlatformConfig *Config) {
  UINT32 Number = 0;
  if (Key.Size > 4 && Equals({Key.Data, 4}, "pcd.")) {
    if (!ParseNumber({Key.Data + 4, Key.Size - 4}, &Number)) return "bad token number";
    UINTN Index = PlatformTokenIndex(Number);
    if (Index == kPlatformTokenCount) return "not a platform token";
    if (!ParseNumber(Value, &Config->TokenValues[Index])) return "bad number";
    return nullptr;
  }
  if (Equals(Key, "pi-pcd.2")) return ParseBool(Value, &Config->PiToken2) ? nullptr : "want 0 or 1";
  if (Equals(Key, "pcd-trace")) return ParseBool(Value, &Config->PcdTrace) ? nullptr : "want 0 or 1";
  if (Equals(Key, "no-vendor-services"))
    return ParseBool(Value, &Config->NoVendorServices) ? nullptr : "want 0 or 1";
  if (Equals(Key, "storage-security")) {
    if (!ParseNumber(Value, &Number) || Number > 0xFF) return "want a flags byte";
    Config->StorageSecurity = TRUE;
    Config->LockingFlags = UINT8(Number);
    return nullptr;
  }
  if (Equals(Key, "platform-mode")) return ParseNumber(Value, &Config->PlatformMode) ? nullptr : "bad number";
  if (Equals(Key, "usb-connect-skip")) return ParseBool(Value, &Config->UsbConnectSkip) ? nullptr : "want 0 or 1";
  if (Equals(Key, "usb-connect-setting")) {
    Config->UsbConnectSettingInstalled = TRUE;
    return ParseNumber(Value, &Config->UsbConnectSetting) ? nullptr : "bad number";
  }
  if (Equals(Key, "load-file-ram-disk"))
    return ParseBool(Value, &Config->LoadFileRamDisk) ? nullptr : "want 0 or 1";
  if (Equals(Key, "prompt-suppressed"))
    return ParseBool(Value, &Config->PromptSuppressed) ? nullptr : "want 0 or 1";
  if (Equals(Key, "dialog-key-wait"))
    return ParseNumber(Value, &Config->DialogKeyWaitSeconds) ? nullptr : "bad number";
  if (Equals(Key, "factory-config-flags"))
    return ParseHexBytes(Value, Config->FactoryConfigFlags, kMaxFactoryConfigFlags, &Config->FactoryConfigFlagsSize)
               ? nullptr
               : "want up to 64 bytes in hex";
  if (Equals(Key, "velnor-boot-order"))
    return ParseHexBytes(Value, Config->VendorBootOrder, kMaxVendorVariable, &Config->VendorBootOrderSize)
               ? nullptr
               : "want up to 128 bytes in hex";
  if (Equals(Key, "velnor-boot-options"))
    return ParseHexBytes(Value, Config->VendorBootOptions, kMaxVendorVariable, &Config->VendorBootOptionsSize)
               ? nullptr
               : "want up to 128 bytes in hex";
  if (Equals(Key, "boot-order"))
    return ParseHexBytes(Value, Config->BootOrder, kMaxVendorVariable, &Config->BootOrderSize) && Config->BootOrderSize % 2 == 0
               ? nullptr
               : "want up to 64 option numbers as little-endian hex";
  if (Equals(Key, "launches-per-start"))
    return ParseNumber(Value, &Config->LaunchesPerStart) && Config->LaunchesPerStart >= 1 && Config->LaunchesPerStart <= 8
               ? nullptr
               : "want 1 to 8";
  if (Equals(Key, "long-named-variable")) {
    if (Config->LongNamedVariableCount == kMaxLongNamedVariables) return "at most 4 long-named variables";
    UINT32 &Chars = Config->LongNameChars[Config->LongNamedVariableCount];
    if (!ParseNumber(Value, &Chars) || Chars == 0 || Chars > kMaxLongNameChars) return "want 1 to 1000 characters";
    ++Config->LongNamedVariableCount;
    return nullptr;
  }
  if (Equals(Key, "platform-lang")) {
    if (Value.Size == 0 || Value.Size >= kMaxPlatformLang) return "want a language tag";
    for (UINTN i = 0; i < Value.Size; ++i) {
      CHAR8 c = Value.Data[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ';'))
        return "want a language tag";
      Config->PlatformLang[i] = c;
    }
    Config->PlatformLang[Value.Size] = 0;
    return nullptr;
  }
  if (Equals(Key, "cmos-41")) {
    if (!ParseNumber(Value, &Number) || Number > 0xFF) return "want a byte";
    Config->HasCmos41 = TRUE;
    Config->Cmos41 = UINT8(Number);
    return nullptr;
  }
  if (Equals(Key, "video-mode")) {
    Config->HasVideoMode = TRUE;
    return ParseNumber(Value, &Config->VideoMode) ? nullptr : "bad number";
  }
  if (Equals(Key, "delete-memory-type-information"))
    return ParseBool(Value, &Config->DeleteMemoryTypeInformation) ? nullptr : "want 0 or 1";
  if (Equals(Key, "memory-type-runtime-data")) {
    Config->HasMemoryTypeRuntimeData = TRUE;
    return ParseNumber(Value, &Config->MemoryTypeRuntimeData) ? nullptr : "bad number";
  }
  return "unknown key";
}

BOOLEAN Fail(UINTN Line, const CHAR8 *Reason) {
  E2eBegin();
  DebugPrint("platform config error line ");
  DebugPrintDecimal(Line);
  DebugPrint(": ");
  DebugPrint(Reason);
  E2eEnd();
  return FALSE;
}

BOOLEAN ParseConfig(const CHAR8 *Data, UINTN Size, PlatformConfig *Config) {
  UINTN LineNumber = 0;
  for (UINTN Start = 0; Start < Size;) {
    UINTN End = Start;
    while (End < Size && Data[End] != '\n') ++End;
    // Blank lines and comments are counted as well, so the number in an error matches what an
    // editor shows.
    ++LineNumber;
    UINTN LineEnd = End;
    // Drops the carriage return of a CR LF line end, which would otherwise become part of the
    // value.
    if (LineEnd > Start && Data[LineEnd - 1] == '\r') --LineEnd;
    if (LineEnd > Start && Data[Start] != '#') {
      UINTN Equal = Start;
      while (Equal < LineEnd && Data[Equal] != '=') ++Equal;
      // Refuses a line without '=' and one with an empty key. An empty value passes this point and
      // is left for ApplyLine to judge; a later '=' belongs to the value.
      if (Equal == LineEnd || Equal == Start) return Fail(LineNumber, "want key=value");
      const CHAR8 *Reason = ApplyLine({Data + Start, Equal - Start}, {Data + Equal + 1, LineEnd - Equal - 1}, Config);
      if (Reason != nullptr) return Fail(LineNumber, Reason);
    }
    // Steps over the newline. After a last line without one, End equals Size and the loop ends.
    Start = End + 1;
  }
  return TRUE;
}
}  // namespace

UINTN PlatformTokenIndex(UINTN Token) {
  for (UINTN i = 0; i < kPlatformTokenCount; ++i)
    if (kPlatformTokens[i] == Token) return i;
  return kPlatformTokenCount;
}

BOOLEAN LoadPlatformConfig(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device, PlatformConfig *Config) {
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Device);
  if (Root == nullptr) return Fail(0, "own volume unreadable");
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, kConfigFile, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  // A missing file is a valid setup and leaves Config as it was; other open errors fail, so that
  // an unreadable file is not taken for an absent one.
  if (Status == EFI_NOT_FOUND) {
    E2eLine("platform config none");
    return TRUE;
  }
  if (EFI_ERROR(Status)) return Fail(0, "cannot open");

  // One byte more than allowed: a file that fills it is too large.
  static CHAR8 Data[kMaxConfigSize + 1];
  UINTN Size = sizeof(Data);
  Status = File->Read(File, &Size, Data);
  File->Close(File);
  if (EFI_ERROR(Status)) return Fail(0, "cannot read");
  if (Size > kMaxConfigSize) return Fail(0, "larger than 4096 bytes");
  // ParseConfig has already logged the line and the reason.
  if (!ParseConfig(Data, Size, Config)) return FALSE;
  E2eLine("platform config read");
  return TRUE;
}
