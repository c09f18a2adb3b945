// The platform's token-number PCD protocol and the PI EFI_PCD_PROTOCOL. Only the
// members the driver calls have exact signatures; the other slots keep their
// place so the called ones sit at the right offset.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// Lays out two PCD tables, both arrays of 8-byte function pointers in which the slot number times
// 8 is the offset. Slots that are not called share one placeholder type, which must not be used
// for a real call because it carries no arguments. The getters return the value itself, so they
// have no status to report a failure.
typedef VOID(EFIAPI *PCD_UNUSED_MEMBER)(VOID);
typedef UINT32(EFIAPI *PCD_GET32)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_GET_BOOL)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_SET_BOOL)(UINTN TokenNumber, BOOLEAN Value);

// The table has 31 slots. The two arrays stand for runs of slots: GetEx covers 8 to 14, so Set8
// lands at 15, and SetEx covers 21 to 26, so CallbackOnSet lands at 27.
struct TOKEN_PCD_PROTOCOL {
  PCD_UNUSED_MEMBER SetSku;            // 0
  PCD_UNUSED_MEMBER Get8;              // 1
  PCD_UNUSED_MEMBER Get16;             // 2
  PCD_GET32 Get32;                     // 3
  PCD_UNUSED_MEMBER Get64;             // 4
  PCD_UNUSED_MEMBER GetPtr;            // 5
  PCD_GET_BOOL GetBool;                // 6
  PCD_UNUSED_MEMBER GetSize;           // 7
  PCD_UNUSED_MEMBER GetEx[7];          // 8 to 14: token-space getters
  PCD_UNUSED_MEMBER Set8;              // 15
  PCD_UNUSED_MEMBER Set16;             // 16
  PCD_UNUSED_MEMBER Set32;             // 17
  PCD_UNUSED_MEMBER Set64;             // 18
  PCD_UNUSED_MEMBER SetPtr;            // 19
  PCD_SET_BOOL SetBool;                // 20
  PCD_UNUSED_MEMBER SetEx[6];          // 21 to 26: token-space setters
  PCD_UNUSED_MEMBER CallbackOnSet;     // 27
  PCD_UNUSED_MEMBER CancelCallback;    // 28
  PCD_UNUSED_MEMBER GetNextToken;      // 29
  PCD_UNUSED_MEMBER GetNextTokenSpace; // 30
};
static_assert(offsetof(TOKEN_PCD_PROTOCOL, Get32) == 3 * 8);
static_assert(offsetof(TOKEN_PCD_PROTOCOL, GetBool) == 6 * 8);
static_assert(offsetof(TOKEN_PCD_PROTOCOL, SetBool) == 20 * 8);
static_assert(sizeof(TOKEN_PCD_PROTOCOL) == 31 * 8);

constexpr EFI_GUID TOKEN_PCD_PROTOCOL_GUID = MakeGuid("11B34006-D85B-4D0A-A290-D5A571310EF7");

// The token space GUID comes first here, unlike in PCD_GET_BOOL, so the two GetBool members are
// not interchangeable although both sit in slot 6.
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);

// Without the 7 + 6 token-space slots of TOKEN_PCD_PROTOCOL, 18 slots remain. The tables agree in
// position only up to GetSize: Set8 is slot 8 here but 15 there, and SetBool is 13 instead of 20.
struct EFI_PCD_PROTOCOL {
  PCD_UNUSED_MEMBER SetSku;     // 0
  PCD_UNUSED_MEMBER Get8;       // 1
  PCD_UNUSED_MEMBER Get16;      // 2
  PCD_UNUSED_MEMBER Get32;      // 3
  PCD_UNUSED_MEMBER Get64;      // 4
  PCD_UNUSED_MEMBER GetPtr;     // 5
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;  // 6
  PCD_UNUSED_MEMBER GetSize;    // 7
  PCD_UNUSED_MEMBER Set8;
  PCD_UNUSED_MEMBER Set16;
  PCD_UNUSED_MEMBER Set32;
  PCD_UNUSED_MEMBER Set64;
  PCD_UNUSED_MEMBER SetPtr;
  PCD_UNUSED_MEMBER SetBool;
  PCD_UNUSED_MEMBER CallbackOnSet;
  PCD_UNUSED_MEMBER CancelCallback;
  PCD_UNUSED_MEMBER GetNextToken;
  PCD_UNUSED_MEMBER GetNextTokenSpace;
};
static_assert(offsetof(EFI_PCD_PROTOCOL, GetBool) == 6 * 8);
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);

constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = MakeGuid("13A3F0F6-264A-3EF0-F2E0-DEC512342F34");
