// The platform's boot policy over "Velnor_UefiBootOrder" and
// "Velnor_BootOptions", and the edit of the boot-order record when an option
// is removed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/vendor_policy.h"
#include "core/vendor_guids.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/boot_options.h"
#include "loadopt/vendor_boot_order.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;

// One row of the boot-order record. In the stored bytes its two halves lie in separate arrays and
// are tied together by their index.
struct Entry {
  UINT16 Number;
  UINT8 Enabled;
};

// A vendor record listing the entries in the given order (positions 1..n).
Bytes VendorRecord(std::vector<Entry> Entries, UINT16 Count = 0xFFFF) {
  // The layout is a 2-byte Count at 0, 25 one-byte positions from 2, 25 two-byte option numbers
  // from 27 and 25 enable flags from 79, 104 bytes in all. Slots that are not listed stay zero.
  Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
  // 0xFFFF means that Count follows from the entries. Any other value is stored as given, which
  // lets a test claim 40 entries while the record has room for 25.
  const UINT16 N = Count == 0xFFFF ? UINT16(Entries.size()) : Count;
  R[0] = UINT8(N);
  R[1] = UINT8(N >> 8);
  for (UINTN i = 0; i < Entries.size(); ++i) {
    // Positions hold 1-based entry indexes, so 1, 2, 3 makes the boot order the same as the
    // storage order.
    R[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + i] = UINT8(i + 1);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] = UINT8(Entries[i].Number);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i + 1] = UINT8(Entries[i].Number >> 8);
    R[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i] = Entries[i].Enabled;
  }
  return R;
}

// The two switches are bytes 4 and 5. The filler is not zero, so a switch read from a wrong offset
// would look as if it were on.
Bytes BootSwitches(UINT8 KindOne, UINT8 Usb) { return {0xEE, 0xEE, 0xEE, 0xEE, KindOne, Usb, 0xEE}; }

const Bytes Sata = hostfw::Path({hostfw::PciNode(0, 0x1F), hostfw::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
const Bytes Usb = hostfw::Path({hostfw::PciNode(0, 0x14), hostfw::Node(3, 5, {1, 0})});
// This path has no port node, just a class node. The policy has to treat it as USB as well, or a
// short-form option would get round the USB switch.
const Bytes UsbClass = hostfw::Path({hostfw::Node(3, 15, {0xFF, 0xFF, 0xFF, 0xFF, 8, 6, 0x50})});
const Bytes Ipv4Node = hostfw::Node(3, 12, Bytes(23, 0));
// The path contains a USB node, but the IPv4 node after it makes this a network boot, which the
// USB switch does not govern.
const Bytes UsbNetwork = hostfw::Path({hostfw::PciNode(0, 0x14), hostfw::Node(3, 5, {1, 0}), Ipv4Node});
const Bytes Network = hostfw::Path({hostfw::PciNode(0, 3), Ipv4Node});
// Joined with Cat because Usb already carries its end node. The USB node lies in the second
// instance, so a walk that stopped at the first end node of any kind would miss it.
const Bytes UsbAfterInstance = hostfw::Cat({hostfw::PciNode(0, 1), hostfw::EndInstance(), Usb});

// A test sets the variables first and fills Record second, then asks the policy. SetVariables
// starts the driver afresh, because variables once loaded are cached and a change in the store
// would otherwise go unseen.
class VendorPolicyTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    // The record is freed and the cache is marked as kept before the base class tears the platform
    // down, so neither is left to be counted as a leak.
    FreeLoadOption(&Record);
    KeepCache();
    hostfw::PlatformTest::TearDown();
  }
  // The cache lives as long as the driver: what it holds is not a leak.
  void KeepCache() {
    // The pointers are tested one by one because a test may end with no cache loaded.
    if (VendorBootOrderCache != nullptr) platform.Keep(VendorBootOrderCache);
    if (VendorBootOptionsCache != nullptr) platform.Keep(VendorBootOptionsCache);
  }
  // A fresh load of the driver, with the variables as they are now.
  void Reload() {
    // This has to come first: resetting the driver's state drops the cache pointers, and the
    // blocks could no longer be named afterwards.
    KeepCache();
    hostfw::ResetDriverState();
    platform.AttachDriver();
  }
  void SetVariables(const std::optional<Bytes> &Order, const std::optional<Bytes> &Switches) {
    // Both are erased first, so an empty optional means that the variable is absent and not that
    // the previous case's value remains.
    platform.variables.Erase(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID);
    platform.variables.Erase(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID);
    if (Order) platform.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, *Order);
    if (Switches) platform.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, *Switches);
    Reload();
  }
  void Fill(UINTN Number, const Bytes &Path, UINT32 VendorAttributes = 0) {
    // Releases what the previous case put into the record, so Fill can be called in a loop. On
    // first use the record is all zero and holds nothing.
    FreeLoadOption(&Record);
    LOAD_OPTION_VENDOR_TAG Tag = {VendorAttributes, 0};
    ASSERT_EQ(InitializeLoadOption(&Record, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"d", AsPath(Path),
                                   nullptr, 0, &Tag),
              EFI_SUCCESS);
  }

  // Starts zeroed because Fill and TearDown both free it, even if no test has filled it yet.
  BOOT_LOAD_OPTION Record = {};
};

