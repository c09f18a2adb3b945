// The platform's prompt services: the prompt policy (answers Suppressed), the
// vendor dialog (records every call with copies of what it was shown, and
// returns at once, as if the accepted key had been pressed) and the caller
// scope (tracks the scopes entered and not yet left). Each is installed on a
// handle of its own when a test asks for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocols/caller_scope.h"
#include "uefi/protocols/prompt_policy.h"
#include "uefi/protocols/vendor_dialog.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;

struct DialogCall {
  std::optional<std::u16string> Title;  // nullopt: NULL
  // Every slot of the line array (the whole pool block when it is one, else
  // LineCount slots); nullopt: a NULL slot.
  std::vector<std::optional<std::u16string>> Slots;
  UINTN LineCount;
  std::vector<EFI_INPUT_KEY> Keys;  // the KeyCount keys passed
  BOOLEAN Flag6;
  VOID *Pointer7;
  std::optional<UINT64> Value8;  // the value pointed to at the call; nullopt: NULL pointer
  BOOLEAN Flag9;
  std::vector<EFI_GUID> OpenScopes;  // caller scopes entered and not left at the call
};

class VendorPrompt {
 public:
  VendorPrompt(HandleDatabase &handles, PoolLedger &pool) : handles_(handles), pool_(pool) {}
  VendorPrompt(const VendorPrompt &) = delete;
  VendorPrompt &operator=(const VendorPrompt &) = delete;

  void InstallPolicy(bool suppressed);
  void InstallDialog();
  void InstallCallerScope();

  bool Suppressed = false;
  std::vector<DialogCall> Dialogs;
  // Runs inside ShowDialog, after the call is recorded: a test looks at the
  // platform while the dialog is up.
  std::function<void(const DialogCall &)> OnDialog;
  std::vector<EFI_GUID> OpenScopes;
  // What EnterScope answers once it has entered the scope. The service's
  // result is defined by nobody: a platform whose EnterScope returns nothing
  // leaves whatever its last instruction put in RAX.
  EFI_STATUS EnterScopeAnswer = EFI_SUCCESS;

  PROMPT_POLICY_PROTOCOL Policy{};
  VENDOR_DIALOG_PROTOCOL Dialog{};
  CALLER_SCOPE_PROTOCOL Scope{};

  // The recorders behind the thunks.
  VOID RecordDialog(const CHAR16 *title, CHAR16 **lines, UINTN lineCount, EFI_INPUT_KEY *keys, UINTN keyCount,
                    BOOLEAN flag6, VOID *pointer7, UINT64 *value8, BOOLEAN flag9);
  VOID EnterScope(const EFI_GUID *caller);
  VOID LeaveScope(const EFI_GUID *caller);

 private:
  HandleDatabase &handles_;
  PoolLedger &pool_;
};

}  // namespace hostfw
