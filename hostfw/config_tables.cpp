/*
 * Holds the configuration tables as GUID and pointer pairs and publishes them through the system
 * table. Add and Remove both end in Sync, so the system table never keeps an outdated array
 * pointer or count. The boot service and InstallHobList change the entries through these two.
 */
#include "hostfw/config_tables.h"

#include <algorithm>
#include <cstring>

#include "hostfw/byte_services.h"
#include "hostfw/hob_builder.h"
#include "hostfw/platform.h"
#include "hostfw/text.h"
#include "uefi/hob.h"

namespace hostfw {

// Growing entries_ can move its array, so the pointer is published again after each change. The
// CRC comes last because it must cover the new count and pointer.
void ConfigTables::Sync() {
  system_.NumberOfTableEntries = entries_.size();
  system_.ConfigurationTable = entries_.empty() ? nullptr : entries_.data();
  UpdateHeaderCrc(system_.Hdr);
}

void ConfigTables::Add(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEquals(e.VendorGuid, guid); });
  if (it != entries_.end())
    it->VendorTable = table;
  else
    entries_.push_back({guid, table});
  Sync();
}

void ConfigTables::Remove(const EFI_GUID &guid) {
  std::erase_if(entries_, [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEquals(e.VendorGuid, guid); });
  Sync();
}

void *ConfigTables::Find(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &e : entries_)
    if (GuidEquals(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

void *ConfigTables::InstallHobList(const HobListBuilder &builder) {
  std::vector<UINT8> bytes = builder.Bytes();
  // Rounds up to whole 8-byte words: 13 bytes need (13 + 7) / 8 = 2. Earlier lists stay in
  // hobLists_, so pointers to them still hold after a new list takes over the GUID.
  std::vector<UINT64> &storage = hobLists_.emplace_back((bytes.size() + 7) / 8);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  auto *base = reinterpret_cast<UINT8 *>(storage.data());
  // The size is checked first, so a list too short for a PHIT is not read as one.
  if (bytes.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) &&
      reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(base)->HobType == EFI_HOB_TYPE_HANDOFF) {
    auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(base);
    // An absolute address, known only once the bytes are in their final storage.
    phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(base + builder.EndOffset());
  }
  Add(EFI_HOB_LIST_GUID, base);
  return base;
}

EFI_STATUS ConfigTables::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // A null table asks for removal. Remove is silent about a missing GUID, so Find decides between
  // EFI_NOT_FOUND and success.
  if (table == nullptr) {
    if (Find(*guid) == nullptr) return EFI_NOT_FOUND;
    Remove(*guid);
    return EFI_SUCCESS;
  }
  Add(*guid, table);
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI InstallConfigurationTableThunk(const EFI_GUID *Guid, VOID *Table) {
  return Serve("InstallConfigurationTable", Guid ? GuidText(*Guid) : "(null)",
               [&](Platform &p) { return p.configTables.InstallConfigurationTable(Guid, Table); });
}

}  // namespace

void InstallConfigTableServices(EFI_BOOT_SERVICES &bs) {
  bs.InstallConfigurationTable = InstallConfigurationTableThunk;
}

}  // namespace hostfw
