// "RecoveryStart.efi install" and "uninstall" on a variable store laid out as
// the stock firmware leaves it: which variables are written, at which numbers,
// with which bytes, and that uninstalling gives the store back as it was.
#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "hostfw/byte_services.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "core/vendor_guids.h"
#include "start/install_location.h"
#include "start/install_messages.h"
#include "start/install_options.h"
#include "start/install_record.h"
#include "start/start_install.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/status.h"

namespace {

using hostfw::Bytes;

// Drives install, uninstall, status and the search for the installed files against a simulated
// variable store and simulated volumes. The helpers here build the expected variable bytes
// independently of the code under test, so a layout mistake there shows up as a difference. Most
// install tests take a sorted snapshot of the store, run a command, and compare the store, the
// reported changes or the console text. Uninstall depends on what an install left, either its
// record variable or the exact bytes of its options, so tests install first or place those bytes
// by hand. The last group checks which partition's files the install paths point at.
Bytes Le(uint64_t Value, size_t Size) {
  Bytes B;
  // Lowest byte first: Le(0x1234, 2) gives 34 12. Size must not exceed 8, as a 64-bit value cannot
  // be shifted by 64 or more.
  for (size_t i = 0; i < Size; ++i) B.push_back(uint8_t(Value >> (8 * i)));
  return B;
}

uint32_t Crc32(const Bytes &Data) { return hostfw::Crc32(Data.data(), Data.size()); }

// An active load option as the firmware stores it, no optional data.
Bytes LoadOption(const std::u16string &Description, const Bytes &Path) {
  // The path's length stands before the description although the path comes after it. The leading
  // 1 marks the option active; a test below writes 0 there to make an inactive copy.
  return hostfw::Cat({Le(1, 4), Le(Path.size(), 2), hostfw::U16Bytes(Description), Path});
}

// One key (scan code, character) with the given shift state bits.
Bytes KeyBinding(const Bytes &Target, uint16_t Number, uint16_t Scan, uint16_t Char = 0, uint32_t State = 0) {
  // The top two bits of the first field count the keys, so 0x40000000 means one key, and State is
  // merged in below them. The CRC covers the whole target option, so appending even one byte to
  // the Boot#### variable means the binding no longer matches it. The result is 14 bytes long: 4 +
  // 4 + 2 + 2 + 2.
  return hostfw::Cat({Le(0x40000000 | State, 4), Le(Crc32(Target), 4), Le(Number, 2), Le(Scan, 2), Le(Char, 2)});
}
constexpr uint16_t kScanF2 = 0x0C, kScanF11 = 0x15, kScanF12 = 0x16, kScanEsc = 0x17;

Bytes F11Binding(const Bytes &Target, uint16_t Number) { return KeyBinding(Target, Number, kScanF11); }

using Snapshot = std::vector<std::tuple<std::u16string, std::string, UINT32, Bytes>>;

// Fixture for a store with known gaps. SetUp occupies Boot0000, Boot0001, Boot0003, Key0000 and
// Key0001 and creates no Driver#### or DriverOrder. An install into it therefore takes Driver0000,
// Boot0002 and Key0002, the numbers the tests below expect unless they add variables first.
class InstallTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    // The stock firmware's own options, with a gap where one was deleted.
    for (uint16_t n : {0, 1, 3}) SetGlobal(Name(u"Boot", n), LoadOption(u"Firmware", hostfw::Path({Esp})));
    SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 3}));
    // Its setup and boot menu keys.
    SetGlobal(u"Key0000", KeyBinding({1}, 0, kScanF2));
    // The target bytes {1} and {2} only feed the CRC; they are not the contents of an option in
    // the store.
    SetGlobal(u"Key0001", KeyBinding({2}, 0, kScanEsc));
  }

  static std::u16string Name(const std::u16string &Prefix, uint16_t Number) {
    const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = Prefix;
    // Takes the digits from the highest nibble down, always four and in upper case: number 10 with
    // prefix "Boot" gives "Boot000A".
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Hex[(Number >> Shift) & 0xF];
    return N;
  }
  void SetGlobal(const std::u16string &Name, const Bytes &Data) {
    platform.SetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Data);
  }
  std::optional<Bytes> Global(const std::u16string &Name) {
    // An absent variable comes back empty, which is why the tests use EXPECT_FALSE on the result
    // to check that one is gone.
    return platform.GetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE);
  }
  // Captures name, GUID, attributes and data of each variable, so a change of attributes alone
  // also counts as a difference.
  Snapshot Store() const {
    Snapshot S;
    for (const hostfw::Variable &V : platform.variables.All())
      S.emplace_back(V.Name, hostfw::GuidText(V.Guid), V.Attributes, V.Data);
    // Makes the comparison independent of the order the store keeps: a variable deleted and
    // written again may come back at another position.
    std::sort(S.begin(), S.end());
    return S;
  }

  INSTALL_SERVICES Services() {
    return {platform.SystemTable()->BootServices, platform.SystemTable()->RuntimeServices};
  }
  // The returned struct points into DriverPath and StartPath and owns nothing; the fixture's
  // members keep those bytes alive for the whole test.
  INSTALL_PATHS Paths() const { return {hostfw::AsPath(DriverPath), DriverPath.size(), hostfw::AsPath(StartPath), StartPath.size()}; }
  EFI_STATUS Install(BOOLEAN Resident = FALSE, BOOLEAN DryRun = FALSE) {
    // The outcome goes into the same member each time. A test that looks at ChangeCount after a
    // second install therefore also checks that the earlier result was cleared.
    return InstallRecoveryStart(Services(), Paths(), Resident, DryRun, &Installed);
  }
  EFI_STATUS Uninstall(BOOLEAN DryRun = FALSE, bool WithFiles = true) {
    INSTALL_PATHS P = Paths();
    // A null paths pointer stands for files that can no longer be found, leaving the record as the
    // only guide. P is a local, so the pointer is good for this call only.
    return UninstallRecoveryStart(Services(), WithFiles ? &P : nullptr, DryRun, &Uninstalled);
  }
  // "created Boot0002", "updated DriverOrder", ... in the order written.
  static std::vector<std::string> Changes(const INSTALL_RESULT &R) {
    std::vector<std::string> Out;
    // Any kind other than created or updated is shown as "deleted".
    for (UINTN i = 0; i < R.ChangeCount; ++i)
      Out.push_back(std::string(R.Changes[i].Kind == VARIABLE_CREATED   ? "created "
                                : R.Changes[i].Kind == VARIABLE_UPDATED ? "updated "
                                                                        : "deleted ") +
                    hostfw::Narrow(R.Changes[i].Name));
    return Out;
  }
  // The record lives under DRIVER_CALLER_ID, not the global GUID, so Global() does not find it.
  std::optional<Bytes> Record() { return platform.GetVariable(INSTALL_RECORD_NAME, DRIVER_CALLER_ID); }

  // A bare partition node without an End node, to be joined with file nodes. The paths and options
  // below are computed from it in turn, so the order of these members matters.
  const Bytes Esp = hostfw::GptPartitionNode(1, 2048, 65536);
  const Bytes DriverPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")});
  const Bytes StartPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")});
  // The exact bytes an install is expected to write, and by which an option is recognised as one
  // of ours.
  const Bytes OurDriver = LoadOption(u"RecoveryLaunch", DriverPath);
  const Bytes OurBoot = LoadOption(u"System Recovery", StartPath);
  INSTALL_RESULT Installed{};
  INSTALL_RESULT Uninstalled{};
};

