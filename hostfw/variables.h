// The variable store, keyed by (name, vendor GUID), in creation order, with
// the rules of GetVariable / SetVariable / GetNextVariableName /
// QueryVariableInfo as the stock firmware applies them: attributes of a
// rewrite must match the stored ones, global variables must have their
// architected shape, and a variable or the store has a size limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostfw/global_variables.h"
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

// Limits as on the stock firmware's 4 MiB image: one variable (its header,
// name and data) takes at most kMaxVariableSize bytes of the store; each
// store (non-volatile, volatile) holds kVariableStorageSize bytes.
constexpr UINTN kVariableHeaderSize = 60;
constexpr UINTN kMaxVariableSize = 0x8400;
constexpr UINTN kVariableStorageSize = 0x3FF9C;

class VariableStore {
 public:
  // Test side: the firmware placing its own state, under the rules a write
  // through SetVariable meets apart from read-only names (and replacing a
  // stored variable whatever its attributes). The status the write got.
  EFI_STATUS Place(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, std::vector<UINT8> data);
  // Test side: direct access that bypasses every rule, for states no
  // firmware would hold.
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
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                               UINT64 *maximumVariable) const;

 private:
  struct Fault {
    std::u16string Name;
    EFI_GUID Guid;
    bool Writes;
    EFI_STATUS Status;
  };
  std::optional<EFI_STATUS> FaultFor(std::u16string_view name, const EFI_GUID &guid, bool writes) const;
  Variable *Lookup(std::u16string_view name, const EFI_GUID &guid);
  EFI_STATUS Write(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, UINTN dataSize,
                   const UINT8 *data, GlobalWriter writer);
  // Bytes the variables of one store (non-volatile or volatile) take.
  UINTN Used(bool nonVolatile) const;

  std::vector<Variable> store_;
  std::vector<Fault> faults_;
};

void InstallVariableServices(EFI_RUNTIME_SERVICES &rt);

}  // namespace hostfw
