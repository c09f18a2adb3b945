// The text console: ConOut (also StdErr) captures everything written to it
// and counts ClearScreen; ConIn hands out the keys a test queued. Each sits
// on a handle of its own, as the system table names them.
#pragma once

#include <deque>
#include <string>

#include "uefi/protocols/simple_text_output.h"
#include "uefi/tables.h"

namespace hostfw {

constexpr EFI_GUID kSimpleTextOutputProtocolGuid = MakeGuid("387477C2-69C7-11D2-8E39-00A0C969723B");
constexpr EFI_GUID kSimpleTextInputProtocolGuid = MakeGuid("387477C1-69C7-11D2-8E39-00A0C969723B");

class HandleDatabase;

class Console {
 public:
  Console(HandleDatabase &handles, EFI_SYSTEM_TABLE &system);
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Everything OutputString received, in order (ClearScreen does not erase it).
  std::u16string Output;
  std::string Text() const;
  UINTN ClearScreenCount = 0;
  // Keys ReadKeyStroke returns, front first; empty: EFI_NOT_READY.
  std::deque<EFI_INPUT_KEY> Keys;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In{};
  EFI_HANDLE OutHandle;
  EFI_HANDLE InHandle;
};

}  // namespace hostfw
