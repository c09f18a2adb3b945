// A load option as a variable: its name, its bytes as written, the validation
// of bytes found in the store, and reading them back into a record.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/load_option_variable.h"
#include "uefi/guids.h"
#include "uefi/protocols/variable_write_lock.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::PathBytes;

// Builds load-option variables byte by byte and holds them against what the writer stores and what
// the validator and the reader make of them. Fill prepares Record for writing, ReadBack receives
// what is read, and the simulated variable store lies between the two. As the expected bytes do
// not come from the code under test, a mistake made alike in writing and reading still shows. Both
// records own pool buffers, so the loops release them before refilling and TearDown releases them
// at the end. Formatting and parsing of names are tested apart from the store.
Bytes Le32(UINT32 V) { return {UINT8(V), UINT8(V >> 8), UINT8(V >> 16), UINT8(V >> 24)}; }
// The signature in stored byte order. With the four attribute bytes before it, it forms the 8-byte
// trailer at the very end of a variable.
const Bytes Zevl = {'Z', 'E', 'V', 'L'};
// A node of length 2 whose last two bytes start a node of length 4, then End:
// every step stays inside the list, but no device path has a node below 4.
const Bytes ShortNodePath = {0x01, 0x01, 0x02, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00};

// EFI_LOAD_OPTION bytes: attributes, list length, description, path list,
// and whatever follows it (optional data, trailer).
Bytes OptionBytes(UINT32 Attributes, const std::u16string &Description, const Bytes &PathList, const Bytes &Tail,
                  int ListLengthOverride = -1) {
  // A negative override means the true size. Zero is a real override, needed for the case of an
  // empty list, hence the comparison with >= 0.
  const size_t L = ListLengthOverride >= 0 ? size_t(ListLengthOverride) : PathList.size();
  Bytes B = Le32(Attributes);
  B.push_back(UINT8(L));
  B.push_back(UINT8(L >> 8));
  // These bytes have to include the terminating zero character, since nothing else here puts one
  // between the description and the path list.
  Bytes D = hostfw::U16Bytes(Description);
  B.insert(B.end(), D.begin(), D.end());
  B.insert(B.end(), PathList.begin(), PathList.end());
  B.insert(B.end(), Tail.begin(), Tail.end());
  return B;
}

std::u16string Format(LOAD_OPTION_TYPE Type, UINTN Number, BOOLEAN *Ok = nullptr) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  // Garbage first, so that the empty string expected after a refusal proves that the formatter
  // wrote a terminator itself.
  std::memset(Name, 0xEE, sizeof Name);
  const BOOLEAN Result = FormatLoadOptionVariableName(Name, Type, Number);
  if (Ok != nullptr) *Ok = Result;
  return std::u16string(Name);
}

class LoadOptionVariableTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    FreeLoadOption(&Record);
    FreeLoadOption(&ReadBack);
    hostfw::PlatformTest::TearDown();
  }
  void Fill(UINTN Number, LOAD_OPTION_TYPE Type, UINT32 Attributes, const CHAR16 *Description, const Bytes &Path,
            const Bytes &Data = {}, UINT32 VendorAttributes = 0) {
    // Tests call Fill once per case, and InitializeLoadOption overwrites the pointers without
    // freeing what they held.
    FreeLoadOption(&Record);
    LOAD_OPTION_VENDOR_TAG Tag = {VendorAttributes, 0};
    // Empty data goes in as a null pointer, because a non-null pointer with size 0 is refused. The
    // tag's signature of 0 does not matter, as the call stamps its own.
    ASSERT_EQ(InitializeLoadOption(&Record, Number, Type, Attributes, Description, AsPath(Path),
                                   Data.empty() ? nullptr : Data.data(), UINT32(Data.size()), &Tag),
              EFI_SUCCESS);
  }
  std::optional<Bytes> Stored(const std::u16string &Name) { return platform.GetVariable(Name, EFI_GLOBAL_VARIABLE); }

  const Bytes File = hostfw::Path({hostfw::PciNode(0, 1), hostfw::FileNode(u"EFI\\x.efi")});
  BOOT_LOAD_OPTION Record = {};
  BOOT_LOAD_OPTION ReadBack = {};
};

