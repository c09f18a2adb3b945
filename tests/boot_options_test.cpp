// The stored Boot#### options: free numbers, lookup of a stored option equal
// to a record, and the pruning of BootOrder and the vendor boot-order record,
// which must never lose an option that merely could not be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "core/vendor_guids.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/boot_option_note.h"
#include "loadopt/boot_options.h"
#include "loadopt/load_option_variable.h"
#include "loadopt/vendor_boot_order.h"
#include "uefi/guids.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

Bytes Le32(UINT32 V) { return {UINT8(V), UINT8(V >> 8), UINT8(V >> 16), UINT8(V >> 24)}; }

// Load option bytes as this driver writes them (with the vendor trailer).
Bytes OptionBytes(UINT32 Attributes, const std::u16string &Description, const Bytes &Path, const Bytes &Data = {}) {
  Bytes B = Le32(Attributes);
  B.push_back(UINT8(Path.size()));
  B.push_back(UINT8(Path.size() >> 8));
  for (const Bytes &Part : {hostfw::U16Bytes(Description), Path, Data, Le32(0), Bytes{'Z', 'E', 'V', 'L'}})
    B.insert(B.end(), Part.begin(), Part.end());
  return B;
}

// A full 104-byte vendor record listing the numbers in the order given, all
// enabled.
Bytes VendorRecord(std::initializer_list<UINT16> Numbers) {
  Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
  R[0] = UINT8(Numbers.size());
  UINTN i = 0;
  for (UINT16 N : Numbers) {
    R[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + i] = UINT8(i + 1);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] = UINT8(N);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i + 1] = UINT8(N >> 8);
    R[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i] = 1;
    ++i;
  }
  R[77] = 0xA7;
  R[78] = 0xB8;
  return R;
}

std::vector<UINT16> Listed(const Bytes &Record) {
  std::vector<UINT16> Numbers;
  for (UINTN i = 0; i < Record[0]; ++i)
    Numbers.push_back(UINT16(Record[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] |
                             Record[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i + 1] << 8));
  return Numbers;
}

using Store = std::vector<std::pair<std::u16string, Bytes>>;

// A BootOrder listing Count - 1 down to 0.
Bytes DescendingOrder(UINTN Count) {
  Bytes Order;
  for (UINTN n = Count; n-- > 0;) {
    Order.push_back(UINT8(n));
    Order.push_back(UINT8(n >> 8));
  }
  return Order;
}

// A firmware whose walk over its variables never ends: every call answers
// the same name.
EFI_STATUS EFIAPI SameNameForEver(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
  return hostfw::Serve("GetNextVariableName", "", [&](hostfw::Platform &) {
    const std::u16string Same = u"Other";
    if (*Size < (Same.size() + 1) * sizeof(CHAR16)) return EFI_BUFFER_TOO_SMALL;
    std::copy(Same.c_str(), Same.c_str() + Same.size() + 1, Name);
    *Guid = EFI_GLOBAL_VARIABLE;
    return EFI_SUCCESS;
  });
}

// A firmware that refuses to read any Boot#### variable, and reads the
// others as the platform does.
EFI_STATUS EFIAPI RefusesBootOptions(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                     VOID *Data) {
  const std::string Text = hostfw::Narrow(Name);
  return hostfw::Serve("GetVariable", Text, [&](hostfw::Platform &P) {
    if (Text.size() == 8 && Text.rfind("Boot", 0) == 0 &&
        Text.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos)
      return EFI_DEVICE_ERROR;
    return P.variables.GetVariable(Name, Guid, Attributes, Size, Data);
  });
}

class BootOptionsTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    FreeLoadOption(&Record);
    hostfw::PlatformTest::TearDown();
  }

  std::u16string Name(UINT16 Number) {
    CHAR16 Buffer[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionVariableName(Buffer, LOAD_OPTION_TYPE_BOOT, Number);
    return Buffer;
  }
  void StoreOption(UINT16 Number, const std::u16string &Description, const Bytes &Path, const Bytes &Data = {},
                   UINT32 Attributes = LOAD_OPTION_ACTIVE) {
    platform.SetVariable(Name(Number), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                         OptionBytes(Attributes, Description, Path, Data));
  }
  void SetBootOrder(std::initializer_list<UINT16> Numbers) {
    platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes(Numbers));
  }
  std::optional<std::vector<UINT16>> BootOrder() {
    auto Data = platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE);
    if (!Data) return std::nullopt;
    return hostfw::Le16Values(*Data);
  }
  bool IsStored(UINT16 Number) { return platform.variables.Exists(Name(Number), EFI_GLOBAL_VARIABLE); }
  void SetVendorRecord(const Bytes &R) {
    platform.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, R);
  }
  Bytes VendorRecordNow() { return platform.GetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID).value(); }
  Store Snapshot() {
    Store S;
    for (const hostfw::Variable &V : platform.variables.All()) S.emplace_back(V.Name, V.Data);
    return S;
  }
  void Fill(UINTN Number, const CHAR16 *Description, const Bytes &Path, const Bytes &Data = {},
            UINT32 Attributes = LOAD_OPTION_ACTIVE) {
    FreeLoadOption(&Record);
    ASSERT_EQ(InitializeLoadOption(&Record, Number, LOAD_OPTION_TYPE_BOOT, Attributes, Description, AsPath(Path),
                                   Data.empty() ? nullptr : Data.data(), UINT32(Data.size()), nullptr),
              EFI_SUCCESS);
  }

  const Bytes PathA = hostfw::Path({hostfw::PciNode(0, 1), hostfw::FileNode(u"EFI\\a.efi")});
  const Bytes PathB = hostfw::Path({hostfw::PciNode(0, 2), hostfw::FileNode(u"EFI\\b.efi")});
  const Bytes Recovery = hostfw::U16Bytes(u" /RecoveryBCD");
  BOOT_LOAD_OPTION Record = {};
};

