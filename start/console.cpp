#include "start/console.h"

#include "uefi/protocols/simple_text_output.h"
#include "uefi/status.h"

namespace {
constexpr UINT64 kTicksPerSecond = 10000000;  // SetTimer counts 100 ns
constexpr UINTN kMicrosecondsPerSecond = 1000000;
}

VOID ConsolePrint(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text) {
  if (SystemTable->ConOut != nullptr) SystemTable->ConOut->OutputString(SystemTable->ConOut, Text);
}

VOID ConsolePrintStatus(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text, EFI_STATUS Status) {
  CHAR16 Line[] = u" (status 0x0000000000000000)\r\n";
  // Digits start at index 11, just after "0x"; i = 0 takes bits 60-63, the highest digit.
  for (UINTN i = 0; i < 16; ++i) Line[11 + i] = u"0123456789abcdef"[(Status >> (60 - 4 * i)) & 0xF];
  ConsolePrint(SystemTable, Text);
  ConsolePrint(SystemTable, Line);
}

VOID WaitForKeyOrTimeout(EFI_SYSTEM_TABLE *SystemTable, UINTN Seconds) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = SystemTable->ConIn;
  EFI_INPUT_KEY Key;
  if (Input != nullptr)
    while (!EFI_ERROR(Input->ReadKeyStroke(Input, &Key))) {
    }
  // A console without a key event still gets the timer: WaitForEvent refuses
  // a NULL event outright.
  const BOOLEAN KeyEvent = Input != nullptr && Input->WaitForKey != nullptr;
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(Boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    Boot->Stall(Seconds * kMicrosecondsPerSecond);
    return;
  }
  EFI_EVENT Events[2] = {Timer, KeyEvent ? Input->WaitForKey : nullptr};
  UINTN Index = 0;
  if (EFI_ERROR(Boot->SetTimer(Timer, TimerRelative, Seconds * kTicksPerSecond)) ||
      EFI_ERROR(Boot->WaitForEvent(KeyEvent ? 2 : 1, Events, &Index)))
    // The message must stay readable even where the firmware cannot wait.
    Boot->Stall(Seconds * kMicrosecondsPerSecond);
  else if (Index == 1)
    Input->ReadKeyStroke(Input, &Key);
  Boot->CloseEvent(Timer);
}
