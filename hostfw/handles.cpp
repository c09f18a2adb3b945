#include "hostfw/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hostfw/platform.h"
#include "hostfw/text.h"
#include "uefi/protocols/device_path.h"

namespace hostfw {

// The handle is only compared with known addresses and never dereferenced, so NULL, a stray
// pointer or a dead handle gives nullptr instead of a crash.
HandleDatabase::Handle *HandleDatabase::Lookup(EFI_HANDLE handle) const {
  for (const auto &h : handles_)
    if (h.get() == handle) return h->Alive ? h.get() : nullptr;
  return nullptr;
}

// Needs a non-null h. The result points into h->Protocols, so adding or removing a protocol on
// that handle makes it invalid; look it up again afterwards.
HandleDatabase::Protocol *HandleDatabase::Find(Handle *h, const EFI_GUID &guid) const {
  for (Protocol &p : h->Protocols)
    if (GuidEquals(*p.Guid, guid)) return &p;
  return nullptr;
}

// Keeps one stored GUID per distinct value, so a protocol entry does not depend on the caller's
// GUID staying in memory. ProtocolsPerHandle hands these same pointers out.
const EFI_GUID *HandleDatabase::Intern(const EFI_GUID &guid) {
  for (const EFI_GUID &g : guids_)
    if (GuidEquals(g, guid)) return &g;
  return &guids_.emplace_back(guid);
}

// The address of the heap-allocated Handle serves as the EFI_HANDLE, so it stays the same when
// handles_ grows.
EFI_HANDLE HandleDatabase::NewHandle() {
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

// A handle whose last protocol goes away stops existing, as in firmware.
void HandleDatabase::Remove(Handle *h) {
  // Only the flag is cleared; the entry stays in handles_, so its address is not given to a later
  // handle and a stale copy is still recognised as dead.
  if (h->Protocols.empty()) h->Alive = false;
}

// The handle starts alive with no protocol on it. It can die only after a protocol has been
// installed and removed again.
EFI_HANDLE HandleDatabase::AddHandle() { return NewHandle(); }

EFI_HANDLE HandleDatabase::AddHandle(const std::vector<UINT8> &devicePath) {
  EFI_HANDLE h = NewHandle();
  Install(h, EFI_DEVICE_PATH_PROTOCOL_GUID, Own(devicePath));
  return h;
}

// Copies the bytes into storage held by the database, so the interface pointer does not depend on
// the caller's vector.
void *HandleDatabase::Own(const std::vector<UINT8> &bytes) {
  std::vector<UINT8> &copy = owned_.emplace_back(bytes);
  // A zero-length blob still needs an address of its own.
  if (copy.empty()) copy.reserve(1);
  return copy.data();
}

// Test-side install: it skips the duplicate device path check that InstallMultiple makes, and a
// dead handle or a protocol already present fails the test and changes nothing.
void HandleDatabase::Install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  Handle *h = Lookup(handle);
  if (h == nullptr) {
    ADD_FAILURE() << "Install: " << handle << " is not a live handle";
    return;
  }
  if (Find(h, guid) != nullptr) {
    ADD_FAILURE() << "Install: " << GuidText(guid) << " is already on handle " << handle;
    return;
  }
  h->Protocols.push_back({Intern(guid), interface, {}});
}

void HandleDatabase::Replace(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  Handle *h = Lookup(handle);
  Protocol *p = h ? Find(h, guid) : nullptr;
  if (p == nullptr) {
    ADD_FAILURE() << "Replace: " << GuidText(guid) << " is not on handle " << handle;
    return;
  }
  // Open records are kept and not consulted, so this swaps the interface even while a driver holds
  // the protocol, unlike ReinstallProtocolInterface.
  p->Interface = interface;
}

// Removes the protocol whatever its interface or open records, where UninstallProtocolInterface
// would refuse. Taking the last protocol also ends the handle.
void HandleDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
  Handle *h = Lookup(handle);
  Protocol *p = h ? Find(h, guid) : nullptr;
  if (p == nullptr) {
    ADD_FAILURE() << "Uninstall: " << GuidText(guid) << " is not on handle " << handle;
    return;
  }
  // Turns the pointer from Find into an index, since erase needs an iterator into the same vector.
  h->Protocols.erase(h->Protocols.begin() + (p - h->Protocols.data()));
  Remove(h);
}