TEST_F(BootOptionsTest, FreeNumberIsTheFirstNamedByNoListAndStoredNowhere) {
  struct Case {
    const char *Name;
    std::optional<Bytes> Order;
    std::optional<Bytes> Next;
    UINT16 Expected;
    std::vector<UINT16> Stored = {};
    // Boot#### variables whose reads fail with this status.
    std::vector<std::pair<UINT16, EFI_STATUS>> Unreadable = {};
  } Cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, 0},
      {"0 1 2", hostfw::Le16Bytes({0, 1, 2}), std::nullopt, 3},
      {"5 0 1", hostfw::Le16Bytes({5, 0, 1}), std::nullopt, 2},
      {"0 1, next 2", hostfw::Le16Bytes({0, 1}), hostfw::Le16Bytes({2}), 3},
      {"1, next 0", hostfw::Le16Bytes({1}), hostfw::Le16Bytes({0}), 2},
      {"3", hostfw::Le16Bytes({3}), std::nullopt, 0},
      {"duplicates 0 0", hostfw::Le16Bytes({0, 0}), std::nullopt, 1},
      {"odd last byte ignored", Bytes{0, 0, 1}, std::nullopt, 1},
      // A BootNext too short to hold a number names none: 2 is not taken.
      {"one-byte next", hostfw::Le16Bytes({0, 1}), Bytes{2}, 2},
      {"next only", std::nullopt, hostfw::Le16Bytes({0}), 1},
      // Options live outside BootOrder too (hot-key targets, one-shot
      // options, entries a user took out of the order): their numbers are
      // taken, listed or not.
      {"Boot0000 stored, order 1 2 3", hostfw::Le16Bytes({1, 2, 3}), std::nullopt, 4, {0, 1, 2, 3}},
      {"0 1 2 stored, nothing listed", std::nullopt, std::nullopt, 3, {0, 1, 2}},
      {"gap below the stored ones", hostfw::Le16Bytes({0}), std::nullopt, 2, {0, 1, 3}},
      {"stored and named by next", hostfw::Le16Bytes({1}), hostfw::Le16Bytes({0}), 3, {0, 2}},
      {"past the numbers the lists name", hostfw::Le16Bytes({9}), std::nullopt, 66, {}, {}},
      // Only EFI_NOT_FOUND proves a number free.
      {"Boot0000 unreadable", hostfw::Le16Bytes({1}), std::nullopt, 2, {1},
       {{0, EFI_DEVICE_ERROR}}},
      {"Boot0000 and Boot0002 refused", hostfw::Le16Bytes({1}), std::nullopt, 3, {1},
       {{0, EFI_SECURITY_VIOLATION}, {2, EFI_INVALID_PARAMETER}}},
      // Boot0070 is absent but listed: the search reaches it past the stored
      // ones and must still see it named.
      {"listed number past the stored ones", hostfw::Le16Bytes({70}), std::nullopt, 71},
      // BootNext names 64, whose option is absent: the firmware boots 64 at
      // its next start, so a record written there would be started in its
      // place. Two numbers are named, 64 lies past what their count covers.
      {"next past the stored ones", hostfw::Le16Bytes({1}), hostfw::Le16Bytes({64}), 65},
  };
  // The "past the numbers" cases: 0 to 65 (0 to 69) stored outside the
  // lists, so the search runs past the part of the numbers the lists' count
  // covers.
  for (UINT16 n = 0; n < 66; ++n) Cases[14].Stored.push_back(n);
  for (UINT16 n = 0; n < 70; ++n) Cases[17].Stored.push_back(n);
  for (UINT16 n = 0; n < 64; ++n) Cases[18].Stored.push_back(n);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.variables.ClearFaults();
    const std::vector<hostfw::Variable> All = platform.variables.All();
    for (const hostfw::Variable &V : All) platform.variables.Erase(V.Name, V.Guid);
    // An odd-length order and a one-byte BootNext are refused by the stock
    // firmware; other firmware may hold them.
    if (C.Order) platform.PlaceUncheckedVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, *C.Order);
    if (C.Next) platform.PlaceUncheckedVariable(u"BootNext", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, *C.Next);
    for (UINT16 N : C.Stored) StoreOption(N, u"stored", PathB);
    for (const auto &[N, Status] : C.Unreadable) {
      StoreOption(N, u"unreadable", PathB);
      platform.variables.FailReads(Name(N), EFI_GLOBAL_VARIABLE, Status);
    }
    const Store Before = Snapshot();
    UINT16 Number = 0xEEEE;
    EXPECT_EQ(GetFreeBootOptionNumber(&Number), EFI_SUCCESS);
    EXPECT_EQ(Number, C.Expected);
    EXPECT_FALSE(IsStored(Number));
    EXPECT_EQ(Snapshot(), Before);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

