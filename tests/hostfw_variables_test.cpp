// The simulated variable store: the GetVariable / SetVariable /
// GetNextVariableName rules driver code meets on a real platform.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string_view>

#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/guids.h"

namespace {

using hostfw::kNvBsRt;

// The tests store under kVendor and use kOther to show that the same name under another GUID is
// another variable.
constexpr EFI_GUID kVendor = MakeGuid("FB3B9ECE-4ABA-4933-B49D-B4D67D892351");
constexpr EFI_GUID kOther = MakeGuid("5D2E8C31-0B7A-4F66-A1D9-3E7C48B2F015");
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
// kBsRt and kBs lack the non-volatile bit and so belong to the volatile store. kNvBs lacks only
// runtime access, which makes it the mismatch for a variable stored with kNvBsRt.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class HostfwVariablesTest : public hostfw::PlatformTest {
 protected:
  // Every test starts with this one variable of four bytes. It is placed from the test's side and
  // is not recorded as a driver call.
  void SetUp() override { platform.SetVariable(u"Stored", kVendor, kNvBsRt, {1, 2, 3, 4}); }
  // Initialised once the base class has built its platform and before SetUp runs. The tests call
  // the service table directly, so no driver is attached.
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
};

TEST_F(HostfwVariablesTest, GetVariableRules) {
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    const EFI_GUID *Guid;
    // DataSize is what the caller claims, whether or not a buffer comes with it. SizeAfter is what
    // the call leaves there: the real size, 4, once the variable is found, and the caller's own 16
    // when the lookup fails or an argument is refused.
    UINTN DataSize;
    bool PassData;
    bool PassAttributes;
    EFI_STATUS Status;
    UINTN SizeAfter;
  } cases[] = {
      {"size query", u"Stored", &kVendor, 0, false, false, EFI_BUFFER_TOO_SMALL, 4},
      {"too small, attributes asked", u"Stored", &kVendor, 3, true, true, EFI_BUFFER_TOO_SMALL, 4},
      {"exact size", u"Stored", &kVendor, 4, true, true, EFI_SUCCESS, 4},
      {"larger buffer", u"Stored", &kVendor, 16, true, false, EFI_SUCCESS, 4},
      {"large enough but no buffer", u"Stored", &kVendor, 4, false, false, EFI_INVALID_PARAMETER, 4},
      {"other GUID", u"Stored", &kOther, 16, true, false, EFI_NOT_FOUND, 16},
      {"case matters", u"stored", &kVendor, 16, true, false, EFI_NOT_FOUND, 16},
      {"NULL name", nullptr, &kVendor, 16, true, false, EFI_INVALID_PARAMETER, 16},
      {"NULL GUID", u"Stored", nullptr, 16, true, false, EFI_INVALID_PARAMETER, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // As large as the largest DataSize in the table.
    UINT8 data[16] = {};
    // A value the service would not report, so the check below shows that attributes were really
    // written. That includes the case where the buffer is too small.
    UINT32 attributes = 0xDEAD;
    UINTN size = c.DataSize;
    EXPECT_EQ(rt->GetVariable(c.Variable, c.Guid, c.PassAttributes ? &attributes : nullptr, &size,
                              c.PassData ? data : nullptr),
              c.Status);
    EXPECT_EQ(size, c.SizeAfter);
    if (c.PassAttributes) EXPECT_EQ(attributes, kNvBsRt);
    if (c.Status == EFI_SUCCESS) EXPECT_EQ(std::vector<UINT8>(data, data + 4), (std::vector<UINT8>{1, 2, 3, 4}));
  }
  // Apart from the table, since the loop passes a size pointer each time.
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwVariablesTest, SetVariableRules) {
  // Cases with a smaller Size store just the first bytes: a Size of 2 leaves {9, 8}.
  const UINT8 bytes[] = {9, 8, 7};
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    UINT32 Attributes;
    UINTN Size;
    bool PassData;
    EFI_STATUS Status;
    // No value means the variable must not exist. A refused write is thus checked for side effects
    // as well: it may neither create "New" nor change "Stored".
    std::optional<std::vector<UINT8>> StoredAfter;  // of Variable under kVendor
  } cases[] = {
      {"new variable", u"New", kNvBs, 3, true, EFI_SUCCESS, std::vector<UINT8>{9, 8, 7}},
      {"rewrite, same attributes", u"Stored", kNvBsRt, 2, true, EFI_SUCCESS, std::vector<UINT8>{9, 8}},
      {"rewrite, other attributes", u"Stored", kNvBs, 3, true, EFI_INVALID_PARAMETER, std::vector<UINT8>{1, 2, 3, 4}},
      {"runtime without boot service", u"New", EFI_VARIABLE_RUNTIME_ACCESS, 3, true, EFI_INVALID_PARAMETER,
       std::nullopt},
      {"data missing", u"New", kNvBs, 3, false, EFI_INVALID_PARAMETER, std::nullopt},
      {"unknown attribute bit", u"New", kNvBs | 0x100, 3, true, EFI_INVALID_PARAMETER, std::nullopt},
      {"authenticated write", u"New", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 3, true,
       EFI_UNSUPPORTED, std::nullopt},
      {"empty name", u"", kNvBs, 3, true, EFI_INVALID_PARAMETER, std::nullopt},
      {"delete by size 0", u"Stored", kNvBsRt, 0, false, EFI_SUCCESS, std::nullopt},
      {"delete by attributes 0", u"Stored", 0, 3, true, EFI_SUCCESS, std::nullopt},
      // A delete by size 0 names the attributes the variable carries; only
      // attributes 0 deletes whatever they are.
      {"delete with other attributes", u"Stored", kBs, 0, false, EFI_INVALID_PARAMETER,
       std::vector<UINT8>{1, 2, 3, 4}},
      {"delete with the append bit only differing", u"Stored", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, false,
       EFI_SUCCESS, std::vector<UINT8>{1, 2, 3, 4}},
      {"append with other attributes", u"Stored", kNvBs | EFI_VARIABLE_APPEND_WRITE, 3, true, EFI_INVALID_PARAMETER,
       std::vector<UINT8>{1, 2, 3, 4}},
      {"non-volatile without boot service", u"New", EFI_VARIABLE_NON_VOLATILE, 3, true, EFI_INVALID_PARAMETER,
       std::nullopt},
      {"delete of a missing variable", u"Missing", 0, 0, false, EFI_NOT_FOUND, std::nullopt},
      {"append", u"Stored", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 3, true, EFI_SUCCESS,
       std::vector<UINT8>{1, 2, 3, 4, 9, 8, 7}},
      {"append of nothing", u"Stored", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, false, EFI_SUCCESS,
       std::vector<UINT8>{1, 2, 3, 4}},
  };
  // Each case runs against the same start, "Stored" with its four bytes and no "New", so the order
  // of cases does not matter. An append of three bytes therefore always ends at seven.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    platform.variables.Erase(u"New", kVendor);
    platform.SetVariable(u"Stored", kVendor, kNvBsRt, {1, 2, 3, 4});
    EXPECT_EQ(rt->SetVariable(c.Variable, &kVendor, c.Attributes, c.Size, c.PassData ? bytes : nullptr), c.Status);
    EXPECT_EQ(platform.GetVariable(c.Variable, kVendor), c.StoredAfter);
  }
  // The loop passes kVendor each time and reads the variable back by name, so the NULL arguments
  // are tried here.
  EXPECT_EQ(rt->SetVariable(u"New", nullptr, kNvBs, 3, bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(nullptr, &kVendor, kNvBs, 3, bytes), EFI_INVALID_PARAMETER);
}

