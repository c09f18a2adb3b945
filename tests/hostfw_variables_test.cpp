// The simulated variable store: the GetVariable / SetVariable /
// GetNextVariableName rules driver code meets on a real platform.
#include <gtest/gtest.h>

#include "hostfw/platform_test.h"
#include "hostfw/text.h"

namespace {

using hostfw::kNvBsRt;

constexpr EFI_GUID kVendor = MakeGuid("FB3B9ECE-4ABA-4933-B49D-B4D67D892351");
constexpr EFI_GUID kOther = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class HostfwVariablesTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.SetVariable(u"Stored", kVendor, kNvBsRt, {1, 2, 3, 4}); }
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
};

TEST_F(HostfwVariablesTest, GetVariableRules) {
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    const EFI_GUID *Guid;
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
    UINT8 data[16] = {};
    UINT32 attributes = 0xDEAD;
    UINTN size = c.DataSize;
    EXPECT_EQ(rt->GetVariable(c.Variable, c.Guid, c.PassAttributes ? &attributes : nullptr, &size,
                              c.PassData ? data : nullptr),
              c.Status);
    EXPECT_EQ(size, c.SizeAfter);
    if (c.PassAttributes) EXPECT_EQ(attributes, kNvBsRt);
    if (c.Status == EFI_SUCCESS) EXPECT_EQ(std::vector<UINT8>(data, data + 4), (std::vector<UINT8>{1, 2, 3, 4}));
  }
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwVariablesTest, SetVariableRules) {
  const UINT8 bytes[] = {9, 8, 7};
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    UINT32 Attributes;
    UINTN Size;
    bool PassData;
    EFI_STATUS Status;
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
      {"delete with other attributes", u"Stored", kBs, 0, false, EFI_SUCCESS, std::nullopt},
      {"delete of a missing variable", u"Missing", 0, 0, false, EFI_NOT_FOUND, std::nullopt},
      {"append", u"Stored", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 3, true, EFI_SUCCESS,
       std::vector<UINT8>{1, 2, 3, 4, 9, 8, 7}},
      {"append of nothing", u"Stored", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, false, EFI_SUCCESS,
       std::vector<UINT8>{1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    platform.variables.Erase(u"New", kVendor);
    platform.SetVariable(u"Stored", kVendor, kNvBsRt, {1, 2, 3, 4});
    EXPECT_EQ(rt->SetVariable(c.Variable, &kVendor, c.Attributes, c.Size, c.PassData ? bytes : nullptr), c.Status);
    EXPECT_EQ(platform.GetVariable(c.Variable, kVendor), c.StoredAfter);
  }
  EXPECT_EQ(rt->SetVariable(u"New", nullptr, kNvBs, 3, bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(nullptr, &kVendor, kNvBs, 3, bytes), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwVariablesTest, StoredAttributesLeaveOutAppend) {
  const UINT8 bytes[] = {5};
  ASSERT_EQ(rt->SetVariable(u"Log", &kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, 1, bytes), EFI_SUCCESS);
  ASSERT_NE(platform.variables.Find(u"Log", kVendor), nullptr);
  EXPECT_EQ(platform.variables.Find(u"Log", kVendor)->Attributes, kNvBs);
}

TEST_F(HostfwVariablesTest, GetNextVariableNameWalksEveryVariableOnce) {
  platform.SetVariable(u"BootOrder", kOther, kNvBsRt, hostfw::Le16Bytes({1}));
  platform.SetVariable(u"Stored", kOther, kNvBs, {0});  // same name, other GUID

  std::vector<std::pair<std::u16string, std::string>> seen;
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof name;
    EFI_STATUS status = rt->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * 2);
    seen.push_back({name, hostfw::GuidText(guid)});
  }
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
  EXPECT_EQ(size, 14u);

  CHAR16 unknown[] = u"Nope";
  size = sizeof unknown;
  EXPECT_EQ(rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);

  CHAR16 unterminated[2] = {u'S', u't'};
  size = sizeof unterminated;
  EXPECT_EQ(rt->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwVariablesTest, ChosenVariableFailsReadsOrWritesAndStaysUnchanged) {
  platform.variables.FailReads(u"Stored", kVendor, EFI_DEVICE_ERROR);
  platform.variables.FailWrites(u"Absent", kVendor, EFI_WRITE_PROTECTED);
  UINT8 data[8];
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, nullptr), EFI_DEVICE_ERROR);
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, data), EFI_DEVICE_ERROR);
  // Writes to a variable whose reads fail still work.
  EXPECT_EQ(rt->SetVariable(u"Stored", &kVendor, kNvBsRt, 1, data), EFI_SUCCESS);

  EXPECT_EQ(rt->SetVariable(u"Absent", &kVendor, kNvBs, 1, data), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(platform.variables.Exists(u"Absent", kVendor));
  EXPECT_EQ(rt->SetVariable(u"Absent", &kOther, kNvBs, 1, data), EFI_SUCCESS);  // GUID is part of the key

  platform.variables.ClearFaults();
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Stored", &kVendor, nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(HostfwVariablesTest, CallsAreRecordedByVariableName) {
  UINTN size = 0;
  rt->GetVariable(u"Stored", &kVendor, nullptr, &size, nullptr);
  rt->SetVariable(u"BootCurrent", &kOther, kBs, 0, nullptr);
  EXPECT_EQ(platform.CallArgs("GetVariable"), std::vector<std::string>{"Stored"});
  EXPECT_EQ(platform.CallArgs("SetVariable"), std::vector<std::string>{"BootCurrent"});
}

}  // namespace
