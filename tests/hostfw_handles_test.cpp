// The simulated handle database: the UEFI rules driver code is checked against
// for installing, finding and opening protocols and for LocateDevicePath.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"

namespace {

using hostfw::Bytes;
using hostfw::Node;
using hostfw::Path;

// The text of kA and kB is repeated in the expected call arguments further down, so change them
// together. No test installs kC successfully, which lets it stand for a protocol that is absent.
constexpr EFI_GUID kA = MakeGuid("AAAAAAAA-0000-0000-0000-000000000001");
constexpr EFI_GUID kB = MakeGuid("BBBBBBBB-0000-0000-0000-000000000002");
constexpr EFI_GUID kC = MakeGuid("CCCCCCCC-0000-0000-0000-000000000003");

class HostfwHandlesTest : public hostfw::PlatformTest {
 protected:
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  // Stand in for protocol interfaces. The tests compare only their addresses, so plain integers
  // do, as long as they are separate objects.
  int ifaceA = 1, ifaceB = 2, ifaceC = 3;
};

TEST_F(HostfwHandlesTest, InstallMultipleCreatesAHandleAndIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one, and the null pointer at the end closes the variable argument
  // list.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kA, &ifaceA, &kB, &ifaceB, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(platform.handles.Protocols(h).size(), 2u);

  // Each row puts a kC pair that could be installed before a pair that must be refused. Anything
  // left of kC afterwards would mean a half-finished install.
  struct Case {
    const char *Name;
    // Selects the target: the existing handle, or null to ask for a new one.
    bool OnExisting;
    const EFI_GUID *Second;
  } cases[] = {
      {"GUID already on the handle", true, &kA},
      {"same GUID twice in one call", false, &kC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_HANDLE target = c.OnExisting ? h : nullptr;
    const UINTN handlesBefore = platform.handles.All().size();
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&target, &kC, &ifaceC, c.Second, &ifaceC, nullptr),
              EFI_INVALID_PARAMETER);
    // The caller's handle variable must keep its value on failure, in particular stay null when a
    // new handle was asked for.
    EXPECT_EQ(target, c.OnExisting ? h : nullptr);
    EXPECT_EQ(platform.handles.All().size(), handlesBefore);  // no handle made
    EXPECT_FALSE(platform.handles.Has(h, kC));                // nothing installed
  }
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kA, &ifaceA, nullptr), EFI_INVALID_PARAMETER);
  // Its address is non-null but belongs to no handle in the database.
  int bogus;
  EFI_HANDLE stale = &bogus;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&stale, &kC, &ifaceC, nullptr), EFI_INVALID_PARAMETER);
  // The first recorded call lists its GUIDs in argument order, separated by a space, without
  // handle or interfaces.
  EXPECT_EQ(platform.CallArgs("InstallMultipleProtocolInterfaces")[0],
            "AAAAAAAA-0000-0000-0000-000000000001 BBBBBBBB-0000-0000-0000-000000000002");
}

TEST_F(HostfwHandlesTest, InstallMultipleRefusesADevicePathAlreadyPresent) {
  Bytes dp = Path({hostfw::PciNode(0, 1)});
  platform.AddHandle(dp);
  Bytes copy = dp;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, copy.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(h, nullptr);
  // The plain install makes no such check: two handles with byte-equal paths.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, copy.data()),
            EFI_SUCCESS);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(platform.handles.WithProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID).size(), 2u);
}

TEST_F(HostfwHandlesTest, SingleInstallReinstallAndUninstall) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &ifaceA), EFI_SUCCESS);
  // A handle holds a GUID once, even if the second interface is a different one.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &ifaceB), EFI_INVALID_PARAMETER);
  // Any interface type other than the native one is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kB, EFI_INTERFACE_TYPE(1), &ifaceB), EFI_INVALID_PARAMETER);

  // The old interface has to be named correctly before it can be replaced.
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, &kA, &ifaceB, &ifaceC), EFI_NOT_FOUND);  // wrong old interface
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, &kA, &ifaceA, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(platform.handles.Interface(h, kA), &ifaceC);

  // After the reinstall ifaceA is out of date, so removal must name ifaceC.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kA, &ifaceA), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kA, &ifaceC), EFI_SUCCESS);
  // The last protocol gone, the handle is gone.
  EXPECT_FALSE(platform.handles.IsValid(h));
  void *out = &ifaceA;
  // A handle that no longer exists is an invalid parameter, unlike a live handle without the
  // protocol, which gives EFI_UNSUPPORTED.
  EXPECT_EQ(bs->HandleProtocol(h, &kA, &out), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwHandlesTest, UninstallMultipleRemovesAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kA, &ifaceA, &kB, &ifaceB, nullptr), EFI_SUCCESS);
  // The kA pair is correct and the kB pair names the wrong interface, so kA must survive the
  // failed call.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kA, &ifaceA, &kB, &ifaceC, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(platform.handles.Has(h, kA));
  // The handle lives on, because kB is still installed on it.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kA, &ifaceA, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(platform.handles.Has(h, kA));
  EXPECT_TRUE(platform.handles.Has(h, kB));
}