TEST_F(BootOptionsTest, NoFreeNumberWhenAllAreListed) {
  // 128 KiB: more than one variable holds on the stock firmware.
  platform.PlaceUncheckedVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, DescendingOrder(0x10000));
  UINT16 Number = 0xEEEE;
  EXPECT_EQ(GetFreeBootOptionNumber(&Number), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Number, 0xEEEE);
}

TEST_F(BootOptionsTest, AStoreThatRefusesEveryProbeGivesNoNumberAfterABoundedSearch) {
  // 3,000 listed numbers, and every other Boot#### read refused: the search
  // gives up after 4,096 probes, past the listed ones, one probe a number.
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, DescendingOrder(3000));
  platform.RuntimeServices()->GetVariable = RefusesBootOptions;
  platform.UpdateCrcs();
  UINT16 Number = 0xEEEE;
  EXPECT_EQ(GetFreeBootOptionNumber(&Number), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Number, 0xEEEE);
  const std::vector<std::string> Reads = platform.CallArgs("GetVariable");
  ASSERT_EQ(Reads.size(), 3u + 4096u);  // BootOrder (its size, its bytes), BootNext, the probes
  EXPECT_EQ(Reads[3], "Boot0BB8");      // 3000, the first number not listed
  EXPECT_EQ(Reads.back(), "Boot1BB7");  // 3000 + 4095
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
}

TEST_F(BootOptionsTest, UnreadableOrderListGivesNoNumber) {
  // Taking 0 here would overwrite the listed Boot0000.
  SetBootOrder({0});
  StoreOption(0, u"listed", PathA);
  struct Case {
    const char *Name;
    const CHAR16 *Failing;
    EFI_STATUS Status;
  } Cases[] = {{"BootOrder", u"BootOrder", EFI_DEVICE_ERROR}, {"BootNext", u"BootNext", EFI_DEVICE_ERROR}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.variables.ClearFaults();
    platform.variables.FailReads(C.Failing, EFI_GLOBAL_VARIABLE, C.Status);
    UINT16 Number = 0xEEEE;
    EXPECT_EQ(GetFreeBootOptionNumber(&Number), C.Status);
    EXPECT_EQ(Number, 0xEEEE);
  }
  platform.variables.ClearFaults();
  platform.FailAllocation(1);
  UINT16 Number = 0xEEEE;
  EXPECT_EQ(GetFreeBootOptionNumber(&Number), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Number, 0xEEEE);
}

TEST_F(BootOptionsTest, ListSkipsAndPrunesAMissingOption) {
  SetBootOrder({1, 2, 3});
  StoreOption(1, u"one", PathA);
  StoreOption(3, u"three", PathB, Recovery);
  SetVendorRecord(VendorRecord({3, 2, 1}));

  UINTN Count = 99;
  BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
  ASSERT_NE(Options, nullptr);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Options[0].OptionNumber, 1u);
  EXPECT_EQ(std::u16string(Options[0].Description), u"one");
  EXPECT_EQ(Options[1].OptionNumber, 3u);
  EXPECT_EQ(Bytes(Options[1].OptionalData, Options[1].OptionalData + Options[1].OptionalDataSize), Recovery);
  // The array shrank to the records kept.
  EXPECT_EQ(platform.pool.Find(Options)->Size, 2 * sizeof(BOOT_LOAD_OPTION));
  FreeLoadOptions(Options, Count);

  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 3}));
  EXPECT_EQ(Listed(VendorRecordNow()), (std::vector<UINT16>{3, 1}));
  EXPECT_TRUE(IsStored(1));
  EXPECT_TRUE(IsStored(3));
}

TEST_F(BootOptionsTest, DuplicateInvalidEntriesEmptyAndDeleteBootOrder) {
  SetBootOrder({2, 2});
  platform.SetVariable(u"Boot0002", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
  UINTN Count = 99;
  EXPECT_EQ(ReadBootOptionList(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_FALSE(IsStored(2));
  EXPECT_EQ(BootOrder(), std::nullopt);
}

TEST_F(BootOptionsTest, NoBootOrderGivesNoList) {
  StoreOption(1, u"one", PathA);
  UINTN Count = 99;
  EXPECT_EQ(ReadBootOptionList(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
}

TEST_F(BootOptionsTest, OnlyAbsenceOrInvalidBytesPruneAListedOption) {
  // Boot0002 is listed; the firmware either says it is not there, hands out
  // bytes that are no load option, or refuses the read with a status of its
  // own. A refused read says nothing about the option: whatever the status,
  // even one a parser might also give, the option stays stored and listed.
  struct Case {
    const char *Name;
    std::optional<EFI_STATUS> ReadFault;
    bool Deleted;
    std::optional<Bytes> Stored;
  } Cases[] = {
      {"absent", std::nullopt, true, std::nullopt},
      {"invalid bytes", std::nullopt, true, Bytes{1, 0, 0, 0, 0, 0, 0, 0}},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, false},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, false},
      {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION, false},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, false},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED, false},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED, false},
      {"EFI_NOT_READY", EFI_NOT_READY, false},
      {"EFI_COMPROMISED_DATA", EFI_COMPROMISED_DATA, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.variables.ClearFaults();
    SetBootOrder({1, 2, 3});
    StoreOption(1, u"one", PathA);
    platform.variables.Erase(Name(2), EFI_GLOBAL_VARIABLE);
    if (C.ReadFault) {
      StoreOption(2, u"two", PathB);
      platform.variables.FailReads(Name(2), EFI_GLOBAL_VARIABLE, *C.ReadFault);
    } else if (C.Stored) {
      platform.SetVariable(Name(2), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, *C.Stored);
    }
    StoreOption(3, u"three", PathB);
    SetVendorRecord(VendorRecord({1, 2, 3}));
    const Store Before = Snapshot();

    UINTN Count = 0;
    BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
    ASSERT_EQ(Count, 2u);
    EXPECT_EQ(Options[0].OptionNumber, 1u);
    EXPECT_EQ(Options[1].OptionNumber, 3u);
    FreeLoadOptions(Options, Count);

    if (C.Deleted) {
      EXPECT_FALSE(IsStored(2));
      EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 3}));
      EXPECT_EQ(Listed(VendorRecordNow()), (std::vector<UINT16>{1, 3}));
    } else {
      EXPECT_EQ(Snapshot(), Before);
    }
  }
}

