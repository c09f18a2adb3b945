// Module-wide references to the firmware and the lookups every other unit uses.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/tables.h"

struct EFI_HII_STRING_PROTOCOL;
struct EFI_HII_DATABASE_PROTOCOL;
struct TOKEN_PCD_PROTOCOL;
struct EFI_PCD_PROTOCOL;

// Written once by the entry point or on first use; never released, since the
// driver is never unloaded.
extern EFI_HANDLE ImageHandle;
extern EFI_SYSTEM_TABLE *SystemTable;
extern EFI_BOOT_SERVICES *BootServices;
extern EFI_RUNTIME_SERVICES *RuntimeServices;
extern EFI_HII_STRING_PROTOCOL *HiiString;
extern EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
extern EFI_DXE_SERVICES *DxeServices;

// Caches filled on first successful lookup.
extern TOKEN_PCD_PROTOCOL *PcdProtocolCache;
extern EFI_PCD_PROTOCOL *PiPcdProtocolCache;
extern VOID *HobListCache;

// Records the firmware tables the image was started with, as the entry point
// does first.
VOID RecordFirmwareTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System);

// Returns the references above to what a fresh load holds (all NULL).
VOID ResetServiceReferences();

// Locates the HII protocols and finds the DXE services table. No step's
// failure stops the other.
VOID InitializeDriverServices();

// The task priority level the caller runs at, learnt the one way boot
// services allow: raising to the highest level returns the one before.
EFI_TPL CurrentTpl();

// The interface of Protocol on Handle, or NULL when the handle does not carry
// it (a lookup that succeeds without an interface counts as absent too).
template <typename T>
T *HandleInterface(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Handle, &Protocol, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// The first interface of Protocol in the system, or NULL, on the same terms.
template <typename T>
T *LocateInterface(const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&Protocol, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

TOKEN_PCD_PROTOCOL *LocatePcdProtocol();
EFI_PCD_PROTOCOL *LocatePiPcdProtocol();
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);
VOID *FindHobList();
VOID *FindGuidHob(const EFI_GUID *Name);
