// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL: SCSI/ATA security protocol in and out
// commands, through which TCG storage discovery is read.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;

constexpr EFI_GUID EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID = MakeGuid("C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78");

// Timeout is in units of 100 ns, 0 waiting forever. SecurityProtocolSpecificData
// goes to the device as given: a big-endian ComID must be byte-swapped by the
// caller.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              UINT32 MediaId, UINT64 Timeout,
                                                              UINT8 SecurityProtocolId,
                                                              UINT16 SecurityProtocolSpecificData,
                                                              UINTN PayloadBufferSize, VOID *PayloadBuffer,
                                                              UINTN *PayloadTransferSize);
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                           UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                                           UINT16 SecurityProtocolSpecificData,
                                                           UINTN PayloadBufferSize, const VOID *PayloadBuffer);

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};
static_assert(offsetof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, ReceiveData) == 0);
static_assert(sizeof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL) == 16);