class BootOptionsExhaustionTest : public BootOptionsTest {
 protected:
  void SetUp() override {
    BootOptionsTest::SetUp();
    SetBootOrder({1, 2, 3});
    StoreOption(1, u"one", PathA);
    StoreOption(2, u"two", PathB, Recovery);
    StoreOption(3, u"three", PathA, Recovery);
    SetVendorRecord(VendorRecord({2, 3, 1}));
  }
};

TEST_F(BootOptionsExhaustionTest, ListUnderExhaustedPoolDeletesAndUnlistsNothing) {
  const Store Before = Snapshot();
  for (UINTN Failing = 1;; ++Failing) {
    SCOPED_TRACE(Failing);
    platform.FailAllocation(Failing);
    UINTN Count = 99;
    BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
    const bool Hit = platform.pool.FailureHit();
    EXPECT_LE(Count, 3u);
    EXPECT_EQ(Count == 0, Options == nullptr);
    for (UINTN i = 0; i < Count; ++i) {
      EXPECT_NE(Options[i].Description, nullptr);
      EXPECT_NE(Options[i].FilePath, nullptr);
    }
    FreeLoadOptions(Options, Count);
    EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
    EXPECT_EQ(Snapshot(), Before);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    if (!Hit) {
      EXPECT_EQ(Count, 3u);
      break;
    }
  }
}

TEST_F(BootOptionsExhaustionTest, LookupUnderExhaustedPoolDeletesAndUnlistsNothing) {
  // Its own number names a different option, so both the direct read and the
  // BootOrder scan run; the scan finds it as Boot0003.
  Fill(2, u"three", PathA, Recovery);
  const Store Before = Snapshot();
  for (UINTN Failing = 1;; ++Failing) {
    SCOPED_TRACE(Failing);
    platform.FailAllocation(Failing);
    const UINTN Found = FindStoredBootOption(&Record);
    const bool Hit = platform.pool.FailureHit();
    EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
    EXPECT_EQ(Snapshot(), Before);
    EXPECT_EQ(platform.OutstandingAllocations(), 3u);  // the record's own copies
    if (!Hit) {
      EXPECT_EQ(Found, 3u);
      break;
    }
    EXPECT_TRUE(Found == 3u || Found == LOAD_OPTION_NUMBER_UNASSIGNED);
  }
}

TEST_F(BootOptionsExhaustionTest, FailedShrinkStillReturnsWholeRecords) {
  platform.variables.Erase(u"Boot0002", EFI_GLOBAL_VARIABLE);
  for (UINTN Failing = 1;; ++Failing) {
    SCOPED_TRACE(Failing);
    SetBootOrder({1, 2, 3});
    platform.FailAllocation(Failing);
    UINTN Count = 99;
    BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
    const bool Hit = platform.pool.FailureHit();
    for (UINTN i = 0; i < Count; ++i) {
      EXPECT_TRUE(Options[i].OptionNumber == 1 || Options[i].OptionNumber == 3);
      EXPECT_NE(Options[i].Description, nullptr);
    }
    FreeLoadOptions(Options, Count);
    EXPECT_TRUE(IsStored(1));
    EXPECT_TRUE(IsStored(3));
    auto Order = BootOrder();
    ASSERT_TRUE(Order);
    EXPECT_NE(std::find(Order->begin(), Order->end(), 1), Order->end());
    EXPECT_NE(std::find(Order->begin(), Order->end(), 3), Order->end());
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    if (!Hit) {
      EXPECT_EQ(Count, 2u);
      break;
    }
  }
}