TEST_F(HostfwHandlesTest, HandleProtocolAndLocateProtocol) {
  EFI_HANDLE first = platform.AddHandle();
  EFI_HANDLE second = platform.AddHandle();
  // Installing in the reverse of creation order lets the test tell which of the two orders the
  // lookup follows.
  platform.InstallProtocol(second, kA, &ifaceB);
  platform.InstallProtocol(first, kA, &ifaceA);  // installed later, created earlier

  void *out = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kA, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &ifaceA);  // first handle in creation order
  // Starts as non-null so that the null check below proves the failed lookup cleared it.
  out = &ifaceC;
  EXPECT_EQ(bs->LocateProtocol(&kB, nullptr, &out), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bs->LocateProtocol(&kA, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs->HandleProtocol(second, &kA, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &ifaceB);
  EXPECT_EQ(bs->HandleProtocol(second, &kB, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bs->HandleProtocol(second, &kA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(nullptr, &kA, &out), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwHandlesTest, OpenProtocolAttributes) {
  EFI_HANDLE h = platform.AddHandle();
  platform.InstallProtocol(h, kA, &ifaceA);
  EFI_HANDLE agent = platform.ImageHandle();
  // Rows share one handle that carries kA only. The table combines the requested attributes with
  // an absent protocol, a missing interface pointer or a missing agent.
  struct Case {
    const char *Name;
    const EFI_GUID *Guid;
    // When false, a null pointer is passed for the interface; only a TEST open succeeds that way.
    bool PassInterface;
    EFI_HANDLE Agent;
    UINT32 Attributes;
    EFI_STATUS Status;
    // Whether a successful open hands back ifaceA. On failure, a supplied pointer must be set to
    // null.
    bool GetsInterface;
  } cases[] = {
      {"get", &kA, true, agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},
      {"by handle", &kA, true, agent, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_SUCCESS, true},
      {"test, no interface pointer", &kA, false, agent, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS, false},
      {"test, absent", &kB, false, agent, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_UNSUPPORTED, false},
      {"get, absent", &kB, true, agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_UNSUPPORTED, false},
      {"get, no interface pointer", &kA, false, agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_INVALID_PARAMETER, false},
      {"unknown attributes", &kA, true, agent, 0x40, EFI_INVALID_PARAMETER, false},
      {"by driver, no agent", &kA, true, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_INVALID_PARAMETER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Preset to an interface that is not installed here, so both a correct result and a cleared
    // one show as a change.
    void *out = &ifaceC;
    EXPECT_EQ(bs->OpenProtocol(h, c.Guid, c.PassInterface ? &out : nullptr, c.Agent, h, c.Attributes), c.Status);
    if (c.PassInterface) EXPECT_EQ(out, c.GetsInterface ? &ifaceA : nullptr);
  }
  // GET and BY_HANDLE opens are recorded (one record each); TEST opens are not.
  EXPECT_EQ(platform.handles.Opens(h, kA).size(), 2u);
  // One close removes both records, as they have the same agent and controller; the next close
  // therefore finds nothing.
  EXPECT_EQ(bs->CloseProtocol(h, &kA, agent, h), EFI_SUCCESS);
  EXPECT_TRUE(platform.handles.Opens(h, kA).empty());
  EXPECT_EQ(bs->CloseProtocol(h, &kA, agent, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, &kB, agent, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, &kA, nullptr, h), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwHandlesTest, OpenByDriverIsExclusiveToOneAgent) {
  EFI_HANDLE h = platform.AddHandle();
  platform.InstallProtocol(h, kA, &ifaceA);
  // The agents are just two different handles; no driver runs behind them.
  EFI_HANDLE driver1 = platform.ImageHandle();
  EFI_HANDLE driver2 = platform.AddHandle();
  void *out = nullptr;
  EXPECT_EQ(bs->OpenProtocol(h, &kA, &out, driver1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // A repeat by the same agent for the same controller is told apart from an attempt by another
  // agent, which gets EFI_ACCESS_DENIED below.
  EXPECT_EQ(bs->OpenProtocol(h, &kA, &out, driver1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(out, &ifaceA);
  EXPECT_EQ(bs->OpenProtocol(h, &kA, &out, driver2, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // The interface cannot be removed while a driver holds it open.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kA, &ifaceA), EFI_ACCESS_DENIED);
  // Closing gives up the exclusive hold, so the second agent's open now succeeds.
  EXPECT_EQ(bs->CloseProtocol(h, &kA, driver1, h), EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(h, &kA, &out, driver2, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, &kA, &info, &count), EFI_SUCCESS);
  // Just one record: the closed open is gone and the refused ones were not recorded.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(info[0].AgentHandle, driver2);
  EXPECT_EQ(info[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(bs->FreePool(info), EFI_SUCCESS);
}

TEST_F(HostfwHandlesTest, LocateHandleAndLocateHandleBuffer) {
  EFI_HANDLE x = platform.AddHandle();
  EFI_HANDLE y = platform.AddHandle();
  // Installed on y first, so the results below, x before y, must come from creation order.
  platform.InstallProtocol(y, kA, &ifaceA);
  platform.InstallProtocol(x, kA, &ifaceB);

  UINTN size = 0;
  // With a size of 0 the call fails but stores the size needed, that of two handles.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // The size is now large enough, so the null buffer itself is the error.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE found[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kA, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], x);  // creation order
  EXPECT_EQ(found[1], y);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kB, nullptr, &size, found), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, found), EFI_INVALID_PARAMETER);

  EFI_HANDLE *buffer = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], x);
  EXPECT_EQ(buffer[1], y);
  // The caller owns the returned buffer and must free it.
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  // Count and buffer still hold values from the earlier call, so the checks that follow show that
  // a failed search resets both.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kB, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + count), platform.handles.All());
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  // Searches by protocol are recorded by GUID, the search for all handles by name, in call order.
  EXPECT_EQ(platform.CallArgs("LocateHandleBuffer"),
            (std::vector<std::string>{"AAAAAAAA-0000-0000-0000-000000000001", "BBBBBBBB-0000-0000-0000-000000000002",
                                      "AllHandles"}));
}

TEST_F(HostfwHandlesTest, ProtocolsPerHandleListsInstallOrder) {
  EFI_HANDLE h = platform.AddHandle();
  // kB goes in before kA, so a list sorted by GUID would fail the checks below.
  platform.InstallProtocol(h, kB, &ifaceB);
  platform.InstallProtocol(h, kA, &ifaceA);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(GuidEquals(*guids[0], kB));
  EXPECT_TRUE(GuidEquals(*guids[1], kA));
  // One call frees the whole array; the GUIDs it points to are not freed separately.
  EXPECT_EQ(bs->FreePool(guids), EFI_SUCCESS);
  EXPECT_EQ(bs->ProtocolsPerHandle(h, nullptr, &count), EFI_INVALID_PARAMETER);
}

class HostfwLocateDevicePathTest : public HostfwHandlesTest {
 protected:
  // Single nodes, which Path combines into complete device paths. Their sizes are added up to say
  // how far a lookup should advance.
  const Bytes Root = hostfw::AcpiRootNode();
  const Bytes Pci = hostfw::PciNode(0, 2);
  const Bytes Part = hostfw::GptPartitionNode(1, 2048, 4096);
  const Bytes File = hostfw::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
};

TEST_F(HostfwLocateDevicePathTest, LongestNodeWisePrefixWins) {
  EFI_HANDLE root = platform.AddHandle(Path({Root}));
  EFI_HANDLE pci = platform.AddHandle(Path({Root, Pci}));
  EFI_HANDLE part = platform.AddHandle(Path({Root, Pci, Part}));
  // Differs from pci in one argument of its PCI node, so it is a near miss for queries through the
  // other device.
  EFI_HANDLE otherPci = platform.AddHandle(Path({Root, hostfw::PciNode(1, 2)}));
  platform.InstallProtocol(part, kA, &ifaceA);
  platform.InstallProtocol(pci, kA, &ifaceA);
  platform.InstallProtocol(otherPci, kA, &ifaceA);
  // A node that only shares the first bytes of a longer one is no match.
  const Bytes pciLonger = Node(Pci[0], Pci[1], hostfw::Cat({Bytes(Pci.begin() + 4, Pci.end()), Bytes{0}}));
  (void)root;

  // A handle matches when all nodes of its own path begin the query, and the longest such match
  // wins. Querying Root for kA therefore finds nothing: the root handle lacks kA, and the handles
  // that have it lie deeper. With PciNode(0, 3) the search falls back to root, as the second node
  // matches no handle.
  struct Case {
    const char *Name;
    const EFI_GUID *Guid;
    Bytes Query;
    EFI_STATUS Status;
    EFI_HANDLE Device;
    size_t RemainingOffset;  // bytes of Query consumed
  } cases[] = {
      {"exact path", &EFI_DEVICE_PATH_PROTOCOL_GUID, Path({Root, Pci, Part}), EFI_SUCCESS, part,
       Root.size() + Pci.size() + Part.size()},
      {"file below the partition", &EFI_DEVICE_PATH_PROTOCOL_GUID, Path({Root, Pci, Part, File}), EFI_SUCCESS, part,
       Root.size() + Pci.size() + Part.size()},
      {"only handles with the protocol count", &kA, Path({Root, Pci, File}), EFI_SUCCESS, pci,
       Root.size() + Pci.size()},
      {"shorter than every handle with kA", &kA, Path({Root}), EFI_NOT_FOUND, nullptr, 0},
      {"node differs in its last byte", &EFI_DEVICE_PATH_PROTOCOL_GUID, Path({Root, hostfw::PciNode(0, 3)}),
       EFI_SUCCESS, root, Root.size()},
      {"node of other length", &kA, Path({Root, pciLonger}), EFI_NOT_FOUND, nullptr, 0},
      {"protocol nobody has", &kC, Path({Root, Pci}), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy for each case, because path must point into writable bytes that outlive the
    // call.
    Bytes query = c.Query;
    auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
    EFI_HANDLE device = nullptr;
    // path is both input and output: on success it is moved to the first node the found handle
    // does not cover.
    EXPECT_EQ(bs->LocateDevicePath(c.Guid, &path, &device), c.Status);
    EXPECT_EQ(device, c.Device);
    // On failure the expected offset is 0, so path must be left where it was.
    EXPECT_EQ(reinterpret_cast<UINT8 *>(path) - query.data(), ptrdiff_t(c.RemainingOffset));
  }
}

TEST_F(HostfwLocateDevicePathTest, EndOnlyHandleMatchesWithNoNodes) {
  // A path without nodes is a prefix of any other, so this handle matches while using up nothing
  // of the query.
  EFI_HANDLE whole = platform.AddHandle(Path({}));
  Bytes query = Path({Root, Pci});
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, whole);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(path), query.data());

  // A longer prefix still beats it.
  EFI_HANDLE root = platform.AddHandle(Path({Root}));
  // path can be passed again without a reset, because the match above did not move it.
  EXPECT_EQ(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, root);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(path), query.data() + Root.size());
}

TEST_F(HostfwLocateDevicePathTest, NullArgumentsAreInvalid) {
  platform.AddHandle(Path({Root}));
  Bytes query = Path({Root});
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  // A valid pointer to a null path, a case separate from passing no pointer at all.
  EFI_DEVICE_PATH_PROTOCOL *nullPath = nullptr;
  EFI_HANDLE device = nullptr;
  const EFI_GUID *dp = &EFI_DEVICE_PATH_PROTOCOL_GUID;
  // Each of these calls has exactly one bad argument.
  EXPECT_EQ(bs->LocateDevicePath(nullptr, &path, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(dp, nullptr, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(dp, &nullPath, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(dp, &path, nullptr), EFI_INVALID_PARAMETER);
  // None of the four refused calls may have moved path.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(path), query.data());
}

}  // namespace
