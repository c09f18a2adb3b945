#include "core/platform_config.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/services.h"
#include "uefi/protocols/token_pcd.h"

namespace {
// The image's record is constant, so it is checked once: NULL after the check
// means it named no setting.
BOOLEAN RecordChecked;
const UINT8 *CheckedRecord;

const UINT8 *SettingsRecord() {
  if (!RecordChecked) {
    UINTN Size = 0;
    const UINT8 *Record = OwnSettingsRecord(&Size);
    CheckedRecord = SettingsRecordIsValid(Record, Size) ? Record : nullptr;
    RecordChecked = TRUE;
  }
  return CheckedRecord;
}
}  // namespace

#if RL_DEBUG_LOG
namespace {
// As the settings tools and files name them.
constexpr const CHAR8 *SETTING_NAMES[] = {
    "COLD_RESET_GATE_OFF",        "PREFERRED_HORIZONTAL_RESOLUTION", "PREFERRED_VERTICAL_RESOLUTION",
    "ENCRYPTED_BOOT_MODE_ENABLE", "USB_HOSTS_CONNECTED",             "MEMORY_TYPE_RESET_ENABLE",
    "MEMORY_TYPE_RESET_PERMIT",
};
static_assert(sizeof SETTING_NAMES / sizeof SETTING_NAMES[0] == PLATFORM_SETTING_COUNT);

const CHAR8 *SettingName(PLATFORM_SETTING Setting) {
  return UINTN(Setting) < PLATFORM_SETTING_COUNT ? SETTING_NAMES[UINTN(Setting)] : "(unknown)";
}

// The display choice reads its two settings once for every mode: a read that
// says what the last narrated read of its setting said adds nothing.
struct NARRATED_READ {
  BOOLEAN Narrated;
  BOOLEAN Present;
  BOOLEAN HasPcd;
  UINT32 Token;
  UINT32 Value;
};
NARRATED_READ LastNarrated[PLATFORM_SETTING_COUNT];

BOOLEAN IsNewRead(PLATFORM_SETTING Setting, BOOLEAN Present, BOOLEAN HasPcd, UINT32 Token, UINT32 Value) {
  if (UINTN(Setting) >= PLATFORM_SETTING_COUNT) return TRUE;
  NARRATED_READ &Last = LastNarrated[UINTN(Setting)];
  if (Last.Narrated && Last.Present == Present && Last.HasPcd == HasPcd && Last.Token == Token && Last.Value == Value)
    return FALSE;
  Last = {TRUE, Present, HasPcd, Token, Value};
  return TRUE;
}
}  // namespace

VOID ForgetNarratedSettingReads() {
  for (NARRATED_READ &Last : LastNarrated) Last = {};
}
#else
namespace {
constexpr BOOLEAN IsNewRead(PLATFORM_SETTING, BOOLEAN, BOOLEAN, UINT32, UINT32) { return FALSE; }
}  // namespace
#endif

VOID ResetPlatformConfigState() {
  RecordChecked = FALSE;
  CheckedRecord = nullptr;
  ForgetNarratedSettingReads();
}

BOOLEAN SettingToken(PLATFORM_SETTING Setting, UINT32 *Token) {
  const UINT8 *Record = SettingsRecord();
  const UINTN Index = UINTN(Setting);
  if (Record == nullptr || Index >= PLATFORM_SETTING_COUNT) return FALSE;
  const UINT8 *Entry = Record + SETTINGS_RECORD_ENTRIES_OFFSET + Index * SETTINGS_RECORD_ENTRY_SIZE;
  if ((ReadLe32(Entry + 4) & SETTING_PRESENT) == 0) return FALSE;
  *Token = ReadLe32(Entry);
  return TRUE;
}

BOOLEAN PcdGetBool(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    if (IsNewRead(Setting, FALSE, FALSE, 0, 0)) RL_LOG("setting ", SettingName(Setting), " absent, reads FALSE");
    return FALSE;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const BOOLEAN Value = Pcd != nullptr ? Pcd->GetBool(Token) : FALSE;
  if (IsNewRead(Setting, TRUE, Pcd != nullptr, Token, Value))
    RL_LOG("setting ", SettingName(Setting), " (token ", Token, ") reads ", LogFlag(Value),
           Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

UINT32 PcdGet32(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    if (IsNewRead(Setting, FALSE, FALSE, 0, 0)) RL_LOG("setting ", SettingName(Setting), " absent, reads 0");
    return 0;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const UINT32 Value = Pcd != nullptr ? Pcd->Get32(Token) : 0;
  if (IsNewRead(Setting, TRUE, Pcd != nullptr, Token, Value))
    RL_LOG("setting ", SettingName(Setting), " (token ", Token, ") reads ", Value,
           Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

EFI_STATUS PcdSetBool(PLATFORM_SETTING Setting, BOOLEAN Value) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    RL_LOG("setting ", SettingName(Setting), " absent, not written");
    return EFI_NOT_FOUND;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const EFI_STATUS Status = Pcd != nullptr ? Pcd->SetBool(Token, Value) : EFI_NOT_FOUND;
  RL_LOG("setting ", SettingName(Setting), " (token ", Token, ") set to ", LogFlag(Value), ": ", LogStatus(Status));
  // The next read says what the platform holds now.
  ForgetNarratedSettingReads();
  return Status;
}

BOOLEAN PiPcdGetBool(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    if (IsNewRead(Setting, FALSE, FALSE, 0, 0)) RL_LOG("setting ", SettingName(Setting), " absent, reads FALSE");
    return FALSE;
  }
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  if (Pcd == nullptr) {
    if (IsNewRead(Setting, TRUE, FALSE, Token, 0))
      RL_LOG("setting ", SettingName(Setting), " (token ", Token, ") reads FALSE (no PI PCD protocol)");
    return FALSE;
  }
  EFI_GUID Space;
  MemCopy(&Space, SettingsRecord() + SETTINGS_RECORD_PI_SPACE_OFFSET, sizeof Space);
  const BOOLEAN Value = Pcd->GetBool(&Space, Token);
  if (IsNewRead(Setting, TRUE, TRUE, Token, Value))
    RL_LOG("setting ", SettingName(Setting), " (token ", Token, " of the record's token space) reads ", LogFlag(Value));
  return Value;
}