TEST_F(BootOptionsTest, LookupByOwnNumberIgnoresAttributes) {
  StoreOption(4, u"mine", PathA, Recovery, 0x0000010B);
  Fill(4, u"mine", PathA, Recovery, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(FindStoredBootOption(&Record), 4u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
}

TEST_F(BootOptionsTest, LookupOfADriverOptionLooksAtNoBootOption) {
  StoreOption(6, u"mine", PathA, Recovery);
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({6}));
  Fill(3, u"mine", PathA, Recovery);
  Record.OptionType = LOAD_OPTION_TYPE_DRIVER;
  EXPECT_EQ(FindStoredBootOption(&Record), LOAD_OPTION_NUMBER_UNASSIGNED);
  // Its own Driver0003 is all there is to read.
  for (const std::string &Read : platform.CallArgs("GetVariable")) EXPECT_EQ(Read, "Driver0003");
  EXPECT_EQ(platform.CallCount("GetNextVariableName"), 0u);
}

TEST_F(BootOptionsTest, LookupTriesItsOwnNumberThenBootOrderThenTheRest) {
  struct Case {
    const char *Name;
    UINTN OwnNumber;
    Bytes Order;
    UINTN Expected;
  } Cases[] = {
      {"unnumbered, listed under 6", LOAD_OPTION_NUMBER_UNASSIGNED, hostfw::Le16Bytes({5, 6}), 6},
      {"own number names another option", 5, hostfw::Le16Bytes({5, 6}), 6},
      {"unnumbered, stored but not listed", LOAD_OPTION_NUMBER_UNASSIGNED, hostfw::Le16Bytes({5}), 6},
      {"own number names another option, equal one unlisted", 5, hostfw::Le16Bytes({5}), 6},
      {"own number not stored", 9, hostfw::Le16Bytes({5, 6}), 6},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    StoreOption(5, u"other", PathB);
    StoreOption(6, u"mine", PathA, Recovery);
    platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, C.Order);
    Fill(C.OwnNumber, u"mine", PathA, Recovery);
    EXPECT_EQ(FindStoredBootOption(&Record), C.Expected);
    EXPECT_TRUE(IsStored(5));
    EXPECT_TRUE(IsStored(6));
  }
}

