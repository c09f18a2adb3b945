#include "e2e/platform/pcd.h"

#include "core/vendor_guids.h"
#include "e2e/apps/support.h"
#include "e2e/platform/platform.h"
#include "uefi/protocols/token_pcd.h"

namespace {
// The Firmware copies hold the members that foreign tokens are passed to; the Our copies are what
// gets installed, so they must outlive the installation.
TOKEN_PCD_PROTOCOL FirmwarePcd;
TOKEN_PCD_PROTOCOL OurPcd;
EFI_PCD_PROTOCOL FirmwarePiPcd;
EFI_PCD_PROTOCOL OurPiPcd;

VOID PrintRead(const CHAR8 *Member, UINTN Token, UINT64 Value) {
  E2eBegin();
  DebugPrint("pcd ");
  DebugPrint(Member);
  DebugPrint(" ");
  DebugPrintDecimal(Token);
  DebugPrint(" -> ");
  DebugPrintDecimal(Value);
  E2eEnd();
}

// The display tokens are read once per graphics mode: the first read of each
// says what the driver was told, the other reads would only bury the log.
BOOLEAN Get32Printed[kPlatformTokenCount];

// The printed flag is per token and is not reset by SetBool, so a value changed after the first
// read is returned but not logged here.
UINT32 EFIAPI Get32(UINTN Token) {
  UINTN Index = PlatformTokenIndex(Token);
  if (Index == kPlatformTokenCount) return FirmwarePcd.Get32(Token);
  if (!Get32Printed[Index]) PrintRead("Get32", Token, Config.TokenValues[Index]);
  Get32Printed[Index] = TRUE;
  return Config.TokenValues[Index];
}

BOOLEAN EFIAPI GetBool(UINTN Token) {
  UINTN Index = PlatformTokenIndex(Token);
  if (Index == kPlatformTokenCount) return FirmwarePcd.GetBool(Token);
  BOOLEAN Value = Config.TokenValues[Index] != 0;
  PrintRead("GetBool", Token, Value);
  return Value;
}

EFI_STATUS EFIAPI SetBool(UINTN Token, BOOLEAN Value) {
  UINTN Index = PlatformTokenIndex(Token);
  if (Index == kPlatformTokenCount) return FirmwarePcd.SetBool(Token, Value);
  E2eBegin();
  DebugPrint("pcd SetBool ");
  DebugPrintDecimal(Token);
  DebugPrint(" ");
  DebugPrintDecimal(Value);
  E2eEnd();
  // Stored as 0 or 1 whatever the token held before. With 631 configured as 7, SetBool(631, FALSE)
  // makes GetBool answer FALSE and Get32 answer 0.
  Config.TokenValues[Index] = Value != 0;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI PiGetBool(const EFI_GUID *TokenSpace, UINTN Token) {
  // Token numbers are only unique within a token space, so both the GUID and the number have to
  // match.
  if (TokenSpace == nullptr || !GuidEquals(*TokenSpace, PLATFORM_TOKEN_SPACE_GUID) || Token != 2)
    return FirmwarePiPcd.GetBool(TokenSpace, Token);
  PrintRead("PiGetBool", Token, Config.PiToken2);
  return Config.PiToken2;
}

// The firmware's own PCD, only watched: each call from here on is printed as
// "pcd call <member> <token> -> <answer>" and answered by the firmware.
UINT32 EFIAPI TraceGet32(UINTN Token) {
  UINT32 Value = FirmwarePcd.Get32(Token);
  PrintRead("call Get32", Token, Value);
  return Value;
}

BOOLEAN EFIAPI TraceGetBool(UINTN Token) {
  BOOLEAN Value = FirmwarePcd.GetBool(Token);
  PrintRead("call GetBool", Token, Value);
  return Value;
}

EFI_STATUS EFIAPI TraceSetBool(UINTN Token, BOOLEAN Value) {
  EFI_STATUS Status = FirmwarePcd.SetBool(Token, Value);
  E2eBegin();
  DebugPrint("pcd call SetBool ");
  DebugPrintDecimal(Token);
  DebugPrint(" ");
  DebugPrintDecimal(Value);
  DebugPrint(" -> ");
  DebugPrintHex(Status);
  E2eEnd();
  return Status;
}

BOOLEAN EFIAPI TracePiGetBool(const EFI_GUID *TokenSpace, UINTN Token) {
  BOOLEAN Value = FirmwarePiPcd.GetBool(TokenSpace, Token);
  PrintRead("call PiGetBool", Token, Value);
  return Value;
}

// The one handle the firmware installed Guid on, and its interface.
EFI_STATUS FindOnlyInstance(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *Guid, EFI_HANDLE *Handle,
                            VOID **Interface) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  *Handle = Handles[0];
  // Freed before the count is checked, so the refusal below does not leak the list.
  BootServices->FreePool(Handles);
  // With several instances, replacing one would leave callers that find another with the
  // firmware's answers.
  if (Count != 1) return EFI_UNSUPPORTED;
  return BootServices->HandleProtocol(*Handle, Guid, Interface);
}

// A firmware without a PCD database (U-Boot) answers every other token as
// unset, as a database that does not know the token would.
VOID EFIAPI NoMember() {}
UINT32 EFIAPI NoGet32(UINTN) { return 0; }
BOOLEAN EFIAPI NoGetBool(UINTN) { return FALSE; }
EFI_STATUS EFIAPI NoSetBool(UINTN, BOOLEAN) { return EFI_NOT_FOUND; }
BOOLEAN EFIAPI NoPiGetBool(const EFI_GUID *, UINTN) { return FALSE; }

// Treats the interface as a plain array of function pointers, so it fits only structures made up
// entirely of such members. It overwrites all of them, so members that must return a value have to
// be set afterwards, as AnswerNothing does.
template <typename Protocol>
VOID FillWithNoMembers(Protocol *Interface) {
  auto **Members = reinterpret_cast<PCD_UNUSED_MEMBER *>(Interface);
  for (UINTN i = 0; i < sizeof(Protocol) / sizeof(PCD_UNUSED_MEMBER); ++i) Members[i] = NoMember;
}

VOID AnswerNothing(TOKEN_PCD_PROTOCOL *Pcd) {
  FillWithNoMembers(Pcd);
  Pcd->Get32 = NoGet32;
  Pcd->GetBool = NoGetBool;
  Pcd->SetBool = NoSetBool;
}

VOID AnswerNothing(EFI_PCD_PROTOCOL *Pcd) {
  FillWithNoMembers(Pcd);
  Pcd->GetBool = NoPiGetBool;
}

template <typename Protocol>
EFI_STATUS Replace(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *Guid, const CHAR8 *InstalledLine,
                   Protocol *Original, Protocol *Ours, VOID (*Patch)(Protocol *)) {
  EFI_HANDLE Handle = nullptr;
  VOID *Interface = nullptr;
  EFI_STATUS Status = FindOnlyInstance(BootServices, Guid, &Handle, &Interface);
  if (Status == EFI_NOT_FOUND) {
    AnswerNothing(Original);
    AnswerNothing(Ours);
    Patch(Ours);
    Handle = nullptr;
    Status = BootServices->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Ours);
    if (!EFI_ERROR(Status)) E2eLine(InstalledLine);
    return Status;
  }
  if (EFI_ERROR(Status)) return Status;
  // Every other member stays the firmware's own.
  BootServices->CopyMem(Original, Interface, sizeof(Protocol));
  BootServices->CopyMem(Ours, Interface, sizeof(Protocol));
  Patch(Ours);
  return BootServices->ReinstallProtocolInterface(Handle, Guid, Interface, Ours);
}

