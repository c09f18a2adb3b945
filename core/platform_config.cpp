#include "core/platform_config.h"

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
  if (!SettingToken(Setting, &Token)) return FALSE;
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->GetBool(Token) : FALSE;
}

UINT32 PcdGet32(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) return 0;
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->Get32(Token) : 0;
}

EFI_STATUS PcdSetBool(PLATFORM_SETTING Setting, BOOLEAN Value) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) return EFI_NOT_FOUND;
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->SetBool(Token, Value) : EFI_NOT_FOUND;
}

BOOLEAN PiPcdGetBool(PLATFORM_SETTING Setting) {
  UINT32 Token = 0;
  if (!SettingToken(Setting, &Token)) return FALSE;
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  if (Pcd == nullptr) return FALSE;
  EFI_GUID Space;
  MemCopy(&Space, SettingsRecord() + SETTINGS_RECORD_PI_SPACE_OFFSET, sizeof Space);
  return Pcd->GetBool(&Space, Token);
}
