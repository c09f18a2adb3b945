/*
 * Puts three prompt-related protocols in front of a driver and keeps what it passes to them. The
 * protocol functions take no interface pointer, so each thunk gets the Platform through Record or
 * Serve and works on its prompt member. Scope calls maintain a list of open caller ids, and
 * RecordDialog stores a copy of that list with the arguments, so a test can tell under which
 * scopes a dialog was shown. Bad arguments raise non-fatal gtest failures, and the call still
 * returns to the driver.
 */
#include "hostfw/vendor_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

// More keys or lines than this are taken as garbage counts, not read.
constexpr UINTN kMaxDialogItems = 16;

// NULL gives nullopt, so a missing string stays distinct from an empty one; unterminated text
// fails the test, but what was read is still returned.
std::optional<std::u16string> DriverText(const CHAR16 *s) {
  if (s == nullptr) return std::nullopt;
  bool terminated = false;
  std::u16string text = ReadDriverString(s, &terminated);
  EXPECT_TRUE(terminated) << "VendorDialog.ShowDialog: unterminated text";
  return text;
}

std::string GuidArg(const EFI_GUID *g) { return g ? GuidText(*g) : "(null)"; }

BOOLEAN EFIAPI QueryPromptSuppressedThunk() {
  return Record("PromptPolicy.QueryPromptSuppressed", "",
                [](Platform &p) { return BOOLEAN(p.prompt.Suppressed ? TRUE : FALSE); });
}

EFI_STATUS EFIAPI ShowDialogThunk(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount, EFI_INPUT_KEY *Keys,
                                  UINTN KeyCount, BOOLEAN Flag6, VOID *Pointer7, UINT64 *Value8, BOOLEAN Flag9) {
  return Serve("VendorDialog.ShowDialog", Narrow(Title), [&](Platform &p) {
    p.prompt.RecordDialog(Title, Lines, LineCount, Keys, KeyCount, Flag6, Pointer7, Value8, Flag9);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI EnterScopeThunk(const EFI_GUID *CallerId) {
  return Serve("CallerScope.EnterScope", GuidArg(CallerId), [&](Platform &p) {
    p.prompt.EnterScope(CallerId);
    return p.prompt.EnterScopeAnswer;
  });
}

EFI_STATUS EFIAPI LeaveScopeThunk(const EFI_GUID *CallerId) {
  return Serve("CallerScope.LeaveScope", GuidArg(CallerId), [&](Platform &p) {
    p.prompt.LeaveScope(CallerId);
    return EFI_SUCCESS;
  });
}

}  // namespace

void VendorPrompt::InstallPolicy(bool suppressed) {
  Suppressed = suppressed;
  Policy.QueryPromptSuppressed = QueryPromptSuppressedThunk;
  handles_.Install(handles_.AddHandle(), PROMPT_POLICY_PROTOCOL_GUID, &Policy);
}

void VendorPrompt::InstallDialog() {
  Dialog.ShowDialog = ShowDialogThunk;
  handles_.Install(handles_.AddHandle(), VENDOR_DIALOG_PROTOCOL_GUID, &Dialog);
}

void VendorPrompt::InstallCallerScope() {
  Scope.EnterScope = EnterScopeThunk;
  Scope.LeaveScope = LeaveScopeThunk;
  handles_.Install(handles_.AddHandle(), CALLER_SCOPE_PROTOCOL_GUID, &Scope);
}

VOID VendorPrompt::RecordDialog(const CHAR16 *title, CHAR16 **lines, UINTN lineCount, EFI_INPUT_KEY *keys,
                                UINTN keyCount, BOOLEAN flag6, VOID *pointer7, UINT64 *value8, BOOLEAN flag9) {
  DialogCall call{DriverText(title), {}, lineCount, {}, flag6, pointer7, std::nullopt, flag9, OpenScopes};
  // A pool array is read whole, so the slots past the count can be checked too.
  const Allocation *block = pool_.Find(lines);
  // A 24-byte pool block gives 24 / 8 = 3 slots even when lineCount is 2; a lineCount of 5 on that
  // block fails the check below and still reads only 3.
  const UINTN slots = block != nullptr ? block->Size / sizeof(CHAR16 *) : lineCount;
  EXPECT_LE(lineCount, slots) << "VendorDialog.ShowDialog: more lines than the array holds";
  if (lines != nullptr && slots <= kMaxDialogItems)
    for (UINTN i = 0; i < slots; ++i) call.Slots.push_back(DriverText(lines[i]));
  if (keys != nullptr && keyCount <= kMaxDialogItems) call.Keys.assign(keys, keys + keyCount);
  // Failing here does not stop the recording: the call is kept with Keys empty.
  EXPECT_TRUE(keys != nullptr && keyCount <= kMaxDialogItems) << "VendorDialog.ShowDialog: keys " << keyCount;
  if (value8 != nullptr) call.Value8 = *value8;
  Dialogs.push_back(call);
  if (OnDialog) OnDialog(Dialogs.back());
}

VOID VendorPrompt::EnterScope(const EFI_GUID *caller) {
  if (caller == nullptr) {
    ADD_FAILURE() << "CallerScope.EnterScope: NULL caller id";
    return;
  }
  OpenScopes.push_back(*caller);
}

VOID VendorPrompt::LeaveScope(const EFI_GUID *caller) {
  // Searching from the back picks the latest entry of an id entered more than once; a NULL caller
  // matches nothing and ends in the failure below.
  auto open = std::find_if(OpenScopes.rbegin(), OpenScopes.rend(),
                           [&](const EFI_GUID &g) { return caller != nullptr && GuidEquals(g, *caller); });
  if (open == OpenScopes.rend()) {
    ADD_FAILURE() << "CallerScope.LeaveScope: " << GuidArg(caller) << " was not entered";
    return;
  }
  // base() refers to the element after the reverse iterator's own, hence the step first. With A,
  // B, A open, leaving A erases index 2 and keeps A, B.
  OpenScopes.erase(std::next(open).base());
}

}  // namespace hostfw