TEST_F(VendorPolicyTest, DecidesFromEnableSwitchesDeviceKindAndBlockingBit) {
  // Option 4 is the one disabled entry. Options 1 and 2 lie on either side of it, so a flag taken
  // from a neighbouring index gives a wrong answer.
  const Bytes Order = VendorRecord({{1, 1}, {4, 0}, {2, 1}});
  const std::optional<Bytes> Absent;
  // The checks add up, and one refusal is enough: option 4 on USB is refused though USB boot is
  // on. Without the variables USB and kind 1 count as off, but network paths and plain options are
  // still allowed. One variable without the other counts as none, so option 4 is allowed in the
  // last row although the order record disables it.
  struct Case {
    const char *Name;
    std::optional<Bytes> Order;
    std::optional<Bytes> Switches;
    UINTN Number;
    Bytes Path;
    UINT32 VendorAttributes;
    bool Allowed;
  } Cases[] = {
      {"disabled entry", Order, BootSwitches(1, 1), 4, Sata, 0, false},
      {"enabled entry 1", Order, BootSwitches(1, 1), 1, Sata, 0, true},
      {"enabled entry 2", Order, BootSwitches(1, 1), 2, Sata, 0, true},
      {"no entry", Order, BootSwitches(1, 1), 7, Sata, 0, true},
      {"unnumbered", Order, BootSwitches(1, 1), LOAD_OPTION_NUMBER_UNASSIGNED, Sata, 0, true},
      {"disabled entry on USB", Order, BootSwitches(1, 1), 4, Usb, 0, false},
      {"USB, USB boot off", Order, BootSwitches(1, 0), 7, Usb, 0, false},
      {"USB, USB boot on", Order, BootSwitches(0, 1), 7, Usb, 0, true},
      {"USB class, USB boot off", Order, BootSwitches(1, 0), 7, UsbClass, 0, false},
      {"USB after an instance end", Order, BootSwitches(1, 0), 7, UsbAfterInstance, 0, false},
      {"network over USB, USB boot off", Order, BootSwitches(0, 0), 7, UsbNetwork, 0, true},
      {"USB without the variables", Absent, Absent, 7, Usb, 0, false},
      {"network over USB without the variables", Absent, Absent, 7, UsbNetwork, 0, true},
      {"kind 1, kind-1 boot off", Order, BootSwitches(0, 1), 7, Sata, 0x00000008, false},
      {"kind 1, kind-1 boot on", Order, BootSwitches(1, 0), 7, Sata, 0x00000008, true},
      {"kind 1 without the variables", Absent, Absent, 7, Sata, 0x00000008, false},
      {"kind 1 network without the variables", Absent, Absent, 7, Network, 0x00000008, true},
      {"kind 2 is not kind 1", Order, BootSwitches(0, 0), 7, Sata, 0x00000010, true},
      {"blocked", Order, BootSwitches(1, 1), 1, Sata, 0x08000000, false},
      {"blocked without the variables", Absent, Absent, 7, Sata, 0x08000000, false},
      {"plain option without the variables", Absent, Absent, 4, Sata, 0, true},
      {"order record without the switches", Order, Absent, 4, Sata, 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Called before Fill, since it resets the driver's state; the record is then built by the
    // freshly attached driver.
    SetVariables(C.Order, C.Switches);
    Fill(C.Number, C.Path, C.VendorAttributes);
    EXPECT_EQ(IsBootAllowedByVendorPolicy(&Record), C.Allowed);
  }
  // No record means no permission, although a record without any vendor data would be allowed.
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(nullptr));
}