TEST_F(LoadOptionVariableTest, FormatsTypePrefixAndFourUpperCaseDigits) {
  struct Case {
    LOAD_OPTION_TYPE Type;
    UINTN Number;
    std::u16string Name;
  } Cases[] = {
      {LOAD_OPTION_TYPE_BOOT, 0x0001, u"Boot0001"},
      {LOAD_OPTION_TYPE_BOOT, 0x000A, u"Boot000A"},
      {LOAD_OPTION_TYPE_BOOT, 0x00FF, u"Boot00FF"},
      {LOAD_OPTION_TYPE_DRIVER, 0xBEEF, u"DriverBEEF"},
      {LOAD_OPTION_TYPE_SYSPREP, 0x1234, u"SysPrep1234"},
      {LOAD_OPTION_TYPE_PLATFORM_RECOVERY, 0, u"PlatformRecovery0000"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(hostfw::Narrow(C.Name));
    BOOLEAN Ok = FALSE;
    EXPECT_EQ(Format(C.Type, C.Number, &Ok), C.Name);
    EXPECT_TRUE(Ok);
  }
  // The longest name fills the buffer exactly: 16 letters, 4 digits and the terminator make 21
  // characters.
  EXPECT_EQ(Format(LOAD_OPTION_TYPE_PLATFORM_RECOVERY, 0xFFFF).size() + 1, LOAD_OPTION_NAME_CHARS);

  BOOLEAN Ok = TRUE;
  // Type 4 has no name and an unassigned number has no digits. Both give FALSE and an empty name,
  // so a caller that ignores the result does not get a half-built one.
  EXPECT_EQ(Format(4, 1, &Ok), u"");
  EXPECT_FALSE(Ok);
  EXPECT_EQ(Format(LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_NUMBER_UNASSIGNED, &Ok), u"");
  EXPECT_FALSE(Ok);
}

TEST_F(LoadOptionVariableTest, WritesTheLoadOptionFollowedByTheVendorTrailer) {
  Fill(1, LOAD_OPTION_TYPE_BOOT, 1, u"A", hostfw::EndEntire(), {}, 5);
  ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);

  // Attributes 1, list length 4, "A" with its terminator, the End node, vendor attributes 5 and
  // the signature: 4 + 2 + 4 + 4 + 4 + 4 = 22 bytes. The list length covers the End node alone, so
  // a reader that does not know the trailer takes it for optional data.
  const Bytes Expected = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x41, 0x00, 0x00, 0x00, 0x7F,
                          0xFF, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 'Z',  'E',  'V',  'L'};
  EXPECT_EQ(Stored(u"Boot0001"), Expected);
  EXPECT_EQ(platform.variables.Find(u"Boot0001", EFI_GLOBAL_VARIABLE)->Attributes, hostfw::kNvBsRt);
  // Writing an option does not enter it in the boot order; that is left to the caller.
  EXPECT_FALSE(platform.variables.Exists(u"BootOrder", EFI_GLOBAL_VARIABLE));
}