// Driver0000 is taken here, so the driver goes to 0001 and DriverOrder grows from {0} to {0, 1}.
// Boot0002 fills the gap between 1 and 3, and Key0002 follows the two keys of the firmware.
TEST_F(InstallTest, WritesDriverBootAndF11KeyAtTheFirstFreeNumbers) {
  SetGlobal(u"Driver0000", LoadOption(u"Platform", hostfw::Path({Esp, hostfw::FileNode(u"\\p.efi")})));
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Global(u"Driver0001"), OurDriver);
  EXPECT_EQ(Global(u"DriverOrder"), hostfw::Le16Bytes({0, 1}));
  EXPECT_EQ(Global(u"Boot0002"), OurBoot);
  EXPECT_EQ(Global(u"BootOrder"), hostfw::Le16Bytes({0, 1, 3})) << "System Recovery is reached by its key only";
  // The binding names Boot0002 and carries the CRC of its bytes, so the key can only be right if
  // number and contents of the option were settled before it.
  EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
  for (const char16_t *Written : {u"Driver0001", u"DriverOrder", u"Boot0002", u"Key0002"})
    EXPECT_EQ(platform.variables.Find(Written, EFI_GLOBAL_VARIABLE)->Attributes, hostfw::kNvBsRt)
        << hostfw::Narrow(Written);
  EXPECT_EQ(Installed.DriverOption, 1u);
  EXPECT_EQ(Installed.BootOption, 2u);
  EXPECT_EQ(Installed.KeyOption, 2u);
  // The record comes first, so at no moment does an option of ours exist without a variable that
  // names it.
  EXPECT_EQ(Changes(Installed),
            (std::vector<std::string>{"created RecoveryStartInstall", "created Driver0001", "updated DriverOrder",
                                      "created Boot0002", "created Key0002"}));
  // Without runtime access the record is out of an operating system's reach once boot services
  // have ended, unlike the options themselves.
  EXPECT_EQ(platform.variables.Find(INSTALL_RECORD_NAME, DRIVER_CALLER_ID)->Attributes,
            UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
}

TEST_F(InstallTest, ASecondInstallWritesNothing) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot After = Store();
  // The call count catches a rewrite with identical bytes, which a comparison of the store would
  // not show.
  size_t Writes = platform.CallCount("SetVariable");

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Installed.ChangeCount, 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  EXPECT_EQ(Store(), After);
}

// The second round runs on the store the first has restored, with a platform driver added.
// DriverOrder then goes from {0, 1} back to {0}, an update; in the first round our entry was the
// only one, so the variable itself has to disappear.
TEST_F(InstallTest, UninstallGivesTheStoreBackAsItWas) {
  struct Case {
    const char *Name;
    bool PlatformDriver;
  } Cases[] = {{"no DriverOrder before", false}, {"a platform driver before", true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.PlatformDriver) {
      SetGlobal(u"Driver0000", LoadOption(u"Platform", hostfw::Path({Esp, hostfw::FileNode(u"\\p.efi")})));
      SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));
    }
    Snapshot Before = Store();
    ASSERT_EQ(Install(), EFI_SUCCESS);
    // Makes sure the install did something, as otherwise the restored store would prove nothing.
    ASSERT_NE(Store(), Before);

    ASSERT_EQ(Uninstall(), EFI_SUCCESS);

    EXPECT_EQ(Store(), Before);
    // Removal runs against the order of the install: the key goes before the option it points at,
    // the list entry before the driver option, and the record last.
    EXPECT_EQ(Changes(Uninstalled),
              (std::vector<std::string>{"deleted Key0002", "deleted Boot0002",
                                        C.PlatformDriver ? "updated DriverOrder" : "deleted DriverOrder",
                                        C.PlatformDriver ? "deleted Driver0001" : "deleted Driver0000",
                                        "deleted RecoveryStartInstall"}));
  }
}