TEST_F(VendorPolicyTest, BlockingBitCountsOnlyUnderTheVendorSignature) {
  // No entries are listed and both switches are on, so the blocking bit is the one thing left that
  // can refuse.
  SetVariables(VendorRecord({}), BootSwitches(1, 1));
  Fill(1, Sata, 0x08000000);
  // The attribute bits stay as they are; without the signature they are not taken for vendor data.
  Record.VendorTag.Signature = 0;
  EXPECT_TRUE(IsBootAllowedByVendorPolicy(&Record));
  Record.VendorTag.Signature = LOAD_OPTION_VENDOR_SIGNATURE;
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(&Record));
}

TEST_F(VendorPolicyTest, SwitchesMissingFromAShortBlockReadAsOff) {
  // The kind-1 switch needs at least 5 bytes and the USB switch at least 6. The four-byte block is
  // filled with ones, so its refusal comes from the missing byte and not from a zero.
  struct Case {
    const char *Name;
    Bytes Switches;
    Bytes Path;
    UINT32 VendorAttributes;
    bool Allowed;
  } Cases[] = {
      {"five bytes: kind-1 switch on", {0, 0, 0, 0, 1}, Sata, 0x00000008, true},
      {"five bytes: no USB switch", {0, 0, 0, 0, 1}, Usb, 0, false},
      {"four bytes: no kind-1 switch", {1, 1, 1, 1}, Sata, 0x00000008, false},
      {"one byte", {1}, Usb, 0, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The order record is present but empty. Without it the pair would be incomplete and the
    // switches would not be used at all.
    SetVariables(VendorRecord({}), C.Switches);
    Fill(7, C.Path, C.VendorAttributes);
    EXPECT_EQ(IsBootAllowedByVendorPolicy(&Record), C.Allowed);
  }
}

TEST_F(VendorPolicyTest, EnableSwitchReadsOnlyEntriesTheRecordHolds) {
  std::vector<Entry> TwentyFive;
  // The numbers run from 0x100 to 0x118, and the last one, 0x100 + 24, is the one disabled. A
  // Count of 40 has to be cut to the 25 slots, not rejected, for that entry to be found.
  for (UINT16 n = 0; n < 25; ++n) TwentyFive.push_back({UINT16(0x100 + n), UINT8(n == 24 ? 0 : 1)});
  Bytes Short = VendorRecord({{1, 1}, {4, 0}, {2, 0}});
  // The record is now 81 bytes long. Option 4 keeps its flag at offset 80 and is refused. The flag
  // of option 2 would be at offset 81, so it counts as not listed and is allowed although it was
  // written as disabled.
  Short.resize(VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + 2);  // the third flag is cut off
  // The last row has one byte, which is less than Count itself takes. It is read as a record
  // without entries, so the option is allowed.
  struct Case {
    const char *Name;
    Bytes Order;
    UINTN Number;
    bool Allowed;
  } Cases[] = {
      {"Count 40: the 25th entry still counts", VendorRecord(TwentyFive, 40), 0x118, false},
      {"Count 40: an earlier entry", VendorRecord(TwentyFive, 40), 0x100, true},
      {"short record: whole entry", Short, 4, false},
      {"short record: entry without its flag", Short, 2, true},
      {"record too short for Count", Bytes{3}, 4, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetVariables(C.Order, BootSwitches(1, 1));
    Fill(C.Number, Sata);
    EXPECT_EQ(IsBootAllowedByVendorPolicy(&Record), C.Allowed);
  }
}

TEST_F(VendorPolicyTest, HalfPresentVariablesAreNotCachedAndReadAgain) {
  SetVariables(VendorRecord({{1, 1}}), std::nullopt);
  Fill(1, Usb);
  // Option 1 is enabled, so the refusal comes from the USB switch, which counts as off while the
  // switches variable is missing.
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(&Record));
  EXPECT_FALSE(VendorVariablesLoaded);
  // The order variable could be read, but it is dropped again when its partner is missing; the
  // cache holds both or neither.
  EXPECT_EQ(VendorBootOrderCache, nullptr);
  EXPECT_EQ(platform.OutstandingAllocations(), 2u);  // the record's own copies only

  platform.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, BootSwitches(0, 1));
  // There is no reload in between. The answer changes because the incomplete load was not
  // remembered and this call reads both variables.
  EXPECT_TRUE(IsBootAllowedByVendorPolicy(&Record));
  EXPECT_TRUE(VendorVariablesLoaded);
}

