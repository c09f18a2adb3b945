#include "devpath/volume_label.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/volume_root.h"
#include "uefi/protocols/file.h"
#include "uefi/protocols/volume_label_filter.h"

namespace {

EFI_STATUS ReadLabel(EFI_FILE_PROTOCOL *Root, CHAR16 **Label) {
  UINTN Size = 0;
  EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, nullptr);
  // A record that fits in no bytes at all holds no label either.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
  if (Size == 0) return EFI_INVALID_PARAMETER;
  const UINTN Allocated = Size;
  PoolPtr<UINT8> Info(static_cast<UINT8 *>(PoolAllocZero(Allocated)));
  if (!Info) return EFI_OUT_OF_RESOURCES;
  Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, Info.Get());
  if (EFI_ERROR(Status)) return Status;

  // The record comes from the volume: its label ends at the terminator or at
  // the end of the record, whichever comes first.
  const UINTN Limit = (Size < Allocated ? Size : Allocated) / sizeof(CHAR16);
  UINTN Count = 0;
  while (Count < Limit && Count < WSTR_MAX_LENGTH && ReadLe16(Info.Get() + Count * sizeof(CHAR16)) != 0) ++Count;
  Status = PoolAllocZeroInto(reinterpret_cast<VOID **>(Label), (Count + 1) * sizeof(CHAR16));
  if (!EFI_ERROR(Status)) MemCopy(*Label, Info.Get(), Count * sizeof(CHAR16));
  return Status;
}

}  // namespace

EFI_STATUS GetVolumeLabel(EFI_HANDLE Volume, CHAR16 **Label) {
  if (Volume == nullptr || Label == nullptr || *Label != nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *Root = OpenVolumeRoot(Volume);
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = ReadLabel(Root, Label);
  Root->Close(Root);
  return Status;
}

BOOLEAN IsVolumeExcludedByLabel(EFI_HANDLE Volume) {
  CHAR16 *Label = nullptr;
  if (EFI_ERROR(GetVolumeLabel(Volume, &Label))) return FALSE;
  PoolPtr<CHAR16> Owned(Label);
  // Looked up at every volume: the platform may install or remove the filter
  // between two searches.
  const auto *Filter = LocateInterface<VOLUME_LABEL_FILTER_PROTOCOL>(VOLUME_LABEL_FILTER_PROTOCOL_GUID);
  if (Filter == nullptr) return FALSE;
  return Filter->IsLabelExcluded != nullptr && Filter->IsLabelExcluded(Label) != FALSE;
}