TEST_F(InstallTest, UninstallKeepsEveryVariableThatIsNotExactlyOurs) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // The platform's own variables that look like ours: F11 bound to our
  // option with another CRC, our path under another description, our option
  // made inactive, and our key's number taken over by a binding of its own.
  const struct {
    std::u16string Name;
    Bytes Data;
  } Lookalikes[] = {
      {u"Key0003", hostfw::Cat({Le(0x40000000, 4), Le(0x12345678, 4), Le(2, 2), Le(kScanF11, 4)})},
      {u"Driver0002", LoadOption(u"Other", DriverPath)},
      {u"Boot0004", hostfw::Cat({Le(0, 4), Bytes(OurBoot.begin() + 4, OurBoot.end())})},
  };
  // Placed after the install, because a second F11 binding present beforehand would make it
  // refuse.
  for (const auto &L : Lookalikes) SetGlobal(L.Name, L.Data);
  ASSERT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
  SetGlobal(u"Key0002", F11Binding({9}, 1));
  // Taken after all the tampering, so it holds the replaced Key0002 as the value to be kept.
  Snapshot Kept = Store();

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);

  // Ours were Driver0000 and Boot0002; the key at 0002 is no longer ours.
  EXPECT_FALSE(Global(u"Driver0000"));
  EXPECT_FALSE(Global(u"Boot0002"));
  EXPECT_FALSE(Global(u"DriverOrder"));
  EXPECT_FALSE(Record());
  // Only what the record names can be reported as kept. The three lookalikes were never recorded,
  // so they stay without being counted.
  ASSERT_EQ(Uninstalled.KeptCount, 1u);
  EXPECT_EQ(hostfw::Narrow(Uninstalled.Kept[0].Name), "Key0002");
  for (const auto &[Name, Guid, Attributes, Data] : Kept) {
    // These four are the ones that must be gone. What remains is looked up under the global GUID,
    // which works because the record, stored under another GUID, is skipped here.
    if (Name == u"Driver0000" || Name == u"Boot0002" || Name == u"DriverOrder" || Name == INSTALL_RECORD_NAME)
      continue;
    EXPECT_EQ(platform.GetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE), Data) << hostfw::Narrow(Name);
  }
}

TEST_F(InstallTest, AResidentDriverGetsNoDriverOption) {
  ASSERT_EQ(Install(/*Resident=*/TRUE), EFI_SUCCESS);

  EXPECT_FALSE(Global(u"Driver0000"));
  EXPECT_FALSE(Global(u"DriverOrder"));
  // NO_OPTION rather than 0, since 0 is a valid option number.
  EXPECT_EQ(Installed.DriverOption, NO_OPTION);
  EXPECT_EQ(Global(u"Boot0002"), OurBoot);
  EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
}

TEST_F(InstallTest, ADriverOptionOfOursIsKeptWhenTheDriverIsResident) {
  // Installed on a machine whose firmware was later reflashed with the driver.
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot After = Store();

  // Passing Resident only stops a new driver option from being made; one that is already there is
  // not removed.
  ASSERT_EQ(Install(/*Resident=*/TRUE), EFI_SUCCESS);

  EXPECT_EQ(Installed.ChangeCount, 0u);
  EXPECT_EQ(Store(), After);
}

TEST_F(InstallTest, ADriverOrderItCannotExtendStopsTheInstallBeforeAnyWrite) {
  // The stock firmware refuses such a list; a laxer variable store may hold one.
  platform.PlaceUncheckedVariable(u"DriverOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {0x00, 0x00, 0x01});
  Snapshot Before = Store();

  // Three bytes are one entry and half of another. Appending a number after them would shift it by
  // a byte, so the list is refused instead of extended.
  EXPECT_EQ(Install(), EFI_VOLUME_CORRUPTED);

  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(Installed.Problem.Refusal, REFUSED_ODD_DRIVER_ORDER);
}

TEST_F(InstallTest, AVariableThatCannotBeReadIsNeverTakenAsFree) {
  // Boot0002 does not exist, but reading it now gives a device error instead of "not found". The
  // install cannot tell whether it is in use and moves on: 3 is taken, so it ends at 4.
  platform.variables.FailReads(u"Boot0002", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Installed.BootOption, 4u);
  EXPECT_EQ(Global(u"Boot0004"), OurBoot);
}

TEST_F(InstallTest, AListOrBindingThatCannotBeReadStopsTheInstallBeforeAnyWrite) {
  // What they hold decides the numbers and whether F11 is free: unread, it
  // could name the number taken or bind F11 already.
  SetGlobal(u"BootNext", hostfw::Le16Bytes({1}));
  // BootNext and DriverOrder are missing from the fixture's store and are added so that each of
  // the four names in the loop stands for a variable that exists.
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({4}));
  for (const char16_t *Unreadable : {u"Key0001", u"BootOrder", u"BootNext", u"DriverOrder"}) {
    SCOPED_TRACE(hostfw::Narrow(Unreadable));
    platform.variables.FailReads(Unreadable, EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
    Snapshot Before = Store();
    size_t Writes = platform.CallCount("SetVariable");

    EXPECT_EQ(Install(), EFI_DEVICE_ERROR);

    EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
    EXPECT_EQ(Store(), Before);
    EXPECT_EQ(Installed.Problem.Refusal, REFUSED_UNREADABLE);
    EXPECT_EQ(hostfw::Narrow(Installed.Problem.Variable), hostfw::Narrow(Unreadable));
    // Without this the fault from one round would remain in the next, and the refusal could name
    // the earlier variable.
    platform.variables.ClearFaults();
  }
}

TEST_F(InstallTest, ALongVariableNameIsWalkedPast) {
  // A firmware may store names of any length; the walk grows its buffer.
  platform.variables.Set(std::u16string(6000, u'N'), DRIVER_CALLER_ID, hostfw::kNvBsRt, {1});

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Global(u"Boot0002"), OurBoot);
}