TEST_F(VendorPolicyTest, CachedVariablesAreNotReadAgain) {
  SetVariables(VendorRecord({{1, 1}}), BootSwitches(0, 0));
  Fill(1, Usb);
  // This call loads both variables and fills the cache.
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(&Record));
  const size_t Reads = platform.CallCount("GetVariable");
  // Writes to the store directly and not through SetVariables, which would reload the driver and
  // empty the cache.
  platform.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, BootSwitches(0, 1));
  // The store now says that USB boot is on, but the cached 0 still decides until the driver is
  // loaded again.
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(&Record));
  EXPECT_EQ(platform.CallCount("GetVariable"), Reads);
}

TEST_F(VendorPolicyTest, AReadThatFailsOnceIsTriedAgainAtTheNextSwitch) {
  SetVariables(VendorRecord({{1, 1}}), BootSwitches(0, 1));
  Fill(1, Usb);
  // Each fault hits the load made for the enable switch; the USB switch loads
  // the variables again and finds USB boot allowed.
  const std::string OrderName = hostfw::Narrow(VENDOR_BOOT_ORDER_NAME);
  const std::string SwitchesName = hostfw::Narrow(VENDOR_BOOT_OPTIONS_NAME);
  // The allocations are counted from the moment the fault is set. The record is already built by
  // then, so the first one is the boot order's buffer and the second is the switches'.
  struct Case {
    const char *Name;
    std::function<void()> Fault;
  } Cases[] = {
      {"boot order unreadable", [&] { platform.FailCall("GetVariable", 1, EFI_DEVICE_ERROR, OrderName); }},
      {"switches unreadable", [&] { platform.FailCall("GetVariable", 2, EFI_DEVICE_ERROR, SwitchesName); }},
      {"no pool for the boot order", [&] { platform.FailAllocation(1); }},
      {"no pool for the switches", [&] { platform.FailAllocation(2); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Empties the cache, so that the next policy call has to load the variables and runs into the
    // fault.
    Reload();
    C.Fault();
    // The enable check finds no record and lets the option pass. Had the USB check reused that
    // failure, USB would count as off and the answer would be false.
    EXPECT_TRUE(IsBootAllowedByVendorPolicy(&Record));
    EXPECT_TRUE(VendorVariablesLoaded);
  }

  // A store that keeps failing: the policy runs as without the variables,
  // and holds nothing of them.
  Reload();
  platform.FailEveryCall("GetVariable", EFI_DEVICE_ERROR, SwitchesName);
  // Both loads fail this time, so USB boot counts as off, as it does when the variables are
  // absent.
  EXPECT_FALSE(IsBootAllowedByVendorPolicy(&Record));
  EXPECT_FALSE(VendorVariablesLoaded);
  EXPECT_EQ(platform.OutstandingAllocations(), 2u);  // the record's own copies only
}

// These tests work on the raw bytes in the variable store: one record goes in, one option is
// removed, and the stored bytes are read back.
class VendorBootOrderEditTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void Store(const Bytes &R) {
    platform.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, R);
  }
  Bytes Stored() { return platform.GetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID).value(); }
};

