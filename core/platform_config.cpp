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

VOID ResetPlatformConfigState() {
  RecordChecked = FALSE;
  CheckedRecord = nullptr;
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
    RL_LOG("setting ", UINTN(Setting), " absent, reads FALSE");
    return FALSE;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const BOOLEAN Value = Pcd != nullptr ? Pcd->GetBool(Token) : FALSE;
  RL_LOG("setting ", UINTN(Setting), " (token ", Token, ") reads ", LogFlag(Value),
         Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

UINT32 PcdGet32(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    RL_LOG("setting ", UINTN(Setting), " absent, reads 0");
    return 0;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const UINT32 Value = Pcd != nullptr ? Pcd->Get32(Token) : 0;
  RL_LOG("setting ", UINTN(Setting), " (token ", Token, ") reads ", Value, Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

EFI_STATUS PcdSetBool(PLATFORM_SETTING Setting, BOOLEAN Value) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) {
    RL_LOG("setting ", UINTN(Setting), " absent, not written");
    return EFI_NOT_FOUND;
  }
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const EFI_STATUS Status = Pcd != nullptr ? Pcd->SetBool(Token, Value) : EFI_NOT_FOUND;
  RL_LOG("setting ", UINTN(Setting), " (token ", Token, ") set to ", LogFlag(Value), ": ", LogStatus(Status));
  return Status;
}

BOOLEAN PiPcdGetBool(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) return FALSE;
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  if (Pcd == nullptr) return FALSE;
  EFI_GUID Space;
  MemCopy(&Space, SettingsRecord() + SETTINGS_RECORD_PI_SPACE_OFFSET, sizeof Space);
  const BOOLEAN Value = Pcd->GetBool(&Space, Token);
  RL_LOG("setting ", UINTN(Setting), " (token ", Token, " of the record's token space) reads ", LogFlag(Value));
  return Value;
}