// With BootOrder {0, 1, 3, 2} and no Boot0002, the number 2 counts as taken and the option goes to
// Boot0004. With DriverOrder {0} and no Driver0000, the driver goes to 0001, the list becomes {0,
// 1}, and uninstall takes it back to {0}.
TEST_F(InstallTest, NumbersNamedByAStaleListEntryAreNotTaken) {
  // Each list names a number whose variable is gone: the firmware would act
  // on an option written there (BootOrder, BootNext: boot it without F11;
  // DriverOrder: load it), and uninstall would take the entry away with it.
  struct Case {
    const char *Name;
    std::u16string List;
    Bytes Value;
    uint32_t Driver, Boot;
  } Cases[] = {
      {"BootOrder", u"BootOrder", hostfw::Le16Bytes({0, 1, 3, 2}), 0, 4},
      {"BootNext", u"BootNext", hostfw::Le16Bytes({2}), 0, 4},
      {"DriverOrder", u"DriverOrder", hostfw::Le16Bytes({0}), 1, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetGlobal(C.List, C.Value);
    Snapshot Before = Store();

    ASSERT_EQ(Install(), EFI_SUCCESS);

    EXPECT_EQ(Installed.DriverOption, C.Driver);
    EXPECT_EQ(Installed.BootOption, C.Boot);
    // Boot0002 may exist after the install only in the row that expects the boot option at number
    // 2.
    EXPECT_FALSE(Global(u"Boot0002") && C.Boot != 2);
    ASSERT_EQ(Uninstall(), EFI_SUCCESS);
    EXPECT_EQ(Store(), Before) << "the stale entry stays, and only it";
    // Removes this round's list so that the next has a single stale entry to deal with. BootOrder
    // belongs to the fixture's starting state and is therefore written again.
    platform.variables.Erase(C.List, EFI_GLOBAL_VARIABLE);
    if (C.List == u"BootOrder") SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 3}));
  }
}

TEST_F(InstallTest, AnotherF11BindingRefusesTheInstallAndNamesIt) {
  const struct {
    const char *Name;
    Bytes Data;
  } Cases[] = {
      {"F11", F11Binding({7}, 1)},
      // Reserved KeyData bits set: nothing says a firmware ignores the binding.
      {"F11, reserved bits set", KeyBinding({7}, 1, kScanF11, 0, 0x00010000)},
      {"F11, the top reserved bit set", KeyBinding({7}, 1, kScanF11, 0, 0x20000000)},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The same variable is overwritten each round, so there is never more than one foreign F11
    // binding.
    SetGlobal(u"Key0005", C.Data);
    Snapshot Before = Store();

    EXPECT_EQ(Install(), EFI_ACCESS_DENIED);

    EXPECT_EQ(Store(), Before);
    EXPECT_EQ(Installed.Problem.Refusal, REFUSED_F11_BOUND);
    EXPECT_EQ(hostfw::Narrow(Installed.Problem.Variable), "Key0005");
    EXPECT_EQ(Installed.Problem.Target, 1u);
  }
  // Prints the result of the last round. The number 1 in the binding is what turns into "Boot0001"
  // in the text.
  ReportInstallOutcome(platform.SystemTable(), START_COMMAND_INSTALL, FALSE, EFI_ACCESS_DENIED, Installed);
  EXPECT_EQ(platform.console.Text(),
            "RecoveryLaunch not installed: F11 is already bound by Key0005 to Boot0001. Remove that binding in the "
            "firmware's setup first. Nothing was written.\r\n");
}

TEST_F(InstallTest, KeysThatAreNotF11AloneLeaveF11Free) {
  const struct {
    const char *Name;
    Bytes Data;
  } Cases[] = {
      {"Shift+F11", KeyBinding({7}, 1, kScanF11, 0, 0x100)},
      {"Alt+F11", KeyBinding({7}, 1, kScanF11, 0, 0x400)},
      {"F12", KeyBinding({7}, 1, kScanF12)},
      {"F11 with a character", KeyBinding({7}, 1, kScanF11, u'x')},
      {"two keys, one given", hostfw::Cat({Le(0x80000000, 4), Le(0, 4), Le(1, 2), Le(kScanF11, 2), Le(0, 2)})},
      {"cut short", hostfw::Cat({Le(0x40000000, 4), Le(0, 4), Le(1, 2), Le(kScanF11, 2)})},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetGlobal(u"Key0005", C.Data);
    ASSERT_EQ(Install(), EFI_SUCCESS);
    EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
    // Clears the options of this round, so the next install again has to choose Key0002 as the
    // first free number.
    ASSERT_EQ(Uninstall(), EFI_SUCCESS);
  }
}

TEST_F(InstallTest, AReinstallKeepsItsOwnF11Binding) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // The record is lost only to a firmware reset of the store; without it
  // the binding is still recognised as an install's by its exact bytes.
  platform.variables.Erase(INSTALL_RECORD_NAME, DRIVER_CALLER_ID);
  // Finding the exact F11 binding makes the install take over the options that are there. Only the
  // record is written again, so no second set of options appears and our own key is not mistaken
  // for a foreign one.
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_TRUE(Installed.EarlierInstall);
  EXPECT_EQ(Changes(Installed), (std::vector<std::string>{"created RecoveryStartInstall"}));
}

