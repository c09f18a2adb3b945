#include "start/install_record.h"

#include "core/memory.h"

const CHAR16 INSTALL_RECORD_NAME[] = u"RecoveryStartInstall";

namespace {
constexpr UINT8 kSignature[4] = {'R', 'S', 'I', 'R'};
constexpr UINT16 kVersion = 1;
constexpr UINTN kHeaderSize = 8;
constexpr UINTN kItemHeaderSize = 6;
}  // namespace

BOOLEAN ParseInstallRecord(const UINT8 *Data, UINTN Size, INSTALL_RECORD *Record) {
  Record->Count = 0;
  if (Size < kHeaderSize) return FALSE;
  for (UINTN i = 0; i < 4; ++i)
    if (Data[i] != kSignature[i]) return FALSE;
  if (ReadLe16(Data + 4) != kVersion) return FALSE;
  UINTN Count = ReadLe16(Data + 6);
  if (Count > INSTALL_ITEM_KINDS) return FALSE;
  UINTN Offset = kHeaderSize;
  for (UINTN n = 0; n < Count; ++n) {
    if (Size - Offset < kItemHeaderSize) return FALSE;
    UINT8 Kind = Data[Offset];
    UINTN ItemSize = ReadLe16(Data + Offset + 4);
    if (Kind < INSTALL_ITEM_DRIVER_OPTION || Kind > INSTALL_ITEM_ORDER_ENTRY || Data[Offset + 1] != 0) return FALSE;
    if (FindInstallItem(*Record, INSTALL_ITEM_KIND(Kind)) != nullptr) return FALSE;
    if ((Kind == INSTALL_ITEM_ORDER_ENTRY) != (ItemSize == 0) || ItemSize > INSTALL_ITEM_MAX_DATA) return FALSE;
    if (Size - Offset - kItemHeaderSize < ItemSize) return FALSE;
    Record->Items[Record->Count++] = {INSTALL_ITEM_KIND(Kind), ReadLe16(Data + Offset + 2),
                                      Data + Offset + kItemHeaderSize, ItemSize};
    Offset += kItemHeaderSize + ItemSize;
  }
  if (Offset != Size) {
    Record->Count = 0;
    return FALSE;
  }
  return TRUE;
}

BOOLEAN BuildInstallRecord(const INSTALL_RECORD &Record, UINT8 *Out, UINTN Capacity, UINTN *Size) {
  *Size = 0;
  if (Capacity < kHeaderSize || Record.Count > INSTALL_ITEM_KINDS) return FALSE;
  for (UINTN i = 0; i < 4; ++i) Out[i] = kSignature[i];
  WriteLe16(Out + 4, kVersion);
  WriteLe16(Out + 6, UINT16(Record.Count));
  UINTN Offset = kHeaderSize;
  for (UINTN n = 0; n < Record.Count; ++n) {
    const INSTALL_ITEM &Item = Record.Items[n];
    if (Item.Size > INSTALL_ITEM_MAX_DATA || Capacity - Offset < kItemHeaderSize + Item.Size) return FALSE;
    Out[Offset] = Item.Kind;
    Out[Offset + 1] = 0;
    WriteLe16(Out + Offset + 2, Item.Number);
    WriteLe16(Out + Offset + 4, UINT16(Item.Size));
    for (UINTN i = 0; i < Item.Size; ++i) Out[Offset + kItemHeaderSize + i] = Item.Data[i];
    Offset += kItemHeaderSize + Item.Size;
  }
  *Size = Offset;
  return TRUE;
}

const INSTALL_ITEM *FindInstallItem(const INSTALL_RECORD &Record, INSTALL_ITEM_KIND Kind) {
  for (UINTN n = 0; n < Record.Count; ++n)
    if (Record.Items[n].Kind == Kind) return &Record.Items[n];
  return nullptr;
}