// Data as a Boot#### holds it: attributes, FilePathListLength, description, path.
std::vector<UINT8> LoadOption(UINT16 pathLength, std::vector<UINT8> path) {
  // Attributes 1 in four bytes, the path length in two, then "A" and its terminator in two bytes
  // each, all least significant byte first. pathLength is separate from path so that a case can
  // make them disagree: 5 with a four-byte path claims one byte more than the data has.
  std::vector<UINT8> bytes = {1, 0, 0, 0, UINT8(pathLength), UINT8(pathLength >> 8), 'A', 0, 0, 0};
  bytes.insert(bytes.end(), path.begin(), path.end());
  return bytes;
}

TEST_F(HostfwVariablesTest, GlobalVariablesMeetTheFirmwareChecks) {
  // The device path end node: type 7F, subtype FF, length 4.
  const std::vector<UINT8> endPath = {0x7F, 0xFF, 0x04, 0x00};
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    UINT32 Attributes;
    std::vector<UINT8> Data;
    EFI_STATUS Status;
  } cases[] = {
      {"BootOrder of whole numbers", u"BootOrder", kNvBsRt, {1, 0, 2, 0}, EFI_SUCCESS},
      {"odd-length BootOrder", u"BootOrder", kNvBsRt, {1, 0, 2}, EFI_INVALID_PARAMETER},
      {"volatile BootOrder", u"BootOrder", kBsRt, {1, 0}, EFI_INVALID_PARAMETER},
      {"Boot####", u"Boot0001", kNvBsRt, LoadOption(4, endPath), EFI_SUCCESS},
      {"Boot#### without runtime access", u"Boot0001", kNvBs, LoadOption(4, endPath), EFI_INVALID_PARAMETER},
      {"volatile Boot####", u"Boot0001", kBsRt, LoadOption(4, endPath), EFI_INVALID_PARAMETER},
      {"Boot#### whose path runs past its end", u"Boot0001", kNvBsRt, LoadOption(5, endPath), EFI_INVALID_PARAMETER},
      {"Boot#### whose description runs past its end", u"Boot0001", kNvBsRt, {1, 0, 0, 0, 0, 0, 'A', 0},
       EFI_INVALID_PARAMETER},
      {"Boot#### of lower-case digits is no option", u"Boot000a", kNvBsRt, LoadOption(4, endPath),
       EFI_INVALID_PARAMETER},
      {"BootNext", u"BootNext", kNvBsRt, {1, 0}, EFI_SUCCESS},
      {"BootNext of one byte", u"BootNext", kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {"BootNext of four bytes", u"BootNext", kNvBsRt, {1, 0, 2, 0}, EFI_INVALID_PARAMETER},
      {"volatile BootNext", u"BootNext", kBsRt, {1, 0}, EFI_INVALID_PARAMETER},
      {"BootCurrent", u"BootCurrent", kBsRt, {1, 0}, EFI_SUCCESS},
      {"non-volatile BootCurrent", u"BootCurrent", kNvBsRt, {1, 0}, EFI_INVALID_PARAMETER},
      {"Timeout", u"Timeout", kNvBsRt, {5, 0}, EFI_SUCCESS},
      {"one-byte Timeout", u"Timeout", kNvBsRt, {5}, EFI_INVALID_PARAMETER},
      {"unknown name", u"RecoveryThing", kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {"SecureBoot", u"SecureBoot", kBsRt, {0}, EFI_WRITE_PROTECTED},
      {"the same name under another GUID", u"RecoveryThing", kNvBsRt, {1}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // The GUID hangs on the case's label: one that starts with "the same name" goes to kVendor,
    // the rest to the global GUID. Rewording that label would move the case to the other namespace
    // and change its expected status.
    const EFI_GUID &guid = std::string_view(c.Name).starts_with("the same name") ? kVendor : kGlobal;
    // Remembered so that a refused write can be shown to leave the variable's existence as it was.
    const bool wasStored = platform.variables.Exists(c.Variable, guid);
    EXPECT_EQ(rt->SetVariable(c.Variable, &guid, c.Attributes, c.Data.size(), c.Data.data()), c.Status);
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(platform.GetVariable(c.Variable, guid), c.Data);
      // Removed so that later cases of the same name meet the rule they are about. If Boot0001
      // stayed, the next case, with kNvBs, would already be refused for differing from the stored
      // attributes.
      platform.variables.Erase(c.Variable, guid);
    } else {
      EXPECT_EQ(platform.variables.Exists(c.Variable, guid), wasStored);
    }
  }
}

TEST_F(HostfwVariablesTest, ReadOnlyGlobalVariablesCannotBeDeleted) {
  // Placement by the test gets through where a driver's write is answered with
  // EFI_WRITE_PROTECTED.
  platform.SetVariable(u"SecureBoot", kGlobal, kBsRt, {1});  // the firmware's own state
  // Attributes 0 and size 0 would delete an ordinary variable; here the write protection has to
  // win.
  EXPECT_EQ(rt->SetVariable(u"SecureBoot", &kGlobal, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(platform.GetVariable(u"SecureBoot", kGlobal), std::vector<UINT8>{1});
}

TEST_F(HostfwVariablesTest, TestSidePlacementRefusesWhatTheFirmwareRefuses) {
  // Three bytes are not a whole number of 16-bit entries. The failure message must name
  // PlaceUncheckedVariable, the call that stores such data on purpose.
  EXPECT_NONFATAL_FAILURE(platform.SetVariable(u"BootOrder", kGlobal, kNvBsRt, {1, 0, 2}),
                          "PlaceUncheckedVariable");
  EXPECT_FALSE(platform.variables.Exists(u"BootOrder", kGlobal));
  // For the service, size 0 means delete, so an empty value cannot be stored this way either.
  EXPECT_NONFATAL_FAILURE(platform.SetVariable(u"Empty", kVendor, kNvBsRt, {}), "refuses");
  // A replacement by the test may change attributes: the firmware would
  // delete and create.
  platform.SetVariable(u"Stored", kVendor, kNvBs, {7});
  EXPECT_EQ(platform.variables.Find(u"Stored", kVendor)->Attributes, kNvBs);
  // A refused replacement keeps what was stored.
  EXPECT_NONFATAL_FAILURE(platform.SetVariable(u"Stored", kVendor, EFI_VARIABLE_RUNTIME_ACCESS, {8}), "refuses");
  // The new attributes must be checked before the old variable is dropped, or the {7} from above
  // would be lost.
  EXPECT_EQ(platform.GetVariable(u"Stored", kVendor), std::vector<UINT8>{7});

  // Skips the checks, so a test can give the driver malformed data to read: the odd-length value
  // refused above is now stored byte for byte.
  platform.PlaceUncheckedVariable(u"BootOrder", kGlobal, kNvBsRt, {1, 0, 2});
  EXPECT_EQ(platform.GetVariable(u"BootOrder", kGlobal), (std::vector<UINT8>{1, 0, 2}));
}

TEST_F(HostfwVariablesTest, OneVariableHoldsUpToTheFirmwareLimit) {
  // The two sizes enclose the limit: 32 KiB must fit and 64 KiB must not.
  const std::vector<UINT8> fits(32 * 1024, 0x11);
  const std::vector<UINT8> tooLarge(64 * 1024, 0x22);
  EXPECT_EQ(rt->SetVariable(u"Large", &kVendor, kNvBs, fits.size(), fits.data()), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"Larger", &kVendor, kNvBs, tooLarge.size(), tooLarge.data()), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(platform.variables.Exists(u"Larger", kVendor));
  // Appends count the whole result.
  EXPECT_EQ(rt->SetVariable(u"Large", &kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, fits.size(), fits.data()),
            EFI_INVALID_PARAMETER);
  // 32 KiB added to 32 KiB would make 64 KiB, over the limit although the piece itself fits. The
  // refused append leaves the old value at its full length.
  EXPECT_EQ(platform.GetVariable(u"Large", kVendor)->size(), fits.size());

  UINT64 storage = 0, remaining = 0, largest = 0;
  ASSERT_EQ(rt->QueryVariableInfo(kNvBs, &storage, &remaining, &largest), EFI_SUCCESS);
  EXPECT_GE(largest, fits.size());
  EXPECT_LT(largest, tooLarge.size());
  // Strictly less, because a stored variable uses up more room than its data alone.
  EXPECT_LT(remaining, storage - fits.size());
  // The store fills: writes that do not fit any more are refused.
  std::vector<UINT8> chunk(largest - 64, 0x33);
  EFI_STATUS status = EFI_SUCCESS;
  int written = 0;
  // Fills the store with variables just below the size limit until one is refused. By the figures
  // in QueryVariableInfoRules, a chunk is 33732 - 64 = 33668 bytes and about 229000 remain after
  // "Large", so six fit and the seventh fails. The bound of 64 only ends the loop if the store
  // never fills.
  for (; written < 64 && status == EFI_SUCCESS; ++written) {
    // A new last letter each time makes every write a new variable; under one name they would
    // replace each other and the store would not fill.
    const std::u16string name = u"Chunk" + std::u16string(1, char16_t(u'A' + written));
    status = rt->SetVariable(name.c_str(), &kVendor, kNvBs, chunk.size(), chunk.data());
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  // The count includes the refused write, as the increment runs before the status is tested.
  EXPECT_LT(written, 64);
  ASSERT_EQ(rt->QueryVariableInfo(kNvBs, &storage, &remaining, &largest), EFI_SUCCESS);
  // The refusal must agree with the reported space: less is left than one more chunk's data.
  EXPECT_LT(remaining, chunk.size());
  // The volatile store is apart.
  EXPECT_EQ(rt->SetVariable(u"Volatile", &kVendor, kBs, chunk.size(), chunk.data()), EFI_SUCCESS);
}

TEST_F(HostfwVariablesTest, QueryVariableInfoRules) {
  UINT64 a = 0, b = 0, c = 0;
  // The store size pointer is required, even when the other two are given.
  EXPECT_EQ(rt->QueryVariableInfo(kNvBs, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  // Attributes that SetVariable would not store with are refused here as well: none at all, or
  // runtime access without boot service access.
  EXPECT_EQ(rt->QueryVariableInfo(0, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, &a, &b, &c),
            EFI_UNSUPPORTED);
  // SetUp stores only a non-volatile variable, so the volatile store is still untouched.
  ASSERT_EQ(rt->QueryVariableInfo(kBs, &a, &b, &c), EFI_SUCCESS);
  EXPECT_EQ(b, a);  // nothing volatile stored yet
  // What the stock firmware reports for its non-volatile store.
  ASSERT_EQ(rt->QueryVariableInfo(kNvBsRt, &a, &b, &c), EFI_SUCCESS);
  // 0x3FF9C is 262044 bytes, 100 short of 256 KiB, and 0x83C4 is 33732, a little over the 32 KiB
  // that OneVariableHoldsUpToTheFirmwareLimit stores. The remaining space is not compared, since
  // "Stored" already takes some of it.
  EXPECT_EQ(a, 0x3FF9Cu);
  EXPECT_EQ(c, 0x83C4u);
}

TEST_F(HostfwVariablesTest, StoredAttributesLeaveOutAppend) {
  const UINT8 bytes[] = {5};
  // Appending to a variable that does not exist creates it. The append bit says how to write and
  // is not kept; if it were, a later write with plain kNvBs would count as a change of attributes.
  ASSERT_EQ(rt->SetVariable(u"Log", &kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, 1, bytes), EFI_SUCCESS);
  ASSERT_NE(platform.variables.Find(u"Log", kVendor), nullptr);
  EXPECT_EQ(platform.variables.Find(u"Log", kVendor)->Attributes, kNvBs);
}

TEST_F(HostfwVariablesTest, GetNextVariableNameWalksEveryVariableOnce) {
  // Together with "Stored" from SetUp this makes three variables, and the order in which they are
  // placed is the order expected below.
  platform.SetVariable(u"BootOrder", kOther, kNvBsRt, hostfw::Le16Bytes({1}));
  platform.SetVariable(u"Stored", kOther, kNvBs, {0});  // same name, other GUID

  std::vector<std::pair<std::u16string, std::string>> seen;
  // An empty name starts the walk. After that, name and guid hold the last variable returned and
  // are the service's only bookmark, so the loop must pass them back unchanged.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // Reset on every turn, because the call overwrites it with the size of the name returned; a
    // short name would otherwise leave too little room for a longer one.
    UINTN size = sizeof name;
    EFI_STATUS status = rt->GetNextVariableName(&size, name, &guid);
    // EFI_NOT_FOUND is the normal end of the walk. Any other failure leaves the test through the
    // assertion instead of looping on.
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // The size is in bytes and counts the terminator: "Stored" gives (6 + 1) * 2 = 14.
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * 2);
    seen.push_back({name, hostfw::GuidText(guid)});
  }
  // The exact list is compared, so a variable that is skipped, repeated or out of order fails the
  // test. "Stored" must appear twice, once for each GUID.
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, std::string>>{
                      {u"Stored", hostfw::GuidText(kVendor)},
                      {u"BootOrder", hostfw::GuidText(kOther)},
                      {u"Stored", hostfw::GuidText(kOther)},
                  }));
}

TEST_F(HostfwVariablesTest, GetNextVariableNameErrors) {
  CHAR16 name[4] = {0};
  EFI_GUID guid{};
  UINTN size = 4;  // room for two characters; "Stored" needs 14 bytes
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // The call reports the size it needs, so a caller can enlarge its buffer and try again.
  EXPECT_EQ(size, 14u);

  // The walk can only go on from a variable that exists; a name not in the store is an error and
  // not the end of the list.
  CHAR16 unknown[] = u"Nope";
  size = sizeof unknown;
  EXPECT_EQ(rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);

  // No terminator lies within the given size, so the service has to refuse the name without
  // reading past the array.
  CHAR16 unterminated[2] = {u'S', u't'};
  size = sizeof unterminated;
  EXPECT_EQ(rt->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwVariablesTest, GetNextVariableNameAsksForTheSizeOfALongNameAndThenHandsItOver) {
  // As the stock firmware answers a 256-character buffer that meets a
  // 1,000-character name (firmware.service_probe, walk-long-name).
  const std::u16string Long(1000, u'l');
  platform.SetVariable(Long, kVendor, kNvBsRt, {1});
  std::vector<CHAR16> name(1001, 0);
  EFI_GUID guid{};
  UINTN size = 256 * sizeof(CHAR16);
  ASSERT_EQ(rt->GetNextVariableName(&size, name.data(), &guid), EFI_SUCCESS);  // "Stored"
  size = 256 * sizeof(CHAR16);
  EXPECT_EQ(rt->GetNextVariableName(&size, name.data(), &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2002u);
  EXPECT_EQ(std::u16string(name.data()), u"Stored");  // the name to go on from is left
  EXPECT_EQ(rt->GetNextVariableName(&size, name.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), Long);
}

TEST_F(HostfwVariablesTest, ChosenVariableFailsReadsOrWritesAndStaysUnchanged) {
  // Faults are set by name, GUID and direction. The variable need not exist: "Absent" is not
  // stored when its writes are made to fail.
  platform.variables.FailReads(u"Stored", kVendor, EFI_DEVICE_ERROR);
  platform.variables.FailWrites(u"Absent", kVendor, EFI_WRITE_PROTECTED);
  UINT8 data[8];
  UINTN size = 0;
  // The fault comes before the usual answer; without it this size query would return
  // EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, nullptr), EFI_DEVICE_ERROR);
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, data), EFI_DEVICE_ERROR);
  // Writes to a variable whose reads fail still work.
  EXPECT_EQ(rt->SetVariable(u"Stored", &kVendor, kNvBsRt, 1, data), EFI_SUCCESS);

  EXPECT_EQ(rt->SetVariable(u"Absent", &kVendor, kNvBs, 1, data), EFI_WRITE_PROTECTED);
  // A write that fails must not leave the variable behind.
  EXPECT_FALSE(platform.variables.Exists(u"Absent", kVendor));
  EXPECT_EQ(rt->SetVariable(u"Absent", &kOther, kNvBs, 1, data), EFI_SUCCESS);  // GUID is part of the key

  // With the faults cleared the same read works again, and nothing else has to be restored.
  platform.variables.ClearFaults();
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(HostfwVariablesTest, CallsAreRecordedByVariableName) {
  UINTN size = 0;
  // The results are ignored, as recording does not depend on success: this size query has no
  // buffer and is still listed.
  rt->GetVariable(u"Stored", &kVendor, nullptr, &size, nullptr);
  rt->SetVariable(u"BootCurrent", &kOther, kBs, 0, nullptr);
  EXPECT_EQ(platform.CallArgs("GetVariable"), std::vector<std::string>{"Stored"});
  // Only the call through the service table is listed; SetUp's own placement of "Stored" leaves no
  // record.
  EXPECT_EQ(platform.CallArgs("SetVariable"), std::vector<std::string>{"BootCurrent"});
}

}  // namespace
