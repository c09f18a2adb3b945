#include "core/platform_config.h"

#include "core/debug_log.h"
#include "core/services.h"
#include "uefi/protocols/token_pcd.h"

BOOLEAN PcdGetBool(UINTN TokenNumber) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const BOOLEAN Value = Pcd != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
  RL_LOG("setting ", TokenNumber, " reads ", LogFlag(Value), Pcd == nullptr ? " (no PCD protocol)" : "");
  return Value;
}

UINT32 PcdGet32(UINTN TokenNumber) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->Get32(TokenNumber) : 0;
}

EFI_STATUS PcdSetBool(UINTN TokenNumber, BOOLEAN Value) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  const EFI_STATUS Status = Pcd != nullptr ? Pcd->SetBool(TokenNumber, Value) : EFI_NOT_FOUND;
  RL_LOG("setting ", TokenNumber, " set to ", LogFlag(Value), ": ", LogStatus(Status));
  return Status;
}

BOOLEAN PiPcdGetBool(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  const BOOLEAN Value = Pcd != nullptr ? Pcd->GetBool(TokenSpace, TokenNumber) : FALSE;
  RL_LOG("setting ", TokenNumber, " of the platform token space reads ", LogFlag(Value),
         Pcd == nullptr ? " (no PI PCD protocol)" : "");
  return Value;
}