TEST_F(VendorBootOrderEditTest, RemovingAnEntryKeepsThePlatformOrderOfTheOthers) {
  // Boot order 0009, 0004, 0007.
  Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
  // The offsets are written out as numbers so that the test pins the stored layout itself. Entries
  // 1 to 3 are options 4, 7 and 9, and the positions 3, 1, 2 put 9 first.
  R[0] = 3;
  R[2] = 3, R[3] = 1, R[4] = 2;
  R[27] = 0x04, R[29] = 0x07, R[31] = 0x09;
  // Offsets 77 and 78 lie between the option numbers and the enable flags and belong to no entry.
  R[77] = 0xA7, R[78] = 0xB8;
  R[79] = 1, R[80] = 0, R[81] = 2;
  Store(R);

  // Option 7 is entry 2. Its position goes, and entry 3 becomes entry 2, so the positions 3, 1, 2
  // turn into 2, 1.
  RemoveFromVendorBootOrder(7);

  Bytes Expected(VENDOR_BOOT_ORDER_SIZE, 0);
  Expected[0] = 2;
  Expected[2] = 2, Expected[3] = 1;               // boot order 0009, 0004
  Expected[27] = 0x04, Expected[29] = 0x09;       // the numbers moved down
  Expected[31] = 0x09;                            // the former last stays behind
  Expected[77] = 0xA7, Expected[78] = 0xB8;       // not ours: preserved
  // The flags move down with their numbers: option 9 keeps its flag 2, now in slot 2. The old last
  // slot keeps its value, whereas the freed last position is zero.
  Expected[79] = 1, Expected[80] = 2, Expected[81] = 2;
  EXPECT_EQ(Stored(), Expected);
  // The record is written back with the attributes it had.
  EXPECT_EQ(platform.variables.Find(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID)->Attributes, hostfw::kNvBsRt);
}

TEST_F(VendorBootOrderEditTest, RemovingKeepsTheOrderWhereverTheEntrySits) {
  // Entry i holds number 0x10 + i with enable flag 0x80 + i; Positions give
  // the platform's order as 1-based entry indexes. The entries removed are
  // neither next to each other in the two orders nor last in either, so a
  // position matched one off reverses or drops part of the platform's order.
  struct Case {
    const char *Name;
    std::vector<UINT8> Positions;
    UINT16 Removed;
    std::vector<UINT16> Order;  // the numbers in boot order afterwards
  } Cases[] = {
      {"order 3 1 2, the middle entry", {3, 1, 2}, 0x11, {0x12, 0x10}},
      {"order 2 3 1, the middle entry", {2, 3, 1}, 0x11, {0x12, 0x10}},
      {"order 2 4 1 3, entry 0", {2, 4, 1, 3}, 0x10, {0x11, 0x13, 0x12}},
      {"order 2 4 1 3, entry 3", {2, 4, 1, 3}, 0x13, {0x11, 0x10, 0x12}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
    R[0] = UINT8(C.Positions.size());
    for (UINTN i = 0; i < C.Positions.size(); ++i) {
      R[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + i] = C.Positions[i];
      // The numbers stay below 0x100, so the high byte is left at zero and the low byte is enough
      // when reading back.
      R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] = UINT8(0x10 + i);
      R[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i] = UINT8(0x80 + i);
    }
    Store(R);

    RemoveFromVendorBootOrder(C.Removed);

    const Bytes S = Stored();
    ASSERT_EQ(S.size(), VENDOR_BOOT_ORDER_SIZE);
    const UINTN Count = S[0] | S[1] << 8;
    // Has to hold before the loop, which relies on Count to know how many positions are in use.
    ASSERT_EQ(Count, C.Positions.size() - 1);
    std::vector<UINT16> Order;
    for (UINTN p = 0; p < Count; ++p) {
      const UINTN Entry = S[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + p];
      // Positions are 1-based: a 0 would index in front of the arrays, and a value above Count
      // would point at the leftover last entry. The test stops here instead of reading a wrong
      // slot.
      ASSERT_GE(Entry, 1u);
      ASSERT_LE(Entry, Count);
      const UINT16 Number = UINT16(S[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * (Entry - 1)]);
      Order.push_back(Number);
      // Each entry keeps its own enable flag.
      EXPECT_EQ(S[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + Entry - 1], 0x80 + (Number - 0x10));
    }
    EXPECT_EQ(Order, C.Order);
    // The position behind the last used one is cleared, so no stale index remains after the list.
    EXPECT_EQ(S[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + Count], 0);
  }
}