bool HandleDatabase::IsValid(EFI_HANDLE handle) const { return Lookup(handle) != nullptr; }

bool HandleDatabase::Has(EFI_HANDLE handle, const EFI_GUID &guid) const {
  Handle *h = Lookup(handle);
  return h != nullptr && Find(h, guid) != nullptr;
}

// A nullptr result is ambiguous: the handle may be dead, the protocol absent, or installed with a
// NULL interface. Has tells the last case from the others.
void *HandleDatabase::Interface(EFI_HANDLE handle, const EFI_GUID &guid) const {
  Handle *h = Lookup(handle);
  Protocol *p = h ? Find(h, guid) : nullptr;
  return p ? p->Interface : nullptr;
}

// Returns copies in installation order, and an empty list for a dead handle.
std::vector<EFI_GUID> HandleDatabase::Protocols(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (Handle *h = Lookup(handle))
    for (const Protocol &p : h->Protocols) out.push_back(*p.Guid);
  return out;
}

std::vector<EFI_HANDLE> HandleDatabase::All() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_)
    if (h->Alive) out.push_back(h.get());
  return out;
}

// The order is that of handle creation, not of protocol installation. LocateProtocol walks the
// handles in the same order.
std::vector<EFI_HANDLE> HandleDatabase::WithProtocol(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_)
    if (h->Alive && Find(h.get(), guid)) out.push_back(h.get());
  return out;
}

// A snapshot: later opens and closes do not change the returned list.
std::vector<OpenRecord> HandleDatabase::Opens(EFI_HANDLE handle, const EFI_GUID &guid) const {
  Handle *h = Lookup(handle);
  Protocol *p = h ? Find(h, guid) : nullptr;
  return p ? p->Opens : std::vector<OpenRecord>{};
}

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Only the multiple form checks device paths: a plain install gives a
  // second handle the very path another one carries.
  return InstallPairs(handle, {{protocol, interface}}, false);
}

EFI_STATUS HandleDatabase::InstallMultiple(EFI_HANDLE *handle,
                                           const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  return InstallPairs(handle, pairs, true);
}

EFI_STATUS HandleDatabase::InstallPairs(EFI_HANDLE *handle,
                                        const std::vector<std::pair<const EFI_GUID *, void *>> &pairs,
                                        bool refuseKnownPath) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = Lookup(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Everything is checked before anything is installed, so a failure leaves
  // the database (and *handle) exactly as it was.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID &guid = *pairs[i].first;
    if (h != nullptr && Find(h, guid) != nullptr) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j)
      if (GuidEquals(*pairs[j].first, guid)) return EFI_INVALID_PARAMETER;
    if (refuseKnownPath && GuidEquals(guid, EFI_DEVICE_PATH_PROTOCOL_GUID) && pairs[i].second != nullptr) {
      // A device path that some handle already carries in full is refused.
      EFI_DEVICE_PATH_PROTOCOL *remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pairs[i].second);
      EFI_HANDLE existing = nullptr;
      if (LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &existing) == EFI_SUCCESS &&
          remaining->Type == END_DEVICE_PATH_TYPE)
        return EFI_ALREADY_STARTED;
    }
  }
  if (h == nullptr) {
    *handle = NewHandle();
    h = Lookup(*handle);
  }
  for (const auto &[guid, interface] : pairs) h->Protocols.push_back({Intern(*guid), interface, {}});
  return EFI_SUCCESS;
}

// All or nothing: the first loop checks each pair and the second removes them. A missing protocol
// or a different interface gives EFI_INVALID_PARAMETER here, where the single-protocol service
// answers EFI_NOT_FOUND.
EFI_STATUS HandleDatabase::UninstallMultiple(EFI_HANDLE handle,
                                             const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  Handle *h = Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &[guid, interface] : pairs) {
    Protocol *p = Find(h, *guid);
    if (p == nullptr || p->Interface != interface) return EFI_INVALID_PARAMETER;
    for (const OpenRecord &o : p->Opens)
      if (o.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_INVALID_PARAMETER;
  }
  for (const auto &[guid, interface] : pairs) {
    // Looked up again because each erase shifts the entries behind it, which makes pointers from
    // the first loop unusable.
    Protocol *p = Find(h, *guid);
    h->Protocols.erase(h->Protocols.begin() + (p - h->Protocols.data()));
  }
  // Left until the loop is done, so the handle's fate is settled once, on what remains of its
  // protocols.
  Remove(h);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                      void *oldInterface, void *newInterface) {
  Handle *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr || p->Interface != oldInterface) return EFI_NOT_FOUND;
  // A BY_DRIVER or EXCLUSIVE open blocks the swap. Other opens do not, and their records stay in
  // place although the interface they were given is replaced.
  for (const OpenRecord &o : p->Opens)
    if (o.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  p->Interface = newInterface;
  return EFI_SUCCESS;
}

