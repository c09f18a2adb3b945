// The system table's configuration tables, kept in sync with
// NumberOfTableEntries / ConfigurationTable (and the header CRC) on every change.
#pragma once

#include <deque>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

class HobListBuilder;

class ConfigTables {
 public:
  explicit ConfigTables(EFI_SYSTEM_TABLE &system) : system_(system) {}
  ConfigTables(const ConfigTables &) = delete;
  ConfigTables &operator=(const ConfigTables &) = delete;

  // Adds the table, or replaces the one with the same GUID.
  void Add(const EFI_GUID &guid, void *table);
  void Remove(const EFI_GUID &guid);
  void *Find(const EFI_GUID &guid) const;  // NULL when absent
  const std::vector<EFI_CONFIGURATION_TABLE> &All() const { return entries_; }

  // Copies the built list into platform storage (8-byte aligned), points the
  // PHIT's EfiEndOfHobList at its end HOB when the list starts with a PHIT,
  // and installs it under EFI_HOB_LIST_GUID. Returns the list's address.
  void *InstallHobList(const HobListBuilder &builder);

  // UEFI semantics of InstallConfigurationTable.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);

 private:
  void Sync();

  EFI_SYSTEM_TABLE &system_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
  std::deque<std::vector<UINT64>> hobLists_;
};

void InstallConfigTableServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
