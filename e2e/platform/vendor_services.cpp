#include "e2e/platform/vendor_services.h"

#include "e2e/apps/support.h"
#include "e2e/platform/platform.h"
#include "uefi/protocols/caller_scope.h"
#include "uefi/protocols/platform_mode.h"
#include "uefi/protocols/prompt_policy.h"
#include "uefi/protocols/simple_text_output.h"
#include "uefi/protocols/usb_connect_setting.h"
#include "uefi/protocols/usb_connect_skip.h"
#include "uefi/protocols/vendor_dialog.h"
#include "uefi/protocols/volume_label_filter.h"

namespace {
// Longer texts than these are the caller's fault; the print stops there.
constexpr UINTN kMaxTextUnits = 512;
constexpr UINTN kMaxPrintedKeys = 8;
constexpr UINTN kMaxPrintedLines = 8;
// One poll step: a wait of 1 second is at most 100 reads of the keyboard.
constexpr UINTN kKeyPollMicroseconds = 10000;

// Seeded from the configuration at installation, then changed only by WriteMode, so a later
// ReadMode sees what was last written while Config keeps its starting value.
UINT32 PlatformMode;

VOID PrintText(const CHAR16 *Text) {
  if (Text == nullptr)
    DebugPrint("null");
  else
    DebugPrintUtf16(Text, kMaxTextUnits);
}

BOOLEAN EFIAPI QueryPromptSuppressed() {
  E2eBegin();
  DebugPrint("prompt-policy QueryPromptSuppressed -> ");
  DebugPrintDecimal(Config.PromptSuppressed);
  E2eEnd();
  return Config.PromptSuppressed;
}

// Lines is dereferenced without a check of its own, so a null array must come with a LineCount of
// 0, as ShowDialog arranges.
VOID DrawDialog(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Firmware->ConOut;
  if (Out == nullptr) return;
  // White on blue, so the screenshot shows a box and not the boot log.
  Out->SetAttribute(Out, 0x1F);
  Out->ClearScreen(Out);
  Out->SetCursorPosition(Out, 4, 2);
  if (Title != nullptr) Out->OutputString(Out, Title);
  for (UINTN i = 0; i < LineCount && i < kMaxPrintedLines; ++i) {
    Out->SetCursorPosition(Out, 4, 4 + 2 * i);
    if (Lines[i] != nullptr) Out->OutputString(Out, Lines[i]);
  }
  // Two lines end at row 6, which puts the prompt at row 9.
  Out->SetCursorPosition(Out, 4, 5 + 2 * LineCount);
  Out->OutputString(Out, u"[Enter]");
  // Back to light grey on black, so that later console output does not inherit the dialog's
  // colours.
  Out->SetAttribute(Out, 0x07);
}

// TRUE when one of the accepted keys came before the wait ran out.
BOOLEAN WaitForAcceptedKey(const EFI_INPUT_KEY *Keys, UINTN KeyCount, UINT32 Seconds) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Firmware->ConIn;
  // With no keyboard or no key list nothing could end the wait early, so it is skipped, and
  // neither the waiting nor the timeout line is printed.
  if (In == nullptr || Keys == nullptr) return FALSE;
  E2eLine("dialog waiting for key");
  // Seconds is widened before multiplying: 5000 seconds are 5,000,000,000 microseconds, more than
  // 32 bits hold.
  for (UINT64 Waited = 0; Waited < UINT64(Seconds) * 1000000; Waited += kKeyPollMicroseconds) {
    EFI_INPUT_KEY Key = {};
    if (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
      for (UINTN i = 0; i < KeyCount; ++i) {
        // Both fields must match. Printable keys and Enter all have scan code 0, so the scan code
        // alone would let any of them close the dialog.
        if (Keys[i].ScanCode == Key.ScanCode && Keys[i].UnicodeChar == Key.UnicodeChar) {
          E2eBegin();
          DebugPrint("dialog closed by key ");
          DebugPrintHex(Key.UnicodeChar);
          E2eEnd();
          return TRUE;
        }
      }
      // Other keys are dropped and the next is read without a stall. The loop still counts a poll
      // step, so a stream of wrong keys cannot prolong the wait.
      continue;
    }
    Firmware->BootServices->Stall(kKeyPollMicroseconds);
  }
  E2eLine("dialog key wait timed out");
  return FALSE;
}