// An install may use an option that is already there, but the uninstall removes only what the
// install itself added. Each row puts a matching option in place first and expects the store of
// that moment back at the end.
TEST_F(InstallTest, OptionsAUserMadeWithOurBytesAreUsedButNeverRemoved) {
  // As the efibootmgr commands of the guide make them.
  struct Case {
    const char *Name;
    std::u16string Variable;
    Bytes Data;
    std::optional<Bytes> DriverOrder;
  } Cases[] = {
      {"Driver#### listed", u"Driver0000", OurDriver, hostfw::Le16Bytes({0})},
      {"Driver#### not listed", u"Driver0000", OurDriver, std::nullopt},
      {"Boot#### in BootOrder", u"Boot0002", OurBoot, std::nullopt},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetGlobal(C.Variable, C.Data);
    if (C.DriverOrder) SetGlobal(u"DriverOrder", *C.DriverOrder);
    // Only this row lists Boot0002 in BootOrder; the entry was there before the install and has to
    // outlast the uninstall.
    if (C.Variable == u"Boot0002") SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 3, 2}));
    Snapshot Before = Store();

    ASSERT_EQ(Install(), EFI_SUCCESS);
    // The existing option's number is reported instead of a new one: 2 for the boot row, 0 for the
    // two driver rows.
    EXPECT_EQ(C.Variable == u"Boot0002" ? Installed.BootOption : Installed.DriverOption, 0u + (C.Variable == u"Boot0002" ? 2 : 0));
    for (const std::string &Change : Changes(Installed)) EXPECT_NE(Change, "created " + hostfw::Narrow(C.Variable));
    ASSERT_EQ(Uninstall(), EFI_SUCCESS);

    EXPECT_EQ(Global(C.Variable), C.Data);
    EXPECT_EQ(Store(), Before);
    // Undoes the row's own setup, since the uninstall leaves it in place and the next row would
    // otherwise start with two such options.
    platform.variables.Erase(C.Variable, EFI_GLOBAL_VARIABLE);
    platform.variables.Erase(u"DriverOrder", EFI_GLOBAL_VARIABLE);
    SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 3}));
  }
}

TEST_F(InstallTest, OnlyExactlyOurBytesUnderAnExactOptionNameCountAsOurs) {
  // Our Boot#### with optional data after it, our Driver#### the same: the
  // user's options. "Boot0002X" is no load option at all, and frees nothing.
  SetGlobal(u"Boot0002", hostfw::Cat({OurBoot, {0x41, 0x00}}));
  SetGlobal(u"Driver0000", hostfw::Cat({OurDriver, {0x01}}));
  // Holds exactly our bytes, but the name is one character too long for a boot option. It must
  // neither be adopted nor make Boot0004 look taken.
  platform.PlaceUncheckedVariable(u"Boot0004X", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, OurBoot);
  Snapshot Before = Store();

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Installed.DriverOption, 1u);
  EXPECT_EQ(Installed.BootOption, 4u);
  EXPECT_EQ(Global(u"Boot0004"), OurBoot);
  ASSERT_EQ(Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Store(), Before);
}

TEST_F(InstallTest, WhatChangedSinceTheInstallIsLeftAlone) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // The OS appended optional data to our Boot####; the platform listed our
  // driver a second time.
  const Bytes Changed = hostfw::Cat({OurBoot, {0x41, 0x00}});
  SetGlobal(u"Boot0002", Changed);
  // The install left {0}. Uninstall has to remove one entry for the one it added, and it is the
  // last match that goes: {0, 5, 0} becomes {0, 5}.
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0, 5, 0}));

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);

  EXPECT_EQ(Global(u"Boot0002"), Changed);
  // The key is judged by its own bytes, which are unchanged, so it goes even though the option it
  // points at is kept.
  EXPECT_FALSE(Global(u"Key0002"));
  EXPECT_FALSE(Global(u"Driver0000"));
  EXPECT_EQ(Global(u"DriverOrder"), hostfw::Le16Bytes({0, 5})) << "exactly one entry, the one appended";
  ASSERT_EQ(Uninstalled.KeptCount, 1u);
  EXPECT_EQ(hostfw::Narrow(Uninstalled.Kept[0].Name), "Boot0002");
  // The report groups names by what happened to them, so DriverOrder stands first although the key
  // was removed before it.
  ReportInstallOutcome(platform.SystemTable(), START_COMMAND_UNINSTALL, FALSE, EFI_SUCCESS, Uninstalled);
  EXPECT_EQ(platform.console.Text(),
            "RecoveryLaunch uninstalled.\r\n"
            "Updated: DriverOrder. Deleted: Key0002, Driver0000, RecoveryStartInstall.\r\n"
            "Left alone, changed since install: Boot0002.\r\n");
}

// There is no record to go by. The F11 binding, carrying our option's number and the CRC of its
// bytes, is the evidence that the three options came from an install.
TEST_F(InstallTest, AnEarlierVersionsInstallIsRecognisedByItsKey) {
  // What the earlier RecoveryStart.efi left: our three options, no record.
  SetGlobal(u"Driver0000", OurDriver);
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));
  SetGlobal(u"Boot0002", OurBoot);
  SetGlobal(u"Key0002", F11Binding(OurBoot, 2));

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);

  EXPECT_TRUE(Uninstalled.EarlierInstall);
  for (const char16_t *Gone : {u"Driver0000", u"DriverOrder", u"Boot0002", u"Key0002"})
    EXPECT_FALSE(Global(Gone)) << hostfw::Narrow(Gone);
}

TEST_F(InstallTest, ARecordOfWhichNothingIsLeftIsReadAsNoneSoASecondInstallWritesNothing) {
  // An earlier version's options, and a record naming only a key that has
  // gone since. Dropping the record and taking up the options at the next
  // install would write at every other install.
  SetGlobal(u"Driver0000", OurDriver);
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));
  SetGlobal(u"Boot0002", OurBoot);
  SetGlobal(u"Key0002", F11Binding(OurBoot, 2));
  // A binding under number 5 that is only described in the record; the store has no Key0005.
  const Bytes GoneKey = F11Binding(OurBoot, 5);
  // A readable record with one item: the kind, the number 5, then the length and bytes of the key
  // binding. It is valid in form, so the test reaches the question of what remains of it rather
  // than a refusal.
  platform.variables.Set(INSTALL_RECORD_NAME, DRIVER_CALLER_ID, INSTALL_RECORD_ATTRIBUTES,
                         hostfw::Cat({{'R', 'S', 'I', 'R', 1, 0, 1, 0, INSTALL_ITEM_KEY_OPTION, 0, 5, 0},
                                      Le(GoneKey.size(), 2), GoneKey}));

  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_TRUE(Installed.EarlierInstall);
  // The existing record is replaced in a single write that takes up the options already present;
  // none of those is written again.
  EXPECT_EQ(Changes(Installed), (std::vector<std::string>{"updated RecoveryStartInstall"}));
  const Snapshot After = Store();

  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(Installed.ChangeCount, 0u);
  EXPECT_EQ(Store(), After);

  // Shows that the rewritten record really names the options, since the uninstall now removes
  // them.
  ASSERT_EQ(Uninstall(), EFI_SUCCESS);
  for (const char16_t *Gone : {u"Driver0000", u"DriverOrder", u"Boot0002", u"Key0002"})
    EXPECT_FALSE(Global(Gone)) << hostfw::Narrow(Gone);
}