TEST_F(VendorBootOrderEditTest, RemovingFromAFullRecordStaysInsideIt) {
  Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
  // 25 is the largest count the arrays hold. Closing the gap must stop at the last slot, because
  // one step further would take number bytes from offset 77 and a flag from offset 104, past the
  // end.
  R[0] = 25;
  for (UINTN i = 0; i < 25; ++i) {
    R[2 + i] = UINT8(25 - i);  // reverse order: the last entry boots first
    R[27 + 2 * i] = UINT8(0x10 + i);
    R[79 + i] = UINT8(0x80 + i);
  }
  Store(R);

  // The entry removed is first in storage and last in boot order, so the numbers and flags all
  // move down by one while no position has to move.
  RemoveFromVendorBootOrder(0x10);  // entry 0, booted last

  const Bytes S = Stored();
  ASSERT_EQ(S.size(), VENDOR_BOOT_ORDER_SIZE);
  EXPECT_EQ(S[0], 24);
  for (UINTN i = 0; i < 24; ++i) {
    // Each remaining entry's index drops by one: entry 25, which booted first, is now entry 24.
    EXPECT_EQ(S[2 + i], 24 - i) << i;
    EXPECT_EQ(S[27 + 2 * i], 0x11 + i) << i;
    EXPECT_EQ(S[79 + i], 0x81 + i) << i;
  }
  EXPECT_EQ(S[2 + 24], 0);
  EXPECT_EQ(S[27 + 48], 0x10 + 24);  // former last number stays
  // The last flag is at offset 103, the record's final byte, and like the last number it keeps its
  // old value.
  EXPECT_EQ(S[103], 0x80 + 24);
}

TEST_F(VendorBootOrderEditTest, RecordsNotUnderstoodAreLeftAlone) {
  // Option 5 is listed here and in the three altered copies, so in those rows it is the record's
  // shape that prevents the edit.
  Bytes Listed = VendorRecord({{5, 1}, {6, 1}});
  Bytes Short = Listed;
  Short.resize(VENDOR_BOOT_ORDER_SIZE - 1);
  Bytes Long = Listed;
  Long.push_back(0);
  Bytes TooMany = Listed;
  // One more than the arrays can hold. The policy check accepts a Count that is too large and cuts
  // it to 25; the edit leaves such a record as it is, because it would have to write it back.
  TooMany[0] = 26;
  struct Case {
    const char *Name;
    Bytes Record;
    UINT16 Number;
  } Cases[] = {
      {"number not listed", Listed, 7},
      {"shorter than 104 bytes", Short, 5},
      {"longer than 104 bytes", Long, 5},
      {"Count above 25", TooMany, 5},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Store(C.Record);
    // Taken after Store, so that the test's own write is not counted.
    const size_t Writes = platform.CallCount("SetVariable");
    RemoveFromVendorBootOrder(C.Number);
    EXPECT_EQ(Stored(), C.Record);
    // Equal bytes alone would also result from writing the same record back; the call count shows
    // that nothing was written.
    EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  }
  // With no record there is nothing to edit, and the removal must not create one.
  platform.variables.Erase(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID);
  RemoveFromVendorBootOrder(5);
  EXPECT_FALSE(platform.variables.Exists(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID));
}

}  // namespace
