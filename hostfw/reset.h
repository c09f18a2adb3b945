// ResetSystem ends the call under test: the thunk throws PlatformReset, which
// unwinds through the driver's frames (the host build has exceptions) back to
// the test. Memory does not survive a reset, so every block live at that
// moment stops counting as a leak; variables do survive.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

struct PlatformReset : std::exception {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<UINT8> Data;

  PlatformReset(EFI_RESET_TYPE type, EFI_STATUS status, std::vector<UINT8> data)
      : Type(type), Status(status), Data(std::move(data)) {}
  const char *what() const noexcept override { return "hostfw: the driver reset the platform"; }
};

// Runs `action` and returns the reset it ended in; fails the test and
// returns nullopt when it returned normally.
template <typename F>
std::optional<PlatformReset> ExpectReset(F &&action) {
  try {
    action();
  } catch (const PlatformReset &reset) {
    return reset;
  }
  ADD_FAILURE() << "expected a platform reset";
  return std::nullopt;
}

void InstallResetServices(EFI_RUNTIME_SERVICES &rt);

}  // namespace hostfw