// The same store as in the earlier version test, less the key. Without it the options could be a
// user's own, so uninstall succeeds but removes nothing.
TEST_F(InstallTest, OurOptionsWithoutOurKeyAreNoEarlierInstall) {
  SetGlobal(u"Driver0000", OurDriver);
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));
  SetGlobal(u"Boot0002", OurBoot);
  Snapshot Before = Store();

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);

  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(Uninstalled.ChangeCount, 0u);
}

TEST_F(InstallTest, UninstallGoesByTheRecordWhenTheFilesAreGone) {
  Snapshot Before = Store();
  ASSERT_EQ(Install(), EFI_SUCCESS);

  ASSERT_EQ(Uninstall(FALSE, /*WithFiles=*/false), EFI_SUCCESS);
  EXPECT_EQ(Store(), Before);

  // The first uninstall deleted the record too. With neither files nor record there is nothing to
  // recognise an install by, which is an error here and not an empty success.
  EXPECT_EQ(Uninstall(FALSE, /*WithFiles=*/false), EFI_NOT_FOUND);
  EXPECT_EQ(Uninstalled.Problem.Refusal, REFUSED_NO_FILES);
}

TEST_F(InstallTest, AForeignRecordIsNeitherReadNorReplaced) {
  // The item announces 0x40, that is 64, bytes of data but the variable ends right there.
  const Bytes Foreign = {'R', 'S', 'I', 'R', 1, 0, 1, 0, INSTALL_ITEM_BOOT_OPTION, 0, 0, 0, 0x40, 0};
  platform.variables.Set(INSTALL_RECORD_NAME, DRIVER_CALLER_ID, hostfw::kNvBsRt, Foreign);
  // Puts our exact bytes at the number the record names. An uninstall that went by the damaged
  // record would delete this option, and the snapshot would show it.
  SetGlobal(u"Boot0000", OurBoot);
  Snapshot Before = Store();

  EXPECT_EQ(Install(), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Uninstall(), EFI_VOLUME_CORRUPTED);

  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(Uninstalled.Problem.Refusal, REFUSED_FOREIGN_RECORD);
}

TEST_F(InstallTest, ADriverOrderFullToTheLimitStopsTheInstallBeforeAnyWrite) {
  Bytes Full;
  // Fills the list with 2048 entries, 4096 bytes, numbered 0x1000 to 0x17FF. Driver0000 itself is
  // free, so it is the length of the list that stops the install.
  for (uint16_t n = 0; n < 2048; ++n) Full = hostfw::Cat({Full, Le(0x1000 + n, 2)});
  SetGlobal(u"DriverOrder", Full);
  Snapshot Before = Store();

  EXPECT_EQ(Install(), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(Installed.Problem.Refusal, REFUSED_DRIVER_ORDER_FULL);
}

TEST_F(InstallTest, AnUnreadableDriverOrderStopsTheUninstallBeforeAnyRemoval) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot Installed_ = Store();
  // DriverOrder is only the third variable an uninstall would change. It must be read before the
  // first removal, or the key and the boot option would be gone when the error shows.
  platform.variables.FailReads(u"DriverOrder", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);

  EXPECT_EQ(Uninstall(), EFI_DEVICE_ERROR);

  EXPECT_EQ(Store(), Installed_);
  EXPECT_EQ(Uninstalled.Problem.Refusal, REFUSED_UNREADABLE);
  EXPECT_EQ(hostfw::Narrow(Uninstalled.Problem.Variable), "DriverOrder");
}

// For example, if install write 3 fails, the record and Driver0000 are already written and
// DriverOrder is not; both have to be taken out again. If uninstall write 4 fails, the key, the
// boot option and DriverOrder have to be recreated with their old bytes and attributes.
TEST_F(InstallTest, AFailedWritePutsBackEverythingWrittenBeforeIt) {
  // The install writes five variables, the uninstall removes five: each
  // write in turn fails once.
  for (size_t Nth = 1; Nth <= 5; ++Nth) {
    SCOPED_TRACE("install write " + std::to_string(Nth));
    Snapshot Before = Store();
    platform.FailCall("SetVariable", Nth, EFI_DEVICE_ERROR);

    EXPECT_EQ(Install(), EFI_DEVICE_ERROR);

    EXPECT_EQ(Installed.Problem.Refusal, REFUSED_WRITE_FAILED);
    EXPECT_TRUE(Installed.Problem.PutBack);
    EXPECT_EQ(Store(), Before);
    // Drops the planned failure so that it cannot hit a write of the next round or of the real
    // install after the loop.
    platform.calls.ClearFailures();
  }
  ASSERT_EQ(Install(), EFI_SUCCESS);
  for (size_t Nth = 1; Nth <= 5; ++Nth) {
    SCOPED_TRACE("uninstall write " + std::to_string(Nth));
    // Each failed uninstall must restore the full install, so each round again has five variables
    // to remove.
    Snapshot Installed_ = Store();
    platform.FailCall("SetVariable", Nth, EFI_DEVICE_ERROR);

    EXPECT_EQ(Uninstall(), EFI_DEVICE_ERROR);

    EXPECT_TRUE(Uninstalled.Problem.PutBack);
    EXPECT_EQ(Store(), Installed_);
    platform.calls.ClearFailures();
  }
}

