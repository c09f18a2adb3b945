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

#if RL_DEBUG_LOG
// The names a settings file and tools/driver-settings use, so that a line
// leads straight to the line of the file that set the setting.
const CHAR8 *const SETTING_NAMES[PLATFORM_SETTING_COUNT] = {
    "COLD_RESET_GATE_OFF",        "PREFERRED_HORIZONTAL_RESOLUTION", "PREFERRED_VERTICAL_RESOLUTION",
    "ENCRYPTED_BOOT_MODE_ENABLE", "USB_HOSTS_CONNECTED",             "MEMORY_TYPE_RESET_ENABLE",
    "MEMORY_TYPE_RESET_PERMIT"};
static_assert(sizeof SETTING_NAMES / sizeof SETTING_NAMES[0] == PLATFORM_SETTING_COUNT);

const CHAR8 *SettingName(PLATFORM_SETTING Setting) {
  return UINTN(Setting) < PLATFORM_SETTING_COUNT ? SETTING_NAMES[UINTN(Setting)] : "(unknown)";
}

// The display choice reads its two settings once per mode; a setting is
// narrated again only when what it reads has changed, so a console with
// thirty modes does not bury the rest under sixty equal lines.
struct NARRATED_READ {
  BOOLEAN Said;
  UINT32 Value;
};
NARRATED_READ NarratedReads[PLATFORM_SETTING_COUNT];

BOOLEAN ReadIsNew(PLATFORM_SETTING Setting, UINT32 Value) {
  if (UINTN(Setting) >= PLATFORM_SETTING_COUNT) return TRUE;
  NARRATED_READ &Last = NarratedReads[UINTN(Setting)];
  if (Last.Said && Last.Value == Value) return FALSE;
  Last = {TRUE, Value};
  return TRUE;
}

// After a write, what a later read gives is the platform's answer, narrated afresh.
VOID ForgetNarratedRead(PLATFORM_SETTING Setting) {
  if (UINTN(Setting) < PLATFORM_SETTING_COUNT) NarratedReads[UINTN(Setting)] = {};
}
#else
constexpr BOOLEAN ReadIsNew(PLATFORM_SETTING, UINT32) { return FALSE; }
constexpr VOID ForgetNarratedRead(PLATFORM_SETTING) {}
#endif
}  // namespace

VOID ResetPlatformConfigState() {
  RecordChecked = FALSE;
  CheckedRecord = nullptr;
#if RL_DEBUG_LOG
  for (NARRATED_READ &Read : NarratedReads) Read = {};
#endif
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
    if (ReadIsNew(Setting, FALSE)) RL_LOG("setting ", SettingName(Setting), " absent, reads FALSE");
    return FALSE;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const BOOLEAN Value = Pcd != nullptr ? Pcd->GetBool(Token) : FALSE;
  if (ReadIsNew(Setting, Value))
    RL_LOG("setting ", SettingName(Setting), " (token ", Token, ") reads ", LogFlag(Value),
           Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

UINT32 PcdGet32(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    if (ReadIsNew(Setting, 0)) RL_LOG("setting ", SettingName(Setting), " absent, reads 0");
    return 0;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const UINT32 Value = Pcd != nullptr ? Pcd->Get32(Token) : 0;
  if (ReadIsNew(Setting, Value))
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
  ForgetNarratedRead(Setting);
  return Status;
}

BOOLEAN PiPcdGetBool(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    if (ReadIsNew(Setting, FALSE)) RL_LOG("setting ", SettingName(Setting), " absent, reads FALSE");
    return FALSE;
  }
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  BOOLEAN Value = FALSE;
  if (Pcd != nullptr) {
    EFI_GUID Space;
    MemCopy(&Space, SettingsRecord() + SETTINGS_RECORD_PI_SPACE_OFFSET, sizeof Space);
    Value = Pcd->GetBool(&Space, Token);
  }
  if (ReadIsNew(Setting, Value))
    RL_LOG("setting ", SettingName(Setting), " (token ", Token, " of the record's token space) reads ",
           LogFlag(Value), Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}