TEST_F(LoadOptionVariableTest, WritingAndReadingBackKeepsEveryField) {
  struct Case {
    const char *Name;
    const CHAR16 *Description;
    Bytes Data;
    UINT32 VendorAttributes;
  } Cases[] = {
      {"no optional data", u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi", {}, 0},
      {"recovery data", u"EFI\\Microsoft\\Boot\\bootmgfw.efi", hostfw::U16Bytes(u" /RecoveryBCD"), 0x08000008},
      // Optional data that itself ends in the signature still reads back.
      {"data ending in ZEVL", u"d", {1, 2, 'Z', 'E', 'V', 'L'}, 7},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Number 0x2A must come out as the upper-case digits of Boot002A, the name it is read back
    // under.
    Fill(0x2A, LOAD_OPTION_TYPE_BOOT, 0x00000109, C.Description, File, C.Data, C.VendorAttributes);
    ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
    FreeLoadOption(&ReadBack);
    ASSERT_EQ(ReadLoadOptionVariable(u"Boot002A", &EFI_GLOBAL_VARIABLE, &ReadBack), EFI_SUCCESS);

    EXPECT_EQ(ReadBack.OptionNumber, 0x2Au);
    EXPECT_EQ(ReadBack.OptionType, LOAD_OPTION_TYPE_BOOT);
    EXPECT_EQ(ReadBack.Attributes, 0x00000109u);
    EXPECT_EQ(std::u16string(ReadBack.Description), std::u16string(C.Description));
    EXPECT_EQ(PathBytes(ReadBack.FilePath), File);
    // In the last case 6 data bytes and the 8-byte trailer follow the path. Just the final 8 are
    // cut off, so the ZEVL inside the data stays there.
    EXPECT_EQ(Bytes(ReadBack.OptionalData, ReadBack.OptionalData + ReadBack.OptionalDataSize), C.Data);
    EXPECT_EQ(ReadBack.VendorTag.VendorAttributes, C.VendorAttributes);
    EXPECT_EQ(ReadBack.VendorTag.Signature, LOAD_OPTION_VENDOR_SIGNATURE);
  }
}

TEST_F(LoadOptionVariableTest, RecordWithoutDescriptionIsWrittenWithAnEmptyOne) {
  Fill(3, LOAD_OPTION_TYPE_BOOT, 1, u"x", hostfw::EndEntire());
  // InitializeLoadOption refuses a null description, so the record is filled first and stripped
  // afterwards. The string is freed by hand because the release can no longer find it once the
  // pointer is null.
  PoolFree(Record.Description);
  Record.Description = nullptr;
  ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Boot0003"), OptionBytes(1, u"", hostfw::EndEntire(), hostfw::Cat({Le32(0), Zevl})));
}

// Stands in for the firmware's lock service and notes which names were locked and whether the
// variable was already there at that moment.
struct LockProbe {
  VARIABLE_WRITE_LOCK_PROTOCOL Protocol;
  std::vector<std::u16string> Locked;
  bool WrittenBeforeLock = false;
};
// The protocol function is static and gets no context of its own, so it finds its probe here. It
// must be set before a write can call the lock, and it is cleared before the probe goes out of
// scope.
LockProbe *ActiveLock = nullptr;

EFI_STATUS EFIAPI RecordLock(VARIABLE_WRITE_LOCK_PROTOCOL *This, const CHAR16 *Name, const EFI_GUID *Guid) {
  EXPECT_EQ(This, &ActiveLock->Protocol);
  EXPECT_TRUE(GuidEquals(*Guid, EFI_GLOBAL_VARIABLE));
  ActiveLock->Locked.push_back(Name);
  // Looks into the store during the call, the one moment at which the order of locking and writing
  // can be seen.
  ActiveLock->WrittenBeforeLock = hostfw::Platform::Current().variables.Exists(Name, EFI_GLOBAL_VARIABLE);
  return EFI_ACCESS_DENIED;  // a refused lock changes nothing
}

TEST_F(LoadOptionVariableTest, PlatformRecoveryOptionIsLockedThenWrittenVolatile) {
  LockProbe Lock = {{RecordLock}, {}, false};
  ActiveLock = &Lock;
  platform.InstallProtocol(platform.AddHandle(), VARIABLE_WRITE_LOCK_PROTOCOL_GUID, &Lock.Protocol);
  Fill(0, LOAD_OPTION_TYPE_PLATFORM_RECOVERY, 1, u"r", File);

  ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  EXPECT_EQ(Lock.Locked, std::vector<std::u16string>{u"PlatformRecovery0000"});
  EXPECT_FALSE(Lock.WrittenBeforeLock);
  const hostfw::Variable *V = platform.variables.Find(u"PlatformRecovery0000", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(V, nullptr);
  // Without the non-volatile attribute the option is gone after a reset and has to be written
  // again on each boot.
  EXPECT_EQ(V->Attributes, UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  ActiveLock = nullptr;
}

// No lock protocol is installed here. Its absence must neither fail the write nor change the
// attributes.
TEST_F(LoadOptionVariableTest, PlatformRecoveryOptionWithoutLockServiceIsStillWrittenVolatile) {
  Fill(5, LOAD_OPTION_TYPE_PLATFORM_RECOVERY, 1, u"r", File);
  ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  const hostfw::Variable *V = platform.variables.Find(u"PlatformRecovery0005", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Attributes, UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
}

TEST_F(LoadOptionVariableTest, RefusedRecordsWriteNothing) {
  // A path one byte beyond what the 16-bit list length can state.
  const Bytes Long = hostfw::Path({hostfw::Node(0x04, 0x04, Bytes(0xFFFF - 12, 0x41)), hostfw::Node(0x01, 0x01, {1})});
  // The first node has 4 + 65523 bytes, the second 5 and the End node 4, together 65536. Each node
  // still fits its own length field, but the 16-bit list length would wrap to 0.
  ASSERT_EQ(Long.size(), 0x10000u);
  struct Case {
    const char *Name;
    UINTN Number;
    LOAD_OPTION_TYPE Type;
    Bytes Path;  // empty: no path at all
  } Cases[] = {
      {"unassigned number", LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, File},
      {"number beyond four digits", 0x10001, LOAD_OPTION_TYPE_BOOT, File},
      {"type 4", 1, 4, File},
      {"no path", 1, LOAD_OPTION_TYPE_BOOT, {}},
      {"path too long for its length field", 1, LOAD_OPTION_TYPE_BOOT, Long},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Filled with a valid number and type, then altered: InitializeLoadOption itself refuses type
    // 4 and a missing path, so such a record can only be made afterwards.
    Fill(1, LOAD_OPTION_TYPE_BOOT, 1, u"d", C.Path.empty() ? File : C.Path);
    Record.OptionNumber = C.Number;
    Record.OptionType = C.Type;
    if (C.Path.empty()) {
      PoolFree(Record.FilePath);
      Record.FilePath = nullptr;
    }
    EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_INVALID_PARAMETER);
  }
  // The refusal has to come before the firmware is called at all, not from the variable store
  // turning the data down.
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_TRUE(platform.variables.All().empty());
}

TEST_F(LoadOptionVariableTest, NoPoolForTheBytesWritesNothing) {
  Fill(1, LOAD_OPTION_TYPE_BOOT, 1, u"d", File);
  // Armed after Fill, which allocates as well; the first allocation to follow is the buffer for
  // the variable's bytes.
  platform.FailAllocation(1);
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_FALSE(platform.variables.Exists(u"Boot0001", EFI_GLOBAL_VARIABLE));
}

TEST_F(LoadOptionVariableTest, WriteFailureIsReturned) {
  Fill(1, LOAD_OPTION_TYPE_BOOT, 1, u"d", File);
  // The store's own status must reach the caller unchanged, so that a write-protected variable can
  // be told from a bad record.
  platform.variables.FailWrites(u"Boot0001", EFI_GLOBAL_VARIABLE, EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_WRITE_PROTECTED);
}

TEST_F(LoadOptionVariableTest, ParsesNames) {
  // The type is matched at the start of the name and the number is read from the last four
  // characters, upper-case hex digits only. What lies between is not looked at, so BootXY0001
  // counts as boot option 1, while Boot001 has too few digits.
  struct Case {
    std::u16string Name;
    bool Valid;
    LOAD_OPTION_TYPE Type;
    UINT16 Number;
  } Cases[] = {
      {u"Boot0001", true, LOAD_OPTION_TYPE_BOOT, 0x0001},
      {u"PlatformRecovery00FF", true, LOAD_OPTION_TYPE_PLATFORM_RECOVERY, 0x00FF},
      {u"Driver0001", true, LOAD_OPTION_TYPE_DRIVER, 0x0001},
      {u"SysPrepABCD", true, LOAD_OPTION_TYPE_SYSPREP, 0xABCD},
      {u"BootXY0001", true, LOAD_OPTION_TYPE_BOOT, 0x0001},
      {u"boot0001", false, 0, 0},
      {u"Boot000a", false, 0, 0},
      {u"Boot001", false, 0, 0},
      {u"Boot", false, 0, 0},
      {u"Boot00G1", false, 0, 0},
      {u"0001", false, 0, 0},
      {u"Boo0001", false, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(hostfw::Narrow(C.Name));
    // Preset to a value no case expects, which shows that a refused name leaves both outputs as
    // they were.
    LOAD_OPTION_TYPE Type = 0xEEEE;
    UINT16 Number = 0xEEEE;
    EXPECT_EQ(ParseLoadOptionVariableName(C.Name.c_str(), &Type, &Number), C.Valid);
    EXPECT_EQ(Type, C.Valid ? C.Type : 0xEEEEu);
    EXPECT_EQ(Number, C.Valid ? C.Number : 0xEEEE);
  }
  EXPECT_FALSE(ParseLoadOptionVariableName(nullptr, nullptr, nullptr));
  // Both outputs are optional, so a caller can merely ask whether a name belongs to a load option.
  EXPECT_TRUE(ParseLoadOptionVariableName(u"Boot1234", nullptr, nullptr));
}

TEST_F(LoadOptionVariableTest, ValidatesVariableBytes) {
  const Bytes End = hostfw::EndEntire();
  const Bytes Pci = hostfw::PciNode(0, 1);
  Bytes SixBytes = OptionBytes(1, u"", End, {});
  // Cuts the variable down to the attributes and the list length, leaving no room for a
  // description.
  SixBytes.resize(6);
  // Nine bytes in all: after "A" a single byte remains, so the search for the terminator must step
  // by whole characters and stop before it would read a tenth.
  Bytes Unterminated = SixBytes;
  Unterminated.insert(Unterminated.end(), {0x41, 0x00, 0x42});  // "A" and half a character
  // A node of length 0 would hold the walk in place for ever, so it is refused even when it is the
  // End node. List lengths of 2 or 3 bytes past the PCI node cut the 4-byte End header short, and
  // the walk must not read the rest from beyond the list.
  struct Case {
    const char *Name;
    Bytes Data;
    bool Valid;
  } Cases[] = {
      {"path of End alone", OptionBytes(1, u"A", End, {}), true},
      {"six bytes", SixBytes, false},
      {"description without terminator", Unterminated, false},
      {"list length 0", OptionBytes(1, u"A", End, {}, 0), false},
      {"list beyond the data", OptionBytes(1, u"A", End, {}, 6), false},
      {"node of length 0", OptionBytes(1, u"A", hostfw::Cat({hostfw::Node(1, 1, {}, 0), End}), {}), false},
      {"End beyond the list length", OptionBytes(1, u"A", hostfw::Cat({Pci, End}), {}, int(Pci.size()) + 2), false},
      {"first node End of length 0", OptionBytes(1, u"A", hostfw::Node(0x7F, 0xFF, {1, 2, 3, 4}, 0), {}), false},
      {"node header beyond the list", OptionBytes(1, u"A", hostfw::Cat({Pci, End}), {}, int(Pci.size()) + 3), false},
      {"surplus list bytes after End", OptionBytes(1, u"A", hostfw::Cat({End, Pci}), {}), true},
      {"End This Instance walked over", OptionBytes(1, u"A", hostfw::Cat({Pci, hostfw::EndInstance(), Pci, End}), {}),
       true},
      // Passes here; the record then carries no path (the copy refuses it).
      {"node of length 2", OptionBytes(1, u"A", ShortNodePath, {}), true},
      {"End of length 8", OptionBytes(1, u"A", hostfw::Node(0x7F, 0xFF, {0, 0, 0, 0}), {}), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(IsValidLoadOptionVariable(C.Data.data(), C.Data.size()), C.Valid);
  }
}

TEST_F(LoadOptionVariableTest, ReadsForeignAndTrailingBytes) {
  const Bytes Data = {9, 8, 7};
  // A trailer counts only if the variable ends in the signature and at least 8 bytes follow the
  // path list. In the third case 2 + 4 = 6 bytes follow, so they remain data. The optional data
  // starts where the stated list length ends, not at the End node, which is why the two 0xEE bytes
  // are dropped.
  struct Case {
    const char *Name;
    Bytes Variable;
    Bytes OptionalData;
    UINT32 VendorAttributes;
  } Cases[] = {
      {"no trailer: all after the path is optional data", OptionBytes(1, u"d", File, Data), Data, 0},
      {"trailer", OptionBytes(1, u"d", File, hostfw::Cat({Data, Le32(0x10), Zevl})), Data, 0x10},
      // "ZEVL" with no room for its attribute word is only optional data.
      {"ZEVL tail too short for a trailer", OptionBytes(1, u"d", File, hostfw::Cat({{1, 2}, Zevl})),
       hostfw::Cat({{1, 2}, Zevl}), 0},
      {"surplus list bytes belong to neither", OptionBytes(1, u"d", hostfw::Cat({File, {0xEE, 0xEE}}), Data), Data, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.SetVariable(u"Boot0007", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, C.Variable);
    FreeLoadOption(&ReadBack);
    ASSERT_EQ(ReadLoadOptionVariable(u"Boot0007", &EFI_GLOBAL_VARIABLE, &ReadBack), EFI_SUCCESS);
    EXPECT_EQ(PathBytes(ReadBack.FilePath), File);
    EXPECT_EQ(Bytes(ReadBack.OptionalData, ReadBack.OptionalData + ReadBack.OptionalDataSize), C.OptionalData);
    EXPECT_EQ(ReadBack.VendorTag.VendorAttributes, C.VendorAttributes);
    // The record carries the signature even if the variable had no trailer, so it does not tell
    // where the option came from.
    EXPECT_EQ(ReadBack.VendorTag.Signature, LOAD_OPTION_VENDOR_SIGNATURE);
  }
}

TEST_F(LoadOptionVariableTest, PathThatOnlyPassesTheListCheckReadsWithoutPath) {
  // The list check steps from offset 0 by 2, then by 4 to offset 6, where it finds End, and
  // accepts the list. Copying the path refuses the node of length 2, so the read succeeds with a
  // null FilePath, which callers must expect.
  platform.SetVariable(
      u"Boot0001", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
      OptionBytes(1, u"d", ShortNodePath, {}));
  ASSERT_EQ(ReadLoadOptionVariable(u"Boot0001", &EFI_GLOBAL_VARIABLE, &ReadBack), EFI_SUCCESS);
  EXPECT_EQ(ReadBack.FilePath, nullptr);
  EXPECT_EQ(std::u16string(ReadBack.Description), u"d");
}

TEST_F(LoadOptionVariableTest, ReadFailuresTellMissingAndInvalidFromUnreadable) {
  // Boot0002 holds invalid bytes (list length 0); every other stored option
  // is valid and only its read fails, with the firmware's own status. Only
  // absence and invalid bytes may come back as what a caller deletes on.
  platform.SetVariable(u"Boot0002", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, OptionBytes(1, u"A", File, {}, 0));
  struct Case {
    const CHAR16 *Name;
    std::optional<EFI_STATUS> ReadFault;
    EFI_STATUS Status;
  } Cases[] = {
      {u"Boot0001", std::nullopt, EFI_NOT_FOUND},
      {u"Boot0002", std::nullopt, EFI_INVALID_PARAMETER},
      {u"Boot0003", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      // A firmware giving the very answer of invalid bytes is not believed.
      {u"Boot0004", EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR},
      {u"Boot0005", EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {u"Boot0006", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {u"Boot0007", EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      {u"Boot0008", EFI_COMPROMISED_DATA, EFI_COMPROMISED_DATA},
      {u"Bootxxxx", std::nullopt, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    if (!C.ReadFault) continue;
    platform.SetVariable(C.Name, EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, OptionBytes(1, u"A", File, {}));
    platform.variables.FailReads(C.Name, EFI_GLOBAL_VARIABLE, *C.ReadFault);
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(hostfw::Narrow(C.Name));
    BOOT_LOAD_OPTION R;
    std::memset(&R, 0x5A, sizeof R);
    EXPECT_EQ(ReadLoadOptionVariable(C.Name, &EFI_GLOBAL_VARIABLE, &R), C.Status);
    BOOT_LOAD_OPTION Marked;
    std::memset(&Marked, 0x5A, sizeof Marked);
    EXPECT_EQ(std::memcmp(&R, &Marked, sizeof R), 0);
  }
  EXPECT_EQ(ReadLoadOptionVariable(nullptr, &EFI_GLOBAL_VARIABLE, &ReadBack), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &EFI_GLOBAL_VARIABLE, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptionVariableTest, ExhaustedPoolIsNotReportedAsMissingOrInvalid) {
  // Optional data and a trailer are present so that the data copy is among the allocations made to
  // fail.
  platform.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                       OptionBytes(1, u"d", File, hostfw::Cat({{1, 2, 3}, Le32(4), Zevl})));
  // The variable copy, then the record's description, path and data copies.
  UINTN Failing = 1;
  // Open-ended on purpose: the loop stops at the first round in which the armed failure is not
  // reached, which is also the first that must succeed.
  for (;; ++Failing) {
    SCOPED_TRACE(Failing);
    platform.FailAllocation(Failing);
    const EFI_STATUS Status = ReadLoadOptionVariable(u"Boot0001", &EFI_GLOBAL_VARIABLE, &ReadBack);
    if (!platform.pool.FailureHit()) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // ReadBack started out zeroed and a failed read leaves it so; that is why nothing needs
    // releasing between rounds.
    EXPECT_EQ(ReadBack.Description, nullptr);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
  // Rounds 1 to 4 each hit one of the four allocations and the fifth succeeds. An allocation added
  // to or dropped from the read changes this number.
  EXPECT_EQ(Failing, 5u);
}

}  // namespace