TEST_F(InstallTest, ADryRunChecksAndListsButWritesNothing) {
  Snapshot Before = Store();
  size_t Writes = platform.CallCount("SetVariable");

  ASSERT_EQ(Install(FALSE, /*DryRun=*/TRUE), EFI_SUCCESS);
  // Copied before the real install overwrites Installed; the plan has to match what is then
  // written, names and order included.
  const std::vector<std::string> Planned = Changes(Installed);
  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(Changes(Installed), Planned);

  Snapshot After = Store();
  ASSERT_EQ(Uninstall(/*DryRun=*/TRUE), EFI_SUCCESS);
  EXPECT_EQ(Store(), After);
  ReportInstallOutcome(platform.SystemTable(), START_COMMAND_UNINSTALL, TRUE, EFI_SUCCESS, Uninstalled);
  EXPECT_EQ(platform.console.Text(),
            "Dry run, nothing is written. Uninstall would remove what install added.\r\n"
            "Would delete: Key0002, Boot0002, DriverOrder, Driver0000, RecoveryStartInstall.\r\n");
}

TEST_F(InstallTest, StatusTellsWhatIsInstalledAndWhoHoldsF11) {
  INSTALL_PATHS P = Paths();
  INSTALL_STATE State;
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // Changes the installed boot option and adds a second F11 binding, so the report has to cover
  // both a recorded item that no longer matches and a key held by somebody else. Key0002 still
  // counts as installed, because its own bytes did not change.
  SetGlobal(u"Boot0002", hostfw::Cat({OurBoot, {0x41, 0x00}}));
  SetGlobal(u"Key0007", F11Binding({3}, 3));

  // Reads the state without changing the store. The last argument of the report call below is what
  // produces the line saying that the driver is loaded.
  ASSERT_EQ(ReadInstallState(Services(), &P, &State), EFI_SUCCESS);
  ReportInstallState(platform.SystemTable(), EFI_SUCCESS, State, TRUE);

  EXPECT_EQ(platform.console.Text(),
            "RecoveryLaunch is installed: Driver0000, DriverOrder entry, Key0002.\r\n"
            "Recorded but changed or gone since install (uninstall leaves them): Boot0002.\r\n"
            "F11 is bound by Key0002 to Boot0002 (installed by RecoveryStart.efi). F11 is bound by Key0007 to "
            "Boot0003 (not installed by RecoveryStart.efi).\r\n"
            "The RecoveryLaunch driver is loaded.\r\n");
}

TEST_F(InstallTest, EveryRefusalSaysWhyInWords) {
  // The message of each refusal, as the console shows it.
  INSTALL_RESULT R{};
  const struct {
    INSTALL_REFUSAL Refusal;
    const char16_t *Variable;
    EFI_STATUS Status;
    const char *Text;
  } Cases[] = {
      {REFUSED_PATH_TOO_LONG, u"", EFI_BAD_BUFFER_SIZE, "the paths of its files are too long for a boot option."},
      {REFUSED_UNREADABLE, u"BootOrder", EFI_DEVICE_ERROR,
       "BootOrder exists but could not be read (status 0x8000000000000007)."},
      {REFUSED_NAMES_UNLISTED, u"", EFI_DEVICE_ERROR,
       "the firmware's variable names could not be listed (status 0x8000000000000007)."},
      {REFUSED_ODD_DRIVER_ORDER, u"DriverOrder", EFI_VOLUME_CORRUPTED,
       "DriverOrder is not a list of option numbers (its size is odd)."},
      {REFUSED_DRIVER_ORDER_FULL, u"DriverOrder", EFI_OUT_OF_RESOURCES,
       "DriverOrder already lists 2048 drivers or more."},
      {REFUSED_NO_FREE_NUMBER, u"Boot####", EFI_OUT_OF_RESOURCES, "no Boot#### number is free."},
      {REFUSED_FOREIGN_RECORD, u"RecoveryStartInstall", EFI_VOLUME_CORRUPTED,
       "RecoveryStartInstall exists but is not an install record of RecoveryStart.efi."},
      {REFUSED_OTHER_FILES, u"Boot0002", EFI_ALREADY_STARTED,
       "Boot0002 of an earlier install points at other files; run uninstall first."},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    // Drops the previous row's message, as console output accumulates.
    platform.console.Output.clear();
    // Resets the whole problem for each row. The empty braces zero the name, so the characters
    // copied next are followed by a terminator and nothing of a longer earlier name is left
    // behind.
    R.Problem = {C.Refusal, {}, 0, C.Status, FALSE};
    std::u16string V(C.Variable);
    std::copy(V.begin(), V.end(), R.Problem.Variable);
    ReportInstallOutcome(platform.SystemTable(), START_COMMAND_INSTALL, FALSE, C.Status, R);
    EXPECT_EQ(platform.console.Text(), "RecoveryLaunch not installed: " + std::string(C.Text) + " Nothing was written.\r\n");
  }
}

