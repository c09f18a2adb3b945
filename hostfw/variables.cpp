/*
 * Keeps the simulated UEFI variables and serves the four runtime variable services from them.
 * Driver calls pass through the thunks to methods that check the raw pointers; reads and writes by
 * name then meet any injected fault before they touch store_. Write holds the rules for
 * attributes, deletion, appending and space, and Place goes through it too, as the firmware. Set
 * and Erase change the store directly, past those rules. The order of store_ is the order in which
 * GetNextVariableName walks.
 */
#include "hostfw/variables.h"

#include <algorithm>
#include <cstring>

#include "hostfw/platform.h"
#include "hostfw/text.h"
#include "uefi/guids.h"

namespace hostfw {
namespace {

constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

}  // namespace

// Name and GUID together identify a variable, and names compare exactly, case included. The
// pointer leads straight into store_, so look it up again after an erase or insertion.
Variable *VariableStore::Lookup(std::u16string_view name, const EFI_GUID &guid) {
  for (Variable &v : store_)
    if (v.Name == name && GuidEquals(v.Guid, guid)) return &v;
  return nullptr;
}

const Variable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  return const_cast<VariableStore *>(this)->Lookup(name, guid);
}

// Replacing keeps the variable's place in the walk order; a new one goes to the end. Attributes
// and data are taken as given, so this can set up a state that Write would refuse, such as changed
// attributes.
void VariableStore::Set(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                        std::vector<UINT8> data) {
  if (Variable *v = Lookup(name, guid)) {
    v->Attributes = attributes;
    v->Data = std::move(data);
    return;
  }
  store_.push_back({std::u16string(name), guid, attributes, std::move(data)});
}