TEST_F(BootOptionsTest, LookupOutsideBootOrderTakesTheLowestEqualOptionAndPrunesNothing) {
  // Equal contents under a GUID and names no Boot option has, walked first.
  platform.SetVariable(u"Boot0004", VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, OptionBytes(1, u"mine", PathA, Recovery));
  // The stock firmware refuses names it does not know under its GUID; other
  // stores may hold them.
  platform.PlaceUncheckedVariable(u"BootXY0005", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                                  OptionBytes(1, u"mine", PathA, Recovery));
  // Stored in this order, so the store walks the higher number first.
  StoreOption(9, u"mine", PathA, Recovery);
  StoreOption(6, u"mine", PathA, Recovery, 0x0000010B);  // attributes are not compared
  // Options outside the list that are not ours to prune: invalid bytes, an
  // unreadable one, and one that differs only in its optional data.
  platform.SetVariable(Name(0), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
  StoreOption(1, u"mine", PathA, Recovery);
  platform.variables.FailReads(Name(1), EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  StoreOption(2, u"mine", PathA, Bytes(Recovery.size(), 0x20));
  SetBootOrder({8});
  StoreOption(8, u"other", PathB);
  const Store Before = Snapshot();

  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  EXPECT_EQ(FindStoredBootOption(&Record), 6u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(Snapshot(), Before);
  // Variables that are no Boot option are not taken for one.
  for (const std::string &Read : platform.CallArgs("GetVariable"))
    EXPECT_TRUE(Read != "Boot0004" && Read != "Boot0005") << Read;
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);  // the record's own copies

  // Without BootOrder every stored option is outside it.
  platform.variables.Erase(u"BootOrder", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(FindStoredBootOption(&Record), 6u);
  // A BootOrder that cannot be read ends the lookup: nothing is found.
  SetBootOrder({8});
  platform.variables.FailReads(u"BootOrder", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  EXPECT_EQ(FindStoredBootOption(&Record), LOAD_OPTION_NUMBER_UNASSIGNED);
}

TEST_F(BootOptionsTest, LookupOutsideBootOrderStopsAtAFirmwareThatNeverEndsTheWalk) {
  platform.RuntimeServices()->GetNextVariableName = SameNameForEver;
  platform.UpdateCrcs();
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  EXPECT_EQ(FindStoredBootOption(&Record), LOAD_OPTION_NUMBER_UNASSIGNED);
  EXPECT_EQ(platform.CallCount("GetNextVariableName"), 0x20000u);
}

TEST_F(BootOptionsTest, LookupOutsideBootOrderTakesTheLowestOfEqualOptionsWhereverItLies) {
  struct Case {
    const char *Name;
    std::vector<UINT16> StoreOrder;
  } Cases[] = {
      {"lowest in the middle", {7, 3, 5}},
      {"lowest first", {3, 7, 5}},
      {"lowest last", {7, 5, 3}},
  };
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (UINT16 N : {3, 5, 7}) platform.variables.Erase(Name(N), EFI_GLOBAL_VARIABLE);
    for (UINT16 N : C.StoreOrder) StoreOption(N, u"mine", PathA, Recovery);
    BOOLEAN Complete = FALSE;
    EXPECT_EQ(FindStoredBootOption(&Record, &Complete), 3u);
    EXPECT_TRUE(Complete);
  }
}

TEST_F(BootOptionsTest, LookupOutsideBootOrderWalksPastNamesOfAnyLengthTheStoreHolds) {
  // A platform variable stored before the driver's record, with a name the
  // walk must take in a larger buffer to go on past it: up to the longest
  // the stock firmware stores with one byte of data.
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  const UINTN Longest = (hostfw::kMaxVariableSize - hostfw::kVariableHeaderSize - 1) / 2 - 1;
  for (UINTN Length : {UINTN(255), UINTN(256), UINTN(300), UINTN(1000), Longest}) {
    SCOPED_TRACE(Length);
    for (const hostfw::Variable &V : std::vector<hostfw::Variable>(platform.variables.All()))
      platform.variables.Erase(V.Name, V.Guid);
    const std::u16string Long(Length, u'n');
    platform.SetVariable(Long, VENDOR_VARIABLE_GUID, kNvBs, Bytes{1});
    platform.SetVariable(std::u16string(Length, u'm'), VENDOR_VARIABLE_GUID, kNvBs, Bytes{1});
    StoreOption(6, u"mine", PathA, Recovery);
    BOOLEAN Complete = FALSE;
    EXPECT_EQ(FindStoredBootOption(&Record, &Complete), 6u);
    EXPECT_TRUE(Complete);
    EXPECT_EQ(platform.OutstandingAllocations(), 3u);  // the record's own copies
  }

  // Longer than the walk will hold (another firmware's store): the walk
  // ends there, unfinished, and says so.
  platform.variables.Set(std::u16string(0x8001, u'n'), VENDOR_VARIABLE_GUID, kNvBs, Bytes{1});
  platform.variables.Erase(Name(6), EFI_GLOBAL_VARIABLE);
  StoreOption(6, u"mine", PathA, Recovery);
  BOOLEAN Complete = TRUE;
  EXPECT_EQ(FindStoredBootOption(&Record, &Complete), LOAD_OPTION_NUMBER_UNASSIGNED);
  EXPECT_FALSE(Complete);
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);
}

TEST_F(BootOptionsTest, AWalkThatFailsAnywhereLeavesTheLookupUncertainUntilItPassedAnEqual) {
  SetBootOrder({8});
  StoreOption(8, u"other", PathB);
  platform.SetVariable(u"Platform", VENDOR_VARIABLE_GUID, kNvBs, Bytes{1});
  StoreOption(6, u"mine", PathA, Recovery);  // fourth in the store
  platform.SetVariable(u"Later", VENDOR_VARIABLE_GUID, kNvBs, Bytes{1});
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  // Six calls walk the store: five names and the end.
  for (size_t Failing = 1; Failing <= 7; ++Failing) {
    SCOPED_TRACE(Failing);
    platform.calls.ClearFailures();
    const size_t Before = platform.CallCount("GetNextVariableName");
    platform.FailCall("GetNextVariableName", Failing, EFI_DEVICE_ERROR);
    BOOLEAN Complete = FALSE;
    const UINTN Found = FindStoredBootOption(&Record, &Complete);
    EXPECT_EQ(platform.CallCount("GetNextVariableName") - Before, std::min<size_t>(Failing, 6));
    EXPECT_EQ(Found, Failing <= 4 ? LOAD_OPTION_NUMBER_UNASSIGNED : 6u);
    EXPECT_EQ(Complete, Failing > 4);
    EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  }
}

// The note as the driver writes it: "RLBN" and the numbers.
Bytes NoteBytes(std::initializer_list<UINT16> Numbers) {
  Bytes B = {'R', 'L', 'B', 'N'};
  const Bytes N = hostfw::Le16Bytes(Numbers);
  B.insert(B.end(), N.begin(), N.end());
  return B;
}

TEST_F(BootOptionsTest, LookupReadsTheNumbersTheDriverNotedBeforeAnyWalk) {
  SetBootOrder({8});
  StoreOption(8, u"other", PathB);
  StoreOption(9, u"changed since", PathA, Recovery);  // noted, now something else
  StoreOption(6, u"mine", PathA, Recovery);
  StoreOption(2, u"mine", PathA, Recovery);  // lower, not noted
  platform.SetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, BOOT_OPTION_NOTE_ATTRIBUTES,
                       NoteBytes({9, 6}));
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  BOOLEAN Complete = FALSE;
  EXPECT_EQ(FindStoredBootOption(&Record, &Complete), 6u);
  EXPECT_TRUE(Complete);
  EXPECT_EQ(platform.CallCount("GetNextVariableName"), 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);

  // Noted numbers that hold no equal leave the walk to find one.
  platform.variables.Erase(Name(6), EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(FindStoredBootOption(&Record, &Complete), 2u);
  EXPECT_GT(platform.CallCount("GetNextVariableName"), 0u);
}

TEST_F(BootOptionsTest, TheNoteKeepsTheRecentNumbersAndIsNeverWrittenOverWhenNotOurs) {
  auto Note = [&] { return platform.GetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID); };
  EXPECT_EQ(NoteWrittenBootOption(4), EFI_SUCCESS);
  EXPECT_EQ(Note(), NoteBytes({4}));
  EXPECT_EQ(platform.variables.Find(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID)->Attributes,
            BOOT_OPTION_NOTE_ATTRIBUTES);
  for (UINT16 N = 5; N < 12; ++N) EXPECT_EQ(NoteWrittenBootOption(N), EFI_SUCCESS);
  EXPECT_EQ(Note(), NoteBytes({11, 10, 9, 8, 7, 6, 5, 4}));
  // Full: the oldest goes. A number noted again moves to the front.
  EXPECT_EQ(NoteWrittenBootOption(12), EFI_SUCCESS);
  EXPECT_EQ(Note(), NoteBytes({12, 11, 10, 9, 8, 7, 6, 5}));
  EXPECT_EQ(NoteWrittenBootOption(8), EFI_SUCCESS);
  EXPECT_EQ(Note(), NoteBytes({8, 12, 11, 10, 9, 7, 6, 5}));
  const size_t Writes = platform.CallCount("SetVariable");
  EXPECT_EQ(NoteWrittenBootOption(8), EFI_SUCCESS);
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes) << "an unchanged note is not written again";

  // A variable of the name that is not this driver's note, or cannot be
  // read, is never written over, and names no option.
  struct Case {
    const char *Name;
    Bytes Stored;
    UINT32 Attributes;
    std::optional<EFI_STATUS> ReadFault;
  } Cases[] = {
      {"other signature", Bytes{'X', 'L', 'B', 'N', 6, 0}, BOOT_OPTION_NOTE_ATTRIBUTES},
      {"odd size", Bytes{'R', 'L', 'B', 'N', 6, 0, 0}, BOOT_OPTION_NOTE_ATTRIBUTES},
      {"no number", Bytes{'R', 'L', 'B', 'N'}, BOOT_OPTION_NOTE_ATTRIBUTES},
      {"larger than a note", NoteBytes({6, 1, 2, 3, 4, 5, 7, 8, 9}), BOOT_OPTION_NOTE_ATTRIBUTES},
      {"other attributes", NoteBytes({6}), hostfw::kNvBsRt},
      {"unreadable", NoteBytes({6}), BOOT_OPTION_NOTE_ATTRIBUTES, EFI_DEVICE_ERROR},
  };
  StoreOption(6, u"mine", PathA, Recovery);
  SetBootOrder({6});  // found through BootOrder only when the note is not taken for one
  platform.variables.Erase(u"BootOrder", EFI_GLOBAL_VARIABLE);
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.variables.ClearFaults();
    platform.variables.Erase(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID);
    platform.SetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, C.Attributes, C.Stored);
    if (C.ReadFault) platform.variables.FailReads(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, *C.ReadFault);
    const size_t Before = platform.CallCount("SetVariable");
    EXPECT_TRUE(EFI_ERROR(NoteWrittenBootOption(3)));
    EXPECT_EQ(platform.CallCount("SetVariable"), Before);
    EXPECT_EQ(Note(), C.Stored);
    BOOT_OPTION_NOTE Read = {};
    EXPECT_TRUE(EFI_ERROR(ReadBootOptionNote(&Read)));
    EXPECT_EQ(Read.Count, 0u);
  }
}