TEST_F(InstallTest, ReinstallingForFilesThatMovedIsLeftToUninstall) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot After = Store();
  // The same file name on partition 2 instead of 1. Only the start path is changed, so Boot0002 is
  // the option that no longer fits and the one the refusal has to name.
  const Bytes Moved = hostfw::Path({hostfw::GptPartitionNode(2, 67584, 65536), hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")});
  INSTALL_PATHS P = Paths();
  P.Start = hostfw::AsPath(Moved);
  P.StartSize = Moved.size();

  EXPECT_EQ(InstallRecoveryStart(Services(), P, FALSE, FALSE, &Installed), EFI_ALREADY_STARTED);

  EXPECT_EQ(Installed.Problem.Refusal, REFUSED_OTHER_FILES);
  EXPECT_EQ(hostfw::Narrow(Installed.Problem.Variable), "Boot0002");
  EXPECT_EQ(Store(), After);
}

TEST_F(InstallTest, TheCommandUninstallsByTheRecordOnceTheFilesAreGone) {
  Snapshot Before = Store();
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // Zeroed, so the image has no device handle, and the test adds no volume either. The search for
  // the files therefore finds nothing.
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_HANDLE Image = platform.AddHandle();
  platform.InstallProtocol(Image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);

  EXPECT_EQ(RunInstallCommand(Image, platform.SystemTable(), START_COMMAND_INSTALL, FALSE), EFI_NOT_FOUND);
  // Runs the same failing search, but the record is enough for an uninstall. Both messages end up
  // in the console text checked below.
  EXPECT_EQ(RunInstallCommand(Image, platform.SystemTable(), START_COMMAND_UNINSTALL, FALSE), EFI_SUCCESS);

  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(platform.console.Text(),
            "RecoveryLaunch not installed: no partition of a fixed disk holds "
            "\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi and RecoveryStart.efi. Nothing was written.\r\n"
            "RecoveryLaunch uninstalled.\r\n"
            "Deleted: Key0002, Boot0002, DriverOrder, Driver0000, RecoveryStartInstall.\r\n");
}

// Fixture for the file search. Volumes are described by device path nodes and by whether they hold
// our two files.
class InstallLocationTest : public hostfw::PlatformTest {
 protected:
  EFI_HANDLE Image(EFI_HANDLE Device) {
    // All images share the one Loaded member, so a test should make only one image. As a member it
    // stays alive as long as the handle that refers to it.
    Loaded.DeviceHandle = Device;
    EFI_HANDLE Handle = platform.AddHandle();
    platform.InstallProtocol(Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
    return Handle;
  }
  static hostfw::FileTree Files(bool WithOurs) {
    // Present in each tree, so a volume without our files is still a working file system and not
    // an empty one.
    hostfw::FileTree Tree = {{u"EFI\\BOOT\\BOOTX64.EFI", {1}}};
    if (WithOurs) Tree[u"EFI\\RecoveryLaunch\\RecoveryLaunch.efi"] = Tree[u"EFI\\RecoveryLaunch\\RecoveryStart.efi"] = {2};
    return Tree;
  }
  EFI_HANDLE Volume(const Bytes &Nodes, bool WithFiles) {
    // Adds the End node itself; callers pass the bare nodes.
    return platform.files.AddVolume(hostfw::Cat({Nodes, hostfw::EndEntire()}), {Files(WithFiles)});
  }
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
};

TEST_F(InstallLocationTest, PointsAtTheFixedDiskPartitionThatHoldsTheFilesInShortForm) {
  // The last argument differs from the stick's 0x22, so the comparison at the end can tell the two
  // partitions apart even though number and start are the same.
  const Bytes EspPartition = hostfw::GptPartitionNode(1, 2048, 65536, 0x33);
  // Started from a USB stick that carries the files too; a disk of
  // removable media with them; a whole-disk volume with them is no
  // partition; the ESP of the fixed disk holds them.
  const Bytes UsbPort = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0});
  EFI_HANDLE Stick =
      Volume(hostfw::Cat({hostfw::PciNode(0, 5), UsbPort, hostfw::GptPartitionNode(1, 2048, 8192, 0x22)}), true);
  EFI_HANDLE Removable = platform.disks.AddGptDisk(hostfw::Path({hostfw::PciNode(0, 7)}), {.Removable = true});
  platform.disks.AddGptVolume(Removable, hostfw::VolumeSpec{.Files = Files(true)});
  // Its path ends at the PCI node. Without a partition node there is nothing a short form could
  // start with.
  Volume(hostfw::PciNode(0, 6), true);
  Volume(hostfw::Cat({hostfw::PciNode(0, 4), EspPartition}), true);
  SHORT_FORM_PATHS Paths;

  ASSERT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(Stick), &Paths), EFI_SUCCESS);

  // Short form means that the path starts at the partition node; the PCI node in front of it on
  // the full path is dropped.
  EXPECT_EQ(Bytes(Paths.Driver, Paths.Driver + Paths.DriverSize),
            hostfw::Path({EspPartition, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")}));
  EXPECT_EQ(Bytes(Paths.Start, Paths.Start + Paths.StartSize),
            hostfw::Path({EspPartition, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")}));
  // The search opens files on volumes it then turns down, and those handles have to be closed too.
  EXPECT_EQ(platform.files.OpenHandles(), 0u);
}

TEST_F(InstallLocationTest, ItsOwnVolumeComesFirst) {
  const Bytes First = hostfw::GptPartitionNode(1, 2048, 65536, 0x44);
  const Bytes Own = hostfw::GptPartitionNode(2, 67584, 65536, 0x55);
  // Added before the image's own volume, so a search that simply took the first match would return
  // this partition and fail the test.
  Volume(hostfw::Cat({hostfw::PciNode(0, 4), First}), true);
  EFI_HANDLE OwnVolume = Volume(hostfw::Cat({hostfw::PciNode(0, 4), Own}), true);
  SHORT_FORM_PATHS Paths;

  ASSERT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(OwnVolume), &Paths), EFI_SUCCESS);

  EXPECT_EQ(Bytes(Paths.Start, Paths.Start + Paths.StartSize),
            hostfw::Path({Own, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")}));
}

// Each volume meets one condition only: the first is a partition without the files, the second has
// the files but no partition node.
TEST_F(InstallLocationTest, NoPartitionWithTheFilesIsNotFound) {
  EFI_HANDLE Own = Volume(hostfw::Cat({hostfw::PciNode(0, 4), hostfw::GptPartitionNode(1, 2048, 65536)}), false);
  Volume(hostfw::PciNode(0, 6), true);
  SHORT_FORM_PATHS Paths;

  EXPECT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(Own), &Paths), EFI_NOT_FOUND);
}

}  // namespace