// The interface must match the installed one as well as the GUID, so a caller cannot remove a
// protocol it does not know the interface of.
EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                      void *interface) {
  Handle *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr || p->Interface != interface) return EFI_NOT_FOUND;
  // No driver model here to disconnect a driver that holds the protocol.
  for (const OpenRecord &o : p->Opens)
    if (o.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  h->Protocols.erase(h->Protocols.begin() + (p - h->Protocols.data()));
  Remove(h);
  return EFI_SUCCESS;
}

// Leaves no open record, unlike OpenProtocol, so this use never shows in OpenProtocolInformation.
// The output is cleared before the handle is checked, so a failure after that point leaves NULL in
// it.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  Handle *h = Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;
  *interface = p->Interface;
  return EFI_SUCCESS;
}

// Checks run from the arguments to the handle, the attributes, the agent and the protocol, and
// only then for conflicting opens. An open record is made or counted up only when all of them
// pass.
EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open asks only whether the protocol is there, so it may pass a NULL interface, and it
  // leaves no record.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  Handle *h = Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const bool needsAgent = attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ||
                          attributes == EFI_OPEN_PROTOCOL_BY_DRIVER ||
                          attributes == (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  // The whole value is matched, not single bits: BY_HANDLE_PROTOCOL (1) combined with GET_PROTOCOL
  // (2) gives 3, which falls to the default and is refused.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must be a live handle other than the one being opened.
      if (!IsValid(controller) || controller == handle) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsValid(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // For the plain get, test and handle-protocol opens the agent is not checked, so it may be NULL.
  if ((needsAgent || attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) && !IsValid(agent)) return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;
  // Drivers and exclusive openers compete for a single claim. The first such record found decides
  // the call, so a protocol never has more than one of them; plain opens are skipped and do not
  // block.
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    for (const OpenRecord &o : p->Opens) {
      if (!(o.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))) continue;
      // The same agent asking again in the same way still gets the interface along with
      // EFI_ALREADY_STARTED.
      if (o.Agent == agent && o.Attributes == attributes) {
        *interface = p->Interface;
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *interface = p->Interface;
    // Repeated opens share one record: two GET_PROTOCOL opens by the same agent and controller
    // leave one entry with OpenCount 2, while a different attribute value starts another entry.
    auto same = std::find_if(p->Opens.begin(), p->Opens.end(), [&](const OpenRecord &o) {
      return o.Agent == agent && o.Controller == controller && o.Attributes == attributes;
    });
    if (same != p->Opens.end())
      ++same->OpenCount;
    else
      p->Opens.push_back({agent, controller, attributes, 1});
  }
  return EFI_SUCCESS;
}

// The agent must be a live handle; the controller may be NULL, and then matches only records
// opened with a NULL controller.
EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
  Handle *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr || !IsValid(agent) || (controller != nullptr && !IsValid(controller)))
    return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  auto before = p->Opens.size();
  // Drops every record of the pair, whatever its attributes or OpenCount, so one close undoes any
  // number of opens. An unchanged size means nothing matched.
  std::erase_if(p->Opens, [&](const OpenRecord &o) { return o.Agent == agent && o.Controller == controller; });
  return p->Opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Copies the records into pool memory that the caller must free. The outputs are written only