TEST_F(BootOptionsTest, RewriteOfAnOddLengthBootOrderDropsTheOddByte) {
  // Firmware refuses a BootOrder of odd size: a rewrite that kept the odd
  // byte would never land, and the entry would stay listed for ever.
  platform.PlaceUncheckedVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes{1, 0, 2, 0, 3, 0, 0x44});
  StoreOption(2, u"two", PathA);
  EXPECT_EQ(DeleteBootOptionVariable(2), EFI_SUCCESS);
  EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), (Bytes{1, 0, 3, 0}));

  // The last entry, and then the only one, of an odd list.
  platform.PlaceUncheckedVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes{1, 0, 2, 0, 0x44});
  EXPECT_EQ(DeleteBootOptionVariable(2), EFI_NOT_FOUND);
  EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), (Bytes{1, 0}));
  platform.PlaceUncheckedVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes{1, 0, 0x44});
  EXPECT_EQ(DeleteBootOptionVariable(1), EFI_NOT_FOUND);
  EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), std::nullopt);
}

TEST_F(BootOptionsTest, LookupToleratesRecordsWithoutDescriptionOrPath) {
  SetBootOrder({1, 2});
  // Boot0001's path passes the list check but not the path check: read
  // without a path. Boot0002 has an empty description.
  platform.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                       OptionBytes(1, u"", Bytes{0x01, 0x01, 0x02, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}));
  StoreOption(2, u"", PathA);

  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"x", PathA);
  PoolFree(Record.Description);
  Record.Description = nullptr;
  EXPECT_EQ(FindStoredBootOption(&Record), 2u);

  // Without a path of its own the record's path is not compared.
  PoolFree(Record.FilePath);
  Record.FilePath = nullptr;
  EXPECT_EQ(FindStoredBootOption(&Record), 1u);
  EXPECT_TRUE(IsStored(1));
}