EFI_STATUS EFIAPI ShowDialog(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount, EFI_INPUT_KEY *Keys,
                             UINTN KeyCount, BOOLEAN Flag6, VOID *Pointer7, UINT64 *Value8, BOOLEAN Flag9) {
  E2eBegin();
  DebugPrint("dialog title ");
  PrintText(Title);
  E2eEnd();
  E2eBegin();
  DebugPrint("dialog line count ");
  DebugPrintDecimal(LineCount);
  E2eEnd();
  // The caller's count is already printed; zeroing it here keeps the loop below and DrawDialog
  // away from the null array.
  if (Lines == nullptr) {
    E2eLine("dialog lines null");
    LineCount = 0;
  }
  for (UINTN i = 0; i < LineCount && i < kMaxPrintedLines; ++i) {
    E2eBegin();
    DebugPrint("dialog line ");
    DebugPrintDecimal(i);
    DebugPrint(" ");
    PrintText(Lines[i]);
    E2eEnd();
  }
  // The driver's array has a slot more than its lines; that slot is NULL.
  if (Lines != nullptr && LineCount < kMaxPrintedLines)
    E2eLine(Lines[LineCount] == nullptr ? "dialog slot after lines null" : "dialog slot after lines set");
  for (UINTN i = 0; Keys != nullptr && i < KeyCount && i < kMaxPrintedKeys; ++i) {
    E2eBegin();
    DebugPrint("dialog key ");
    DebugPrintDecimal(i);
    DebugPrint(" scan ");
    DebugPrintHex(Keys[i].ScanCode);
    DebugPrint(" char ");
    DebugPrintHex(Keys[i].UnicodeChar);
    E2eEnd();
  }
  E2eBegin();
  DebugPrint("dialog options ");
  DebugPrintDecimal(Flag6);
  DebugPrint(Pointer7 == nullptr ? " null " : " set ");
  if (Value8 == nullptr)
    DebugPrint("null");
  else
    DebugPrintDecimal(*Value8);
  DebugPrint(" ");
  DebugPrintDecimal(Flag9);
  E2eEnd();

  // Drawn before "dialog shown" is printed, so whoever waits for that line finds the drawing
  // finished.
  DrawDialog(Title, Lines, LineCount);
  E2eLine("dialog shown");
  // The result is dropped: an accepted key, a timeout and no wait at all return EFI_SUCCESS alike.
  if (Config.DialogKeyWaitSeconds != 0) WaitForAcceptedKey(Keys, KeyCount, Config.DialogKeyWaitSeconds);
  return EFI_SUCCESS;
}

// Only records the call; entries and exits are not counted or paired, and a null id is printed and
// accepted.
EFI_STATUS Scope(const CHAR8 *Member, const EFI_GUID *CallerId) {
  E2eBegin();
  DebugPrint("caller-scope ");
  DebugPrint(Member);
  DebugPrint(" ");
  if (CallerId == nullptr)
    DebugPrint("null");
  else
    DebugPrintGuid(CallerId);
  E2eEnd();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EnterScope(const EFI_GUID *CallerId) { return Scope("EnterScope", CallerId); }
EFI_STATUS EFIAPI LeaveScope(const EFI_GUID *CallerId) { return Scope("LeaveScope", CallerId); }

EFI_STATUS EFIAPI ReadMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  E2eBegin();
  DebugPrint("platform-mode ReadMode -> ");
  DebugPrintDecimal(PlatformMode);
  E2eEnd();
  *Mode = PlatformMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  E2eBegin();
  DebugPrint("platform-mode WriteMode ");
  DebugPrintDecimal(*Mode);
  E2eEnd();
  // Takes any value without a range check.
  PlatformMode = *Mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSetting(UINT32 *Setting) {
  if (Setting == nullptr) return EFI_INVALID_PARAMETER;
  E2eBegin();
  // The caller's value is printed before it is overwritten, so the log shows what the variable
  // held on entry.
  DebugPrint("usb-connect-setting GetSetting preset ");
  DebugPrintDecimal(*Setting);
  DebugPrint(" -> ");
  DebugPrintDecimal(Config.UsbConnectSetting);
  E2eEnd();
  *Setting = Config.UsbConnectSetting;
  return EFI_SUCCESS;
}

VOID EFIAPI LabelFilterReserved() { E2eLine("volume-label-filter reserved member called"); }

BOOLEAN EFIAPI IsLabelExcluded(const CHAR16 *Label) {
  E2eBegin();
  DebugPrint("volume-label-filter IsLabelExcluded ");
  PrintText(Label);
  DebugPrint(" -> 0");
  E2eEnd();
  return FALSE;
}

// The initialisers are positional and must follow the member order of each protocol structure. The
// tables are static because callers keep using the interface pointers after installation returns.
PROMPT_POLICY_PROTOCOL PromptPolicy = {QueryPromptSuppressed};
VENDOR_DIALOG_PROTOCOL Dialog = {ShowDialog};
CALLER_SCOPE_PROTOCOL CallerScope = {EnterScope, LeaveScope};
PLATFORM_MODE_PROTOCOL PlatformModeService = {ReadMode, WriteMode};
USB_CONNECT_SETTING_PROTOCOL UsbConnectSetting = {GetSetting};
VOLUME_LABEL_FILTER_PROTOCOL LabelFilter = {LabelFilterReserved, IsLabelExcluded};
// A marker's interface is never looked at; it only has to be there.
UINT8 UsbConnectSkipMarker;
}  // namespace

EFI_STATUS InstallVendorServices(EFI_BOOT_SERVICES *BootServices) {
  // Set before the protocol is published, so the first ReadMode already returns the configured
  // mode.
  PlatformMode = Config.PlatformMode;
  EFI_HANDLE Handle = nullptr;
  // A null handle makes the firmware create one and store it in Handle, which the installs below
  // reuse. The closing nullptr ends the list of GUID and interface pairs.
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &Handle, &PROMPT_POLICY_PROTOCOL_GUID, &PromptPolicy, &VENDOR_DIALOG_PROTOCOL_GUID, &Dialog,
      &CALLER_SCOPE_PROTOCOL_GUID, &CallerScope, &PLATFORM_MODE_PROTOCOL_GUID, &PlatformModeService,
      &VOLUME_LABEL_FILTER_PROTOCOL_GUID, &LabelFilter, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (Config.UsbConnectSkip) {
    Status = BootServices->InstallProtocolInterface(&Handle, &USB_CONNECT_SKIP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                    &UsbConnectSkipMarker);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Config.UsbConnectSettingInstalled)
    Status = BootServices->InstallProtocolInterface(&Handle, &USB_CONNECT_SETTING_PROTOCOL_GUID,
                                                    EFI_NATIVE_INTERFACE, &UsbConnectSetting);
  return Status;
}
