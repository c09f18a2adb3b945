// PI status codes of the boot path, always with this driver's caller id and
// instance 0. Callers ignore the results: reporting never steers a boot.
#pragma once

#include "uefi/protocols/status_code.h"

// Extended data up to this size is assembled on the stack; larger data needs
// pool memory.
constexpr UINTN STATUS_DATA_INLINE_LIMIT = 492;

// OEM operations of the DXE boot-service driver subclass.
constexpr EFI_STATUS_CODE_VALUE BOOT_PC_IMAGE_LOAD = EFI_OEM_SPECIFIC | 0x0000;
constexpr EFI_STATUS_CODE_VALUE BOOT_PC_IMAGE_START = EFI_OEM_SPECIFIC | 0x0001;
constexpr EFI_STATUS_CODE_VALUE BOOT_EC_VARIABLE_WRITE_FAILED = EFI_OEM_SPECIFIC | 0x0002;

// Filled by the first successful lookup and kept for the life of the driver.
extern EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol;
// Forgets it, as a fresh load holds it.
VOID ResetStatusCodeState();

// Data is a complete extended data block (header and data) or NULL. Only
// progress and error codes are sent.
EFI_STATUS SendStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *CallerId,
                          EFI_STATUS_CODE_DATA *Data);

// Wraps DataSize bytes of Data in an EFI_STATUS_CODE_DATA header whose Type is
// *DataType, or EFI_STATUS_CODE_SPECIFIC_DATA_GUID when DataType is NULL.
EFI_STATUS SendStatusCodeWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *DataType,
                                  const VOID *Data, UINTN DataSize);

// Minor error EFI_SOFTWARE_DXE_BS_DRIVER | Code carrying the failing status.
VOID ReportBootOptionFailure(EFI_STATUS_CODE_VALUE Code, EFI_STATUS Status);

// SetVariable that reports its own failure; returns the SetVariable status.
EFI_STATUS SetVariableAndReport(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                const VOID *Data);
