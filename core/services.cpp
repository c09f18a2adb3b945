#include "core/services.h"

#include "core/memory.h"
#include "uefi/hob.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"
#include "uefi/protocols/token_pcd.h"

EFI_HANDLE ImageHandle;
EFI_SYSTEM_TABLE *SystemTable;
EFI_BOOT_SERVICES *BootServices;
EFI_RUNTIME_SERVICES *RuntimeServices;
EFI_HII_STRING_PROTOCOL *HiiString;
EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
EFI_DXE_SERVICES *DxeServices;

TOKEN_PCD_PROTOCOL *PcdProtocolCache;
EFI_PCD_PROTOCOL *PiPcdProtocolCache;
VOID *HobListCache;

VOID RecordFirmwareTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System) {
  ImageHandle = Image;
  SystemTable = System;
  BootServices = System->BootServices;
  RuntimeServices = System->RuntimeServices;
}

// The caches are cleared along with the tables; a pointer left in one would be returned by the
// next lookup without asking the firmware again.
VOID ResetServiceReferences() {
  ImageHandle = nullptr;
  SystemTable = nullptr;
  BootServices = nullptr;
  RuntimeServices = nullptr;
  HiiString = nullptr;
  HiiDatabase = nullptr;
  DxeServices = nullptr;
  PcdProtocolCache = nullptr;
  PiPcdProtocolCache = nullptr;
  HobListCache = nullptr;
}

EFI_TPL CurrentTpl() {
  const EFI_TPL Current = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(Current);
  return Current;
}

VOID InitializeDriverServices() {
  BootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&HiiString));
  BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&HiiDatabase));
  FindConfigurationTable(&DXE_SERVICES_TABLE_GUID, reinterpret_cast<VOID **>(&DxeServices));
}

TOKEN_PCD_PROTOCOL *LocatePcdProtocol() {
  // A failed lookup leaves the cache null, so the next call asks again and can find a protocol
  // installed in the meantime.
  if (PcdProtocolCache == nullptr)
    BootServices->LocateProtocol(&TOKEN_PCD_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&PcdProtocolCache));
  return PcdProtocolCache;
}

EFI_PCD_PROTOCOL *LocatePiPcdProtocol() {
  if (PiPcdProtocolCache == nullptr)
    BootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&PiPcdProtocolCache));
  return PiPcdProtocolCache;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &Entry = SystemTable->ConfigurationTable[i];
    if (GuidEquals(Entry.VendorGuid, *Guid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *FindHobList() {
  // The status can be dropped: FindConfigurationTable nulls the cache before it searches, so a
  // miss reads as null.
  if (HobListCache == nullptr) FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobListCache);
  return HobListCache;
}

VOID *FindGuidHob(const EFI_GUID *Name) {
  const UINT8 *Hob = static_cast<const UINT8 *>(FindHobList());
  if (Hob == nullptr) return nullptr;
  for (;;) {
    const UINT16 Type = ReadLe16(Hob);
    const UINT16 Length = ReadLe16(Hob + 2);
    // Length is the step to the next HOB. One below the header size, such as 0, could keep the
    // walk on the same spot, so it ends the search.
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    // A GUID HOB too short to hold its name cannot be compared without
    // reading past it; such a HOB is walked over.
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID HobName;
      MemCopy(&HobName, Hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof HobName);
      // The result points at the HOB's header, not at the data behind the name, and remains part
      // of the firmware's list.
      if (GuidEquals(HobName, *Name)) return const_cast<UINT8 *>(Hob);
    }
    Hob += Length;
  }
}
