/*
 * Reads a variable in two calls, one to learn its size and one to fetch its data.
 */
#include "core/variable.h"

#include "core/pool.h"
#include "core/services.h"

EFI_STATUS ReadVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  *Value = nullptr;
  if (Size != nullptr) *Size = 0;

  UINTN DataSize = 0;
  EFI_STATUS Status = RuntimeServices->GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  // Offered a size of 0, the firmware answers for existing data with EFI_BUFFER_TOO_SMALL and puts
  // the needed size in DataSize.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;

  *Value = PoolAlloc(DataSize);
  if (*Value == nullptr) return EFI_OUT_OF_RESOURCES;

  Status = RuntimeServices->GetVariable(Name, Guid, nullptr, &DataSize, *Value);
  if (EFI_ERROR(Status)) {
    PoolFree(*Value);
    *Value = nullptr;
  }
  if (Size != nullptr) *Size = DataSize;
  return Status;
}