std::optional<std::vector<UINT8>> VariableStore::Data(std::u16string_view name, const EFI_GUID &guid) const {
  const Variable *v = Find(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->Data;
}

void VariableStore::Erase(std::u16string_view name, const EFI_GUID &guid) {
  std::erase_if(store_, [&](const Variable &v) { return v.Name == name && GuidEquals(v.Guid, guid); });
}

void VariableStore::FailReads(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status) {
  faults_.push_back({std::u16string(name), guid, false, status});
}

void VariableStore::FailWrites(std::u16string_view name, const EFI_GUID &guid, EFI_STATUS status) {
  faults_.push_back({std::u16string(name), guid, true, status});
}

std::optional<EFI_STATUS> VariableStore::FaultFor(std::u16string_view name, const EFI_GUID &guid,
                                                  bool writes) const {
  // The first matching fault wins and is not used up, so a second one for the same variable and
  // direction has no effect.
  for (const Fault &f : faults_)
    if (f.Writes == writes && f.Name == name && GuidEquals(f.Guid, guid)) return f.Status;
  return std::nullopt;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                      UINTN *dataSize, void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  bool terminated = false;
  std::u16string key = ReadDriverString(name, &terminated);
  if (!terminated) return EFI_INVALID_PARAMETER;
  // Comes before the lookup, so a read can be made to fail whether or not the variable exists.
  if (auto status = FaultFor(key, *guid, false)) return *status;
  const Variable *v = Lookup(key, *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  // Filled in ahead of the size check, so a caller that probes with size 0 learns the attributes
  // along with the size it needs.
  if (attributes != nullptr) *attributes = v->Attributes;
  if (*dataSize < v->Data.size()) {
    *dataSize = v->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null data is refused only when the size would have been enough; with a smaller size it is a
  // valid way to ask for the length.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->Data.data(), v->Data.size());
  *dataSize = v->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                      UINTN dataSize, const void *data) {
  // An empty name cannot be stored because GetNextVariableName uses it to mean the start of the
  // walk.
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  bool terminated = false;
  std::u16string key = ReadDriverString(name, &terminated);
  if (!terminated) return EFI_INVALID_PARAMETER;
  if (auto status = FaultFor(key, *guid, true)) return *status;
  return Write(key, *guid, attributes, dataSize, static_cast<const UINT8 *>(data), GlobalWriter::Caller);
}

// Replaces a variable outright: the old one is erased first, so Write sees a new variable and has
// no earlier attributes to compare. Calling Write directly also passes by the faults set with
// FailWrites.
EFI_STATUS VariableStore::Place(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                                std::vector<UINT8> data) {
  const std::u16string key(name);
  Variable *old = Lookup(key, guid);
  std::optional<Variable> saved;
  if (old != nullptr) saved = *old;
  Erase(key, guid);
  const EFI_STATUS status = data.empty() ? EFI_INVALID_PARAMETER
                                         : Write(key, guid, attributes, data.size(), data.data(), GlobalWriter::Firmware);
  // On failure the saved copy comes back, but at the end of the store, so its place in the walk
  // may change.
  if (EFI_ERROR(status) && saved) store_.push_back(std::move(*saved));
  return status;
}

// Counts volatile or non-volatile variables, not both. Each costs its header, name with terminator
// and data, rounded up to a multiple of 4, so 61 bytes cost 64. Write repeats this formula, and
// the two must change together.
UINTN VariableStore::Used(bool nonVolatile) const {
  UINTN used = 0;
  for (const Variable &v : store_)
    if (((v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile)
      used += (kVariableHeaderSize + (v.Name.size() + 1) * sizeof(CHAR16) + v.Data.size() + 3) / 4 * 4;
  return used;
}

EFI_STATUS VariableStore::Write(const std::u16string &key, const EFI_GUID &guid, UINT32 attributes, UINTN dataSize,
                                const UINT8 *bytes, GlobalWriter writer) {
  if ((attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  // Every variable is visible to boot services; runtime access alone, or
  // non-volatile alone, is no valid combination.
  if (attributes != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  // This platform keeps no authenticated variables.
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_UNSUPPORTED;

  Variable *v = Lookup(key, guid);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes one write, not the variable, so it is left out of what is stored and
  // compared.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Attributes 0, or no data without an append, deletes.
  const bool deletes = attributes == 0 || (dataSize == 0 && !append);

  std::vector<UINT8> result;
  if (!deletes) {
    // Append builds on the current data: 01 02 plus 03 gives 01 02 03. For a missing variable the
    // new bytes are the whole value.
    if (append && v != nullptr) result = v->Data;
    result.insert(result.end(), bytes, bytes + dataSize);
  }
  // The check gets the complete value after any append, not just the bytes passed in, and runs
  // before the store is changed. An empty append is skipped because it alters nothing.
  if (GuidEquals(guid, EFI_GLOBAL_VARIABLE) && !(append && dataSize == 0)) {
    const EFI_STATUS status = CheckGlobalVariable(key, stored, result.data(), result.size(), deletes, writer);
    if (EFI_ERROR(status)) return status;
  }
  if (deletes) {
    if (v == nullptr) return EFI_NOT_FOUND;
    // Only attributes 0 deletes whatever the variable carries.
    if (attributes != 0 && v->Attributes != stored) return EFI_INVALID_PARAMETER;
    Erase(key, guid);
    return EFI_SUCCESS;
  }
  // A rewrite keeps the attributes it was created with; append alone may differ.
  if (v != nullptr && v->Attributes != stored) return EFI_INVALID_PARAMETER;
  // An empty append succeeds even when the variable does not exist, and creates nothing.
  if (append && dataSize == 0) return EFI_SUCCESS;

  const UINTN nameBytes = (key.size() + 1) * sizeof(CHAR16);
  if (kVariableHeaderSize + nameBytes + result.size() > kMaxVariableSize) return EFI_INVALID_PARAMETER;
  const bool nonVolatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  const UINTN cost = (kVariableHeaderSize + nameBytes + result.size() + 3) / 4 * 4;
  // The attributes are known to match here, so the old size is part of Used(nonVolatile) and the
  // subtraction below cannot wrap. Growing a variable from 61 to 70 bytes in total needs 72 - 64 =
  // 8 more.
  const UINTN freed = v == nullptr ? 0 : (kVariableHeaderSize + nameBytes + v->Data.size() + 3) / 4 * 4;
  if (Used(nonVolatile) - freed + cost > kVariableStorageSize) return EFI_OUT_OF_RESOURCES;

  if (v != nullptr) {
    v->Data = std::move(result);
    return EFI_SUCCESS;
  }
  store_.push_back({key, guid, stored, std::move(result)});
  return EFI_SUCCESS;
}

// Volatile and non-volatile variables each have a budget of kVariableStorageSize, and the
// attribute picks which one is reported. The maximum variable size leaves out the header, but the
// name and its terminator still count against it, as in Write.
EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                                            UINT64 *maximumVariable) const {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariable == nullptr)
    return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnownAttributes) != 0 || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                    EFI_VARIABLE_HARDWARE_ERROR_RECORD))
    return EFI_UNSUPPORTED;
  *maximumStorage = kVariableStorageSize;
  *remainingStorage = kVariableStorageSize - Used((attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *maximumVariable = kMaxVariableSize - kVariableHeaderSize;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name handed in must end within the buffer the caller says it has.
  const UINTN chars = *nameSize / sizeof(CHAR16);
  UINTN length = 0;
  while (length < chars && name[length] != 0) ++length;
  // Reaching the end means there was no terminator; a size of 0 is refused here too.
  if (length == chars) return EFI_INVALID_PARAMETER;
  std::u16string current(name, length);

  size_t next = 0;
  if (!current.empty()) {
    auto it = std::find_if(store_.begin(), store_.end(),
                           [&](const Variable &v) { return v.Name == current && GuidEquals(v.Guid, *guid); });
    // The walk resumes by name, so erasing the variable just returned makes the next call fail
    // here.
    if (it == store_.end()) return EFI_INVALID_PARAMETER;
    next = size_t(it - store_.begin()) + 1;
  }
  if (next >= store_.size()) return EFI_NOT_FOUND;
  const Variable &v = store_[next];
  const UINTN needed = (v.Name.size() + 1) * sizeof(CHAR16);
  // The name and GUID stay untouched, so the caller can repeat the call with a larger buffer
  // holding the same name.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.Name.c_str(), needed);
  *guid = v.Guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

namespace {

// Narrow runs before the arguments are checked, which works for a null name because it becomes
// "(null)" in the call summary.
EFI_STATUS EFIAPI GetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  return Serve("GetVariable", Narrow(VariableName), [&](Platform &p) {
    return p.variables.GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

EFI_STATUS EFIAPI SetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data) {
  return Serve("SetVariable", Narrow(VariableName), [&](Platform &p) {
    return p.variables.SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                         UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  return Serve("QueryVariableInfo", std::to_string(Attributes), [&](Platform &p) {
    return p.variables.QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                         MaximumVariableSize);
  });
}

EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  return Serve("GetNextVariableName", "", [&](Platform &p) {
    return p.variables.GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
  });
}

}  // namespace

// Sets just these four members and leaves the rest of the table as it was.
void InstallVariableServices(EFI_RUNTIME_SERVICES &rt) {
  rt.GetVariable = GetVariableThunk;
  rt.SetVariable = SetVariableThunk;
  rt.GetNextVariableName = GetNextVariableNameThunk;
  rt.QueryVariableInfo = QueryVariableInfoThunk;
}

}  // namespace hostfw