TEST_F(BootOptionsTest, MatchComparesTypeDescriptionPathAndData) {
  auto Make = [&](BOOT_LOAD_OPTION &R, UINTN Number, UINT32 Type, const CHAR16 *D, const Bytes &P, const Bytes &Data,
                  UINT32 Attributes) {
    LOAD_OPTION_VENDOR_TAG Tag = {UINT32(Number), 0};
    ASSERT_EQ(InitializeLoadOption(&R, Number, Type, Attributes, D, AsPath(P), Data.empty() ? nullptr : Data.data(),
                                   UINT32(Data.size()), &Tag),
              EFI_SUCCESS);
  };
  // The record's path with one more node before its end, and the record's
  // path cut before its file node: neither is the record's path.
  const Bytes Extended =
      hostfw::Path({hostfw::PciNode(0, 1), hostfw::FileNode(u"EFI\\a.efi"), hostfw::FileNode(u"x")});
  const Bytes Prefix = hostfw::Path({hostfw::PciNode(0, 1)});
  BOOT_LOAD_OPTION Options[8] = {};
  Make(Options[0], 0, LOAD_OPTION_TYPE_DRIVER, u"mine", PathA, Recovery, 1);
  Make(Options[1], 1, LOAD_OPTION_TYPE_BOOT, u"Mine", PathA, Recovery, 1);
  Make(Options[2], 2, LOAD_OPTION_TYPE_BOOT, u"mine", PathB, Recovery, 1);
  Make(Options[3], 3, LOAD_OPTION_TYPE_BOOT, u"mine", PathA, Bytes(Recovery.size(), 0x20), 1);
  Make(Options[4], 4, LOAD_OPTION_TYPE_BOOT, u"mine", Extended, Recovery, 1);
  Make(Options[5], 5, LOAD_OPTION_TYPE_BOOT, u"mine", Prefix, Recovery, 1);
  Make(Options[6], 6, LOAD_OPTION_TYPE_BOOT, u"mine", PathA, Recovery, 0x109);  // attributes and tag differ
  Make(Options[7], 7, LOAD_OPTION_TYPE_BOOT, u"mine", PathA, Recovery, 1);
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", PathA, Recovery);

  EXPECT_EQ(FindMatchingLoadOption(&Record, Options, 8), 6u);
  EXPECT_EQ(FindMatchingLoadOption(&Record, Options, 6), LOAD_OPTION_INDEX_NONE);
  EXPECT_EQ(FindMatchingLoadOption(&Record, Options, 0), LOAD_OPTION_INDEX_NONE);
  EXPECT_EQ(FindMatchingLoadOption(&Record, &Options[7], 1), 0u);
  // The stored form compares the same way: as variables outside BootOrder,
  // the extended and the cut paths are not the record's.
  StoreOption(4, u"mine", Extended, Recovery);
  StoreOption(5, u"mine", Prefix, Recovery);
  EXPECT_EQ(FindStoredBootOption(&Record), LOAD_OPTION_NUMBER_UNASSIGNED);
  Fill(LOAD_OPTION_NUMBER_UNASSIGNED, u"mine", Prefix, Recovery);
  EXPECT_EQ(FindStoredBootOption(&Record), 5u);
  for (BOOT_LOAD_OPTION &R : Options) FreeLoadOption(&R);
}

TEST_F(BootOptionsTest, DeletingTakesTheFirstEntryOutOfBothOrderLists) {
  SetBootOrder({1, 2, 1});
  StoreOption(1, u"one", PathA);
  SetVendorRecord(VendorRecord({1, 2}));
  EXPECT_EQ(DeleteBootOptionVariable(1), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{2, 1}));
  EXPECT_EQ(Listed(VendorRecordNow()), std::vector<UINT16>{2});
  EXPECT_FALSE(IsStored(1));
  EXPECT_EQ(platform.variables.Find(u"BootOrder", EFI_GLOBAL_VARIABLE)->Attributes, hostfw::kNvBsRt);
}

TEST_F(BootOptionsTest, DeletingTheOnlyEntryDeletesBootOrder) {
  SetBootOrder({7});
  StoreOption(7, u"seven", PathA);
  EXPECT_EQ(DeleteBootOptionVariable(7), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), std::nullopt);
  EXPECT_FALSE(IsStored(7));
}

TEST_F(BootOptionsTest, DeletingAnUnlistedNumberLeavesBothOrderListsAlone) {
  SetBootOrder({1});
  SetVendorRecord(VendorRecord({1, 4}));
  StoreOption(4, u"four", PathA);
  EXPECT_EQ(DeleteBootOptionVariable(4), EFI_SUCCESS);
  EXPECT_FALSE(IsStored(4));
  EXPECT_EQ(platform.CallArgs("SetVariable"), std::vector<std::string>{"Boot0004"});
  EXPECT_EQ(Listed(VendorRecordNow()), (std::vector<UINT16>{1, 4}));
}

TEST_F(BootOptionsTest, DeletingReportsOnlyTheOptionVariable) {
  SetBootOrder({3, 5});
  EXPECT_EQ(DeleteBootOptionVariable(5), EFI_NOT_FOUND);
  EXPECT_EQ(BootOrder(), std::vector<UINT16>{3});

  platform.variables.FailWrites(u"BootOrder", EFI_GLOBAL_VARIABLE, EFI_WRITE_PROTECTED);
  StoreOption(3, u"three", PathA);
  EXPECT_EQ(DeleteBootOptionVariable(3), EFI_SUCCESS);
  EXPECT_FALSE(IsStored(3));

  const size_t Calls = platform.CallCount("SetVariable");
  EXPECT_EQ(DeleteBootOptionVariable(LOAD_OPTION_NUMBER_UNASSIGNED), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.CallCount("SetVariable"), Calls);
}

}  // namespace
