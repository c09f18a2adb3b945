/*
 * Boot path status codes leave through one function, SendStatusCode, which filters them by kind,
 * finds the status code protocol on demand and calls it. The other reporters build on it:
 * SendStatusCodeWithData puts a header before the payload, and the two failure reporters lay out
 * fixed records for it to wrap. A failed report never changes the status SetVariableAndReport
 * returns.
 */
#include "boot/status_codes.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "uefi/guids.h"

// Looked up on the first report and kept; a failed lookup is retried on the
// next report.
EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol = nullptr;

VOID ResetStatusCodeState() { StatusCodeProtocol = nullptr; }

namespace {
constexpr UINTN DATA_HEADER_SIZE = sizeof(EFI_STATUS_CODE_DATA);
constexpr UINTN INLINE_BLOCK_SIZE = DATA_HEADER_SIZE + STATUS_DATA_INLINE_LIMIT;
// The limit in the header fits this block: 20 header bytes + 492 data bytes = 512.
static_assert(INLINE_BLOCK_SIZE == 512);

// VARIABLE_WRITE_FAILURE_DATA: fixed fields, then the name, then the data.
constexpr UINTN VARIABLE_FAILURE_FIXED_SIZE = 48;
constexpr UINTN BOOT_FAILURE_DATA_SIZE = 12;

// RaiseTPL returns the level it replaced, so raising to the top and restoring at once reads the
// current level without changing it.
EFI_TPL CurrentTpl() {
  const EFI_TPL Current = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(Current);
  return Current;
}
}  // namespace

EFI_STATUS SendStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *CallerId,
                          EFI_STATUS_CODE_DATA *Data) {
  // Type also carries severity bits; masked off, EFI_ERROR_CODE | EFI_ERROR_MINOR still counts as
  // an error code.
  const EFI_STATUS_CODE_TYPE Kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (Kind != EFI_PROGRESS_CODE && Kind != EFI_ERROR_CODE) return EFI_UNSUPPORTED;
  if (StatusCodeProtocol == nullptr) {
    if (BootServices == nullptr || BootServices->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &Interface)) ||
        Interface == nullptr)
      return EFI_UNSUPPORTED;
    StatusCodeProtocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  }
  return StatusCodeProtocol->ReportStatusCode(Type, Value, 0, CallerId, Data);
}

EFI_STATUS SendStatusCodeWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *DataType,
                                  const VOID *Data, UINTN DataSize) {
  alignas(8) UINT8 InlineBlock[INLINE_BLOCK_SIZE];
  PoolPtr<UINT8> PoolBlock;
  UINT8 *Block = InlineBlock;
  if (DataSize > STATUS_DATA_INLINE_LIMIT) {
    if (BootServices == nullptr || BootServices->AllocatePool == nullptr || BootServices->FreePool == nullptr)
      return EFI_UNSUPPORTED;
    // Pool services may not be used above TPL_NOTIFY.
    if (CurrentTpl() > TPL_NOTIFY) return EFI_OUT_OF_RESOURCES;
    // Keeps the sum below from wrapping into a small allocation that the copy would overrun.
    if (DataSize > ~UINTN(0) - DATA_HEADER_SIZE) return EFI_OUT_OF_RESOURCES;
    PoolBlock.Reset(static_cast<UINT8 *>(PoolAlloc(DataSize + DATA_HEADER_SIZE)));
    if (!PoolBlock) return EFI_OUT_OF_RESOURCES;
    Block = PoolBlock.Get();
  }
  EFI_STATUS_CODE_DATA *Header = reinterpret_cast<EFI_STATUS_CODE_DATA *>(Block);
  Header->HeaderSize = UINT16(DATA_HEADER_SIZE);
  Header->Size = UINT16(DataSize);
  Header->Type = DataType != nullptr ? *DataType : EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  if (Data != nullptr && DataSize != 0) MemCopy(Block + DATA_HEADER_SIZE, Data, DataSize);
  return SendStatusCode(Type, Value, &DRIVER_CALLER_ID, Header);
}

VOID ReportBootOptionFailure(EFI_STATUS_CODE_VALUE Code, EFI_STATUS Status) {
  UINT8 FailureData[BOOT_FAILURE_DATA_SIZE] = {};
  // Bytes 0 to 3 stay zero and the status fills bytes 4 to 11; the bytewise write copes with the
  // unaligned offset.
  WriteLe64(FailureData + 4, Status);
  SendStatusCodeWithData(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_DXE_BS_DRIVER | Code, nullptr, FailureData,
                         sizeof FailureData);
}

EFI_STATUS SetVariableAndReport(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                const VOID *Data) {
  const EFI_STATUS Status = RuntimeServices->SetVariable(Name, Guid, Attributes, DataSize, Data);
  if (!EFI_ERROR(Status)) return Status;

  const UINTN NameSize = WStrSize(Name);
  // Written as a subtraction so the check itself cannot wrap: WStrSize caps NameSize at 2000002.
  if (DataSize > ~UINTN(0) - VARIABLE_FAILURE_FIXED_SIZE - NameSize) return Status;
  const UINTN RecordSize = VARIABLE_FAILURE_FIXED_SIZE + NameSize + DataSize;
  // Zero-filled so the reserved word after the attributes is 0, not pool noise.
  PoolPtr<UINT8> Record(static_cast<UINT8 *>(PoolAllocZero(RecordSize)));
  // Without memory the report is dropped, and the caller still gets the write's own status.
  if (!Record) return Status;
  UINT8 *R = Record.Get();
  if (Guid != nullptr) MemCopy(R, Guid, sizeof(EFI_GUID));
  // The GUID takes bytes 0 to 15, and both sizes precede the variable parts so a reader can find
  // them. For the name "Boot", NameSize is 10 and the data starts at 48 + 10 = 58.
  WriteLe64(R + 16, NameSize);
  WriteLe64(R + 24, DataSize);
  WriteLe64(R + 32, Status);
  WriteLe32(R + 40, Attributes);
  // A null Name still has NameSize 2; the zero fill then serves as an empty, terminated string.
  if (Name != nullptr) MemCopy(R + VARIABLE_FAILURE_FIXED_SIZE, Name, NameSize);
  if (Data != nullptr && DataSize != 0) MemCopy(R + VARIABLE_FAILURE_FIXED_SIZE + NameSize, Data, DataSize);
  SendStatusCodeWithData(EFI_ERROR_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | BOOT_EC_VARIABLE_WRITE_FAILED,
                         &VARIABLE_WRITE_FAILURE_DATA_GUID, R, RecordSize);
  return Status;
}
