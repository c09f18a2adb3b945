// The handle database: handles in creation order, each with its protocol
// interfaces in installation order and the open records of OpenProtocol.
// A handle value is the address of a record that is never reused, so a stale
// or foreign handle is told apart from a live one without dereferencing it.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

class PoolLedger;

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

class HandleDatabase {
 public:
  explicit HandleDatabase(PoolLedger &pool) : pool_(pool) {}
  HandleDatabase(const HandleDatabase &) = delete;
  HandleDatabase &operator=(const HandleDatabase &) = delete;

  // Test side. Handles made here exist even before a protocol is installed.
  EFI_HANDLE AddHandle();
  // A handle carrying a copy of the device path bytes under
  // EFI_DEVICE_PATH_PROTOCOL_GUID (bytes as given: malformed paths are allowed).
  EFI_HANDLE AddHandle(const std::vector<UINT8> &devicePath);
  // Installs (a duplicate GUID fails the test) or replaces an interface.
  void Install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void Replace(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void Uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
  // Platform-owned copy of bytes that lives as long as the platform.
  void *Own(const std::vector<UINT8> &bytes);

  bool IsValid(EFI_HANDLE handle) const;
  bool Has(EFI_HANDLE handle, const EFI_GUID &guid) const;
  void *Interface(EFI_HANDLE handle, const EFI_GUID &guid) const;  // NULL when absent
  std::vector<EFI_GUID> Protocols(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> All() const;
  std::vector<EFI_HANDLE> WithProtocol(const EFI_GUID &guid) const;
  std::vector<OpenRecord> Opens(EFI_HANDLE handle, const EFI_GUID &guid) const;

  // UEFI semantics of the services.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface);
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                        void *newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***guids, UINTN *count);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);

 private:
  struct Protocol {
    const EFI_GUID *Guid;  // points into guids_: stable for the platform's life
    void *Interface;
    std::vector<OpenRecord> Opens;
  };
  struct Handle {
    bool Alive = true;
    std::vector<Protocol> Protocols;
  };

  // The install both services share; only InstallMultipleProtocolInterfaces
  // refuses a device path some handle already carries in full.
  EFI_STATUS InstallPairs(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs,
                          bool refuseKnownPath);
  Handle *Lookup(EFI_HANDLE handle) const;
  Protocol *Find(Handle *h, const EFI_GUID &guid) const;
  const EFI_GUID *Intern(const EFI_GUID &guid);
  EFI_HANDLE NewHandle();
  void Remove(Handle *h);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                    std::vector<EFI_HANDLE> &found) const;

  PoolLedger &pool_;
  std::vector<std::unique_ptr<Handle>> handles_;  // creation order, dead ones included
  std::deque<EFI_GUID> guids_;
  std::deque<std::vector<UINT8>> owned_;
};

void InstallHandleServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
