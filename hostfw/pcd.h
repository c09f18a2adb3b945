// The platform's PCD protocols, backed by token tables a test fills:
// TOKEN_PCD_PROTOCOL (Get32, GetBool, SetBool) and the PI EFI_PCD_PROTOCOL
// (GetBool by token space). Both sit on one handle; a test can take either
// away. A token the test never set reads as 0 / FALSE. The other members
// fail the test when called.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "uefi/protocols/token_pcd.h"

namespace hostfw {

class HandleDatabase;

class PcdDatabase {
 public:
  explicit PcdDatabase(HandleDatabase &handles);
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  void SetBool(UINTN token, bool value) { bools_[token] = value; }
  void Set32(UINTN token, UINT32 value) { values32_[token] = value; }
  void SetPiBool(const EFI_GUID &tokenSpace, UINTN token, bool value);
  bool GetBool(UINTN token) const;
  UINT32 Get32(UINTN token) const;
  bool GetPiBool(const EFI_GUID &tokenSpace, UINTN token) const;
  // SetBool calls that reached the table, in order.
  const std::vector<std::pair<UINTN, bool>> &BoolWrites() const { return writes_; }
  void RecordWrite(UINTN token, bool value);

  void RemoveTokenProtocol();
  void RemovePiProtocol();

  EFI_HANDLE Handle() const { return handle_; }
  TOKEN_PCD_PROTOCOL Token{};
  EFI_PCD_PROTOCOL Pi{};

 private:
  HandleDatabase &handles_;
  EFI_HANDLE handle_;
  std::map<UINTN, bool> bools_;
  std::map<UINTN, UINT32> values32_;
  struct PiEntry {
    EFI_GUID Space;
    UINTN Token;
    bool Value;
  };
  std::vector<PiEntry> piBools_;
  std::vector<std::pair<UINTN, bool>> writes_;
};

}  // namespace hostfw