// Both interfaces, each with its getters (and the setter) replaced.
template <PCD_GET32 TokenGet32, PCD_GET_BOOL TokenGetBool, PCD_SET_BOOL TokenSetBool, EFI_PCD_PROTOCOL_GET_BOOLEAN PiGet>
EFI_STATUS ReplaceBoth(EFI_BOOT_SERVICES *BootServices) {
  EFI_STATUS Status =
      Replace<TOKEN_PCD_PROTOCOL>(BootServices, &TOKEN_PCD_PROTOCOL_GUID, "platform token PCD installed", &FirmwarePcd,
                                  &OurPcd, [](TOKEN_PCD_PROTOCOL *Pcd) {
                                    Pcd->Get32 = TokenGet32;
                                    Pcd->GetBool = TokenGetBool;
                                    Pcd->SetBool = TokenSetBool;
                                  });
  if (EFI_ERROR(Status)) return Status;
  return Replace<EFI_PCD_PROTOCOL>(BootServices, &EFI_PCD_PROTOCOL_GUID, "platform PI PCD installed", &FirmwarePiPcd,
                                   &OurPiPcd, [](EFI_PCD_PROTOCOL *Pcd) { Pcd->GetBool = PiGet; });
}
}  // namespace

EFI_STATUS TracePcdProtocols(EFI_BOOT_SERVICES *BootServices) {
  EFI_STATUS Status = ReplaceBoth<TraceGet32, TraceGetBool, TraceSetBool, TracePiGetBool>(BootServices);
  if (EFI_ERROR(Status)) return Status;
  // What the firmware keeps at the display numbers a driver built for
  // another platform would read: not a resolution any mode has.
  PrintRead("firmware Get32", 631, FirmwarePcd.Get32(631));
  PrintRead("firmware Get32", 632, FirmwarePcd.Get32(632));
  E2eLine("platform PCD traced");
  return EFI_SUCCESS;
}

EFI_STATUS InterceptPcdProtocols(EFI_BOOT_SERVICES *BootServices) {
  return ReplaceBoth<Get32, GetBool, SetBool, PiGetBool>(BootServices);
}
