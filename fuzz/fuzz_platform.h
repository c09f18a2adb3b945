// What every harness shares: a fresh simulated platform per input with the
// driver attached, where anything hostfw would fail a test for (a foreign or
// double FreePool, an unsimulated service) and every broken property a
// harness checks ends the run as a crash, so libFuzzer keeps the input.
#pragma once

#include "hostfw/platform.h"

namespace fuzz {

// Aborts with the message when the condition does not hold.
void Require(bool condition, const char *what);

class FuzzPlatform {
 public:
  FuzzPlatform();
  // Pool and pages must be back where they were: what the input did not make
  // module-wide state is a leak.
  ~FuzzPlatform();

  // A variable as some store may hold it: writing no bytes deletes, so an
  // empty value is no variable at all; any other bytes are placed even where
  // the stock firmware's own checks would refuse them (another firmware, or
  // a store written behind the service's back).
  void SetVariable(std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Bytes) {
    if (!Bytes.empty()) platform.PlaceUncheckedVariable(Name, Guid, Attributes, std::move(Bytes));
  }

  hostfw::Platform platform;
};

}  // namespace fuzz
