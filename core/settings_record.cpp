#include "core/settings_record.h"

#include "core/memory.h"

BOOLEAN SettingsRecordIsValid(const UINT8 *Record, UINTN Size) {
  if (Record == nullptr || Size < SETTINGS_RECORD_SIZE) return FALSE;
  if (MemCompare(Record, SETTINGS_RECORD_SIGNATURE, 8) != 0) return FALSE;
  if (ReadLe16(Record + 8) != SETTINGS_RECORD_VERSION || ReadLe16(Record + 10) != SETTINGS_RECORD_SIZE) return FALSE;
  for (UINTN i = 0; i < PLATFORM_SETTING_COUNT; ++i) {
    const UINT32 Flags = ReadLe32(Record + SETTINGS_RECORD_ENTRIES_OFFSET + i * SETTINGS_RECORD_ENTRY_SIZE + 4);
    if ((Flags & ~SETTING_PRESENT) != 0) return FALSE;
  }
  // The check runs over a copy with the CRC field cleared, as it was computed.
  UINT8 Copy[SETTINGS_RECORD_SIZE];
  MemCopy(Copy, Record, SETTINGS_RECORD_SIZE);
  MemZero(Copy + SETTINGS_RECORD_CRC_OFFSET, 4);
  return SettingsCrc32(Copy, SETTINGS_RECORD_SIZE) == ReadLe32(Record + SETTINGS_RECORD_CRC_OFFSET);
}