// after the allocation succeeds.
EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  Handle *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *p = Find(h, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  auto *buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      pool_.AllocateForCaller(p->Opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < p->Opens.size(); ++i)
    buffer[i] = {p->Opens[i].Agent, p->Opens[i].Controller, p->Opens[i].Attributes, p->Opens[i].OpenCount};
  *entries = buffer;
  *count = p->Opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    ADD_FAILURE() << "LocateProtocol with a notify registration is not simulated";
    return EFI_UNSUPPORTED;
  }
  // The first live handle in creation order wins, so with several instances the oldest handle's
  // interface is returned.
  for (const auto &h : handles_)
    if (h->Alive)
      if (Protocol *p = Find(h.get(), *protocol)) {
        *interface = p->Interface;
        return EFI_SUCCESS;
      }
  return EFI_NOT_FOUND;
}

// Shared by LocateHandle and LocateHandleBuffer, so both select the same handles and give the same
// errors. The protocol matters only for ByProtocol, and an empty result becomes EFI_NOT_FOUND.
EFI_STATUS HandleDatabase::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                  std::vector<EFI_HANDLE> &found) const {
  switch (type) {
    case AllHandles:
      found = All();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = WithProtocol(*protocol);
      break;
    case ByRegisterNotify:
      ADD_FAILURE() << "LocateHandle ByRegisterNotify is not simulated";
      return EFI_UNSUPPORTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
  return found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                        UINTN *bufferSize, EFI_HANDLE *buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, protocol, key, found);
  if (EFI_ERROR(status)) return status;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // The size is tested before the buffer pointer, so a caller can pass size 0 and NULL to learn
  // the size. Three handles of 8 bytes each need 24.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

// Both outputs are cleared first, so a failed search or allocation leaves a count of 0 and a NULL
// buffer.
EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                              UINTN *count, EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, protocol, key, found);
  if (EFI_ERROR(status)) return status;
  // Search reports an empty result as an error, so at least one handle is being copied here. The
  // caller frees the buffer.
  auto *out = static_cast<EFI_HANDLE *>(pool_.AllocateForCaller(found.size() * sizeof(EFI_HANDLE)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(found.begin(), found.end(), out);
  *buffer = out;
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***guids, UINTN *count) {
  Handle *h = Lookup(handle);
  if (h == nullptr || guids == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  // A handle from the plain AddHandle is live but may have no protocol yet; there is no list to
  // hand out for it.
  if (h->Protocols.empty()) return EFI_INVALID_PARAMETER;
  auto *out = static_cast<EFI_GUID **>(pool_.AllocateForCaller(h->Protocols.size() * sizeof(EFI_GUID *)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // Only the array belongs to the caller. Its entries point to the database's interned GUIDs, so
  // they must not be freed or changed, and the const_cast only fits the service's signature.
  for (size_t i = 0; i < h->Protocols.size(); ++i) out[i] = const_cast<EFI_GUID *>(h->Protocols[i].Guid);
  *guids = out;
  *count = h->Protocols.size();
  return EFI_SUCCESS;
}

namespace {

std::string GuidArg(const EFI_GUID *g) { return g ? GuidText(*g) : "(null)"; }

using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

// More pairs than any caller passes means the list lost its NULL terminator.
constexpr size_t kMaxProtocolPairs = 32;

// Collects GUID and interface pairs up to a NULL GUID. At the limit it fails the test and returns
// what it has, so the service still runs on those pairs.
Pairs ReadPairs(__builtin_ms_va_list &args, const char *service) {
  Pairs pairs;
  for (;;) {
    // The GUID is tested before its interface is read, because nothing need follow the terminator.
    // A NULL interface is an ordinary value and does not end the list.
    auto *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.push_back({guid, interface});
    if (pairs.size() == kMaxProtocolPairs) {
      ADD_FAILURE() << service << ": no NULL terminator after " << kMaxProtocolPairs << " pairs";
      break;
    }
  }
  return pairs;
}

// Joins the GUIDs with single spaces for the argument text and leaves the interfaces out; an empty
// list gives an empty string.
std::string PairsArg(const Pairs &pairs) {
  std::string s;
  for (const auto &[guid, interface] : pairs) s += (s.empty() ? "" : " ") + GuidText(*guid);
  return s;
}

// Like the thunks below, it keeps the boot service's signature and calling convention and holds no
// logic of its own. The lambda captures by reference, so it relies on running before Serve
// returns.
EFI_STATUS EFIAPI InstallProtocolInterfaceThunk(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return Serve("InstallProtocolInterface", GuidArg(Protocol), [&](Platform &p) {
    return p.handles.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  });
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                  VOID *NewInterface) {
  return Serve("ReinstallProtocolInterface", GuidArg(Protocol), [&](Platform &p) {
    return p.handles.ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  return Serve("UninstallProtocolInterface", GuidArg(Protocol),
               [&](Platform &p) { return p.handles.UninstallProtocolInterface(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI HandleProtocolThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  return Serve("HandleProtocol", GuidArg(Protocol),
               [&](Platform &p) { return p.handles.HandleProtocol(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI LocateHandleThunk(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                    UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // The protocol counts only for a ByProtocol search, so it is put in the argument text only then.
  return Serve("LocateHandle", SearchType == ByProtocol ? GuidArg(Protocol) : "AllHandles", [&](Platform &p) {
    return p.handles.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI LocateDevicePathThunk(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                        EFI_HANDLE *Device) {
  return Serve("LocateDevicePath", GuidArg(Protocol),
               [&](Platform &p) { return p.handles.LocateDevicePath(Protocol, DevicePath, Device); });
}

EFI_STATUS EFIAPI OpenProtocolThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return Serve("OpenProtocol", GuidArg(Protocol), [&](Platform &p) {
    return p.handles.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  });
}

EFI_STATUS EFIAPI CloseProtocolThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle) {
  return Serve("CloseProtocol", GuidArg(Protocol), [&](Platform &p) {
    return p.handles.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
  });
}

EFI_STATUS EFIAPI OpenProtocolInformationThunk(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                               UINTN *EntryCount) {
  return Serve("OpenProtocolInformation", GuidArg(Protocol), [&](Platform &p) {
    return p.handles.OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
  });
}

EFI_STATUS EFIAPI ProtocolsPerHandleThunk(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                          UINTN *ProtocolBufferCount) {
  return Serve("ProtocolsPerHandle", "",
               [&](Platform &p) { return p.handles.ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount); });
}

EFI_STATUS EFIAPI LocateHandleBufferThunk(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                          VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Serve("LocateHandleBuffer", SearchType == ByProtocol ? GuidArg(Protocol) : "AllHandles", [&](Platform &p) {
    return p.handles.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  });
}

EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Serve("LocateProtocol", GuidArg(Protocol),
               [&](Platform &p) { return p.handles.LocateProtocol(Protocol, Registration, Interface); });
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesThunk(EFI_HANDLE *Handle, ...) {
  // EFIAPI functions follow the Microsoft calling convention, so their variable arguments need the
  // ms_va builtins; the standard va_list follows the platform's own convention and could read the
  // wrong places.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // Read out before Serve is called, because both its argument text and the lambda need the pairs.
  Pairs pairs = ReadPairs(args, "InstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  return Serve("InstallMultipleProtocolInterfaces", PairsArg(pairs),
               [&](Platform &p) { return p.handles.InstallMultiple(Handle, pairs); });
}

// Takes the handle by value, since removal never creates one. Each interface in the list must
// equal the installed one, or nothing is removed.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesThunk(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  Pairs pairs = ReadPairs(args, "UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  return Serve("UninstallMultipleProtocolInterfaces", PairsArg(pairs),
               [&](Platform &p) { return p.handles.UninstallMultiple(Handle, pairs); });
}

}  // namespace

// Sets only the handle and protocol entries and leaves the rest of the table as it was, so it can
// be combined with other code that fills the same table.
void InstallHandleServices(EFI_BOOT_SERVICES &bs) {
  bs.InstallProtocolInterface = InstallProtocolInterfaceThunk;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceThunk;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceThunk;
  bs.HandleProtocol = HandleProtocolThunk;
  bs.LocateHandle = LocateHandleThunk;
  bs.LocateDevicePath = LocateDevicePathThunk;
  bs.OpenProtocol = OpenProtocolThunk;
  bs.CloseProtocol = CloseProtocolThunk;
  bs.OpenProtocolInformation = OpenProtocolInformationThunk;
  bs.ProtocolsPerHandle = ProtocolsPerHandleThunk;
  bs.LocateHandleBuffer = LocateHandleBufferThunk;
  bs.LocateProtocol = LocateProtocolThunk;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesThunk;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesThunk;
}

}  // namespace hostfw
