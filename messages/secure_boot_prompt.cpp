#include "messages/secure_boot_prompt.h"

#include "core/debug_log.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "messages/message_package.h"
#include "messages/message_text.h"
#include "uefi/guids.h"
#include "uefi/protocols/caller_scope.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/prompt_policy.h"
#include "uefi/protocols/vendor_dialog.h"

CALLER_SCOPE_PROTOCOL *CallerScopeProtocol = nullptr;

VOID ResetSecureBootPromptState() { CallerScopeProtocol = nullptr; }

namespace {

// Slots of the line array: the two lines and the NULL after the last one.
constexpr UINTN LINE_SLOTS = 3;

CALLER_SCOPE_PROTOCOL *CallerScope() {
  if (CallerScopeProtocol == nullptr)
    CallerScopeProtocol = LocateInterface<CALLER_SCOPE_PROTOCOL>(CALLER_SCOPE_PROTOCOL_GUID);
  return CallerScopeProtocol;
}

}  // namespace

VOID ShowSecureBootFailurePrompt() {
  PROMPT_POLICY_PROTOCOL *Policy = LocateInterface<PROMPT_POLICY_PROTOCOL>(PROMPT_POLICY_PROTOCOL_GUID);
  if (Policy != nullptr && Policy->QueryPromptSuppressed()) {
    RL_LOG("prompt: suppressed by the platform's prompt policy");
    return;
  }

  PoolPtr<UINT8> SecureBoot;
  ReadVariableAlloc(u"SecureBoot", &EFI_GLOBAL_VARIABLE, reinterpret_cast<VOID **>(SecureBoot.OutPtr()), nullptr);
  if (!SecureBoot || SecureBoot.Get()[0] != 1) {
    RL_LOG("prompt: not shown, SecureBoot is not 1");
    return;
  }

  VENDOR_DIALOG_PROTOCOL *Dialog = LocateInterface<VENDOR_DIALOG_PROTOCOL>(VENDOR_DIALOG_PROTOCOL_GUID);
  if (Dialog == nullptr) {
    RL_LOG("prompt: not shown, the platform has no dialog service");
    return;
  }

  EFI_HII_HANDLE Messages = AddMessagePackages(&MESSAGE_PACKAGE_LIST_GUID, nullptr, MessagePackageData, nullptr);
  if (Messages == nullptr) {
    RL_LOG("prompt: not shown, the messages could not be added to the HII database");
    return;
  }

  CHAR16 **Lines = nullptr;
  if (EFI_ERROR(PoolAllocZeroInto(reinterpret_cast<VOID **>(&Lines), LINE_SLOTS * sizeof(CHAR16 *)))) {
    HiiDatabase->RemovePackageList(HiiDatabase, Messages);
    return;
  }
  CHAR16 *Title = GetMessageText(Messages, STR_SECURE_BOOT_TITLE);
  // A line that cannot be fetched is left out, so the next one moves up.
  UINTN LineCount = 0;
  const EFI_STRING_ID LineIds[] = {STR_IMAGE_NOT_AUTHENTICATED, STR_PRESS_ENTER_NEXT_DEVICE};
  for (EFI_STRING_ID Id : LineIds) {
    CHAR16 *Line = GetMessageText(Messages, Id);
    if (Line != nullptr) Lines[LineCount++] = Line;
  }

  EFI_INPUT_KEY AcceptedKeys[] = {{0, u'\r'}};  // Enter
  UINT64 DialogValue = 0;                        // the dialog's to write; not read here
  // One lookup for both calls, so a scope found only after the dialog is
  // never left without having been entered. EnterScope's answer says
  // nothing (a platform may return no status at all): once it was called,
  // the scope is left.
  CALLER_SCOPE_PROTOCOL *Scope = CallerScope();
  RL_LOG("prompt: shown, title ", Title != nullptr ? "present" : "missing", ", ", LineCount, " lines");
  if (Scope != nullptr) Scope->EnterScope(&DRIVER_CALLER_ID);
  Dialog->ShowDialog(Title, Lines, LineCount, AcceptedKeys, sizeof AcceptedKeys / sizeof AcceptedKeys[0], FALSE,
                     nullptr, &DialogValue, TRUE);
  if (Scope != nullptr) Scope->LeaveScope(&DRIVER_CALLER_ID);

  PoolFree(Title);
  for (UINTN i = 0; i < LineCount; ++i) PoolFree(Lines[i]);
  PoolFree(Lines);
  HiiDatabase->RemovePackageList(HiiDatabase, Messages);
}
