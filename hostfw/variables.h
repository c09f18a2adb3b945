// The variable store, keyed by (name, vendor GUID), in creation order, with
// the rules of GetVariable / SetVariable / GetNextVariableName.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

// NV + BS + RT, what most firmware-owned variables carry.
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class VariableStore {
 public:
  // Test side: direct access that bypasses the service rules.
  void Set(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, std::vector<UINT8> data);
  const Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  // The data, or nullopt when the variable does not exist.
  std::optional<std::vector<UINT8>> Data(std::u16string_view name, const EFI_GUID &guid) const;
  bool Exists(std::u16string_view name, const EFI_GUID &guid) const { return Find(name, guid) != nullptr; }
  void Erase(std::u16string_view name, const EFI_GUID &guid);
  const std::vector<Variable> &All() const { return store_; }

  // From now on, reads (GetVariable) and/or writes (SetVariable, deletes
  // included) of this variable answer `status` and change nothing. The
  // variable need not exist.
  void FailReads(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status);
  void FailWrites(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status);
  void ClearFaults() { faults_.clear(); }

  // UEFI semantics of the services.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                         const void *data);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);

 private:
  struct Fault {
    std::u16string Name;
    EFI_GUID Guid;
    bool Writes;
    EFI_STATUS Status;
  };
  std::optional<EFI_STATUS> FaultFor(std::u16string_view name, const EFI_GUID &guid, bool writes) const;
  Variable *Lookup(std::u16string_view name, const EFI_GUID &guid);

  std::vector<Variable> store_;
  std::vector<Fault> faults_;
};

void InstallVariableServices(EFI_RUNTIME_SERVICES &rt);

}  // namespace hostfw
