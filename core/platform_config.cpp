/*
 * Platform configuration tokens, read and set through protocols that may be absent; a getter then
 * returns FALSE or 0, which callers cannot tell from a stored value.
 */
#include "core/platform_config.h"

#include "core/services.h"
#include "uefi/protocols/token_pcd.h"

BOOLEAN PcdGetBool(UINTN TokenNumber) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}

UINT32 PcdGet32(UINTN TokenNumber) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->Get32(TokenNumber) : 0;
}

EFI_STATUS PcdSetBool(UINTN TokenNumber, BOOLEAN Value) {
  TOKEN_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd != nullptr ? Pcd->SetBool(TokenNumber, Value) : EFI_NOT_FOUND;
}

// Goes through the PI protocol, where the GUID and number together select the token.
BOOLEAN PiPcdGetBool(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcdProtocol();
  return Pcd != nullptr ? Pcd->GetBool(TokenSpace, TokenNumber) : FALSE;
}
