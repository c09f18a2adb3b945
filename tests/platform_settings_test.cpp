// Which PCD token serves each setting comes from the settings record in the
// driver's image: absent settings never reach the platform's PCD, remapped
// ones are read (and written) at the platform's own numbers, and a damaged
// record names no setting at all.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/platform_config.h"
#include "core/settings_record.h"
#include "core/vendor_guids.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"

#ifndef RECOVERY_LAUNCH_EFI
#error "the build passes RECOVERY_LAUNCH_EFI"
#endif

namespace {

using hostfw::Bytes;

constexpr SETTING_TOKEN kAllAbsent[PLATFORM_SETTING_COUNT] = {};
constexpr EFI_GUID kOtherSpace = MakeGuid("5B7A1C3E-2D4F-4A6B-8C9D-0E1F2A3B4C5D");

constexpr PLATFORM_SETTING kBoolSettings[] = {
    PLATFORM_SETTING::COLD_RESET_GATE_OFF, PLATFORM_SETTING::ENCRYPTED_BOOT_MODE_ENABLE,
    PLATFORM_SETTING::USB_HOSTS_CONNECTED, PLATFORM_SETTING::MEMORY_TYPE_RESET_ENABLE};

size_t PcdCalls(const hostfw::Platform &P) {
  return P.CallCount("TokenPcd.Get32") + P.CallCount("TokenPcd.GetBool") + P.CallCount("TokenPcd.SetBool") +
         P.CallCount("PiPcd.GetBool");
}

class PlatformSettingsTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    // What another firmware keeps at the default numbers: unrelated values
    // that would steer the driver if it read them.
    for (UINTN Token : {547, 619, 527, 629}) platform.SetPcdBool(Token, true);
    platform.SetPcd32(631, 1014831420);
    platform.SetPcd32(632, 1014831420);
    platform.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, true);
  }

  // Every reader once, and the one writer.
  void ReadEverySetting() {
    for (PLATFORM_SETTING S : kBoolSettings) Reads.push_back(PcdGetBool(S));
    Reads.push_back(PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION));
    Reads.push_back(PcdGet32(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION));
    Reads.push_back(PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT));
    Write = PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE);
  }

  std::vector<UINT32> Reads;
  EFI_STATUS Write = EFI_SUCCESS;
};

TEST_F(PlatformSettingsTest, AnUnconfiguredImageReadsTheDefaultNumbers) {
  ReadEverySetting();
  EXPECT_EQ(Reads, (std::vector<UINT32>{1, 1, 1, 1, 1014831420, 1014831420, 1}));
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), (std::vector<std::string>{"547", "619", "527", "629"}));
  EXPECT_EQ(platform.CallArgs("TokenPcd.Get32"), (std::vector<std::string>{"631", "632"}));
  EXPECT_EQ(platform.CallArgs("PiPcd.GetBool"),
            std::vector<std::string>{hostfw::GuidText(PLATFORM_TOKEN_SPACE_GUID) + ":2"});
  EXPECT_EQ(Write, EFI_SUCCESS);
  EXPECT_EQ(platform.pcd.BoolWrites(), (std::vector<std::pair<UINTN, bool>>{{527, true}}));
}

TEST_F(PlatformSettingsTest, AbsentSettingsReadZeroAndNeverReachThePcd) {
  platform.SetDriverSettings(MakeSettingsRecord(kAllAbsent, PLATFORM_TOKEN_SPACE_GUID));
  ReadEverySetting();
  EXPECT_EQ(Reads, std::vector<UINT32>(7, 0));
  EXPECT_EQ(Write, EFI_NOT_FOUND);
  EXPECT_EQ(PcdCalls(platform), 0u);
  EXPECT_TRUE(platform.pcd.BoolWrites().empty());
  // Not even looked up: a platform without these settings has no reason to
  // be asked for its PCD protocol.
  EXPECT_EQ(platform.CallCount("LocateProtocol"), 0u);
}

TEST_F(PlatformSettingsTest, OneAbsentSettingLeavesTheOthersWhereTheRecordPutsThem) {
  SETTING_TOKEN Tokens[PLATFORM_SETTING_COUNT];
  for (UINTN i = 0; i < PLATFORM_SETTING_COUNT; ++i) Tokens[i] = DEFAULT_SETTING_TOKENS[i];
  Tokens[UINTN(PLATFORM_SETTING::USB_HOSTS_CONNECTED)] = {FALSE, 527};
  platform.SetDriverSettings(MakeSettingsRecord(Tokens, PLATFORM_TOKEN_SPACE_GUID));
  ReadEverySetting();
  EXPECT_EQ(Reads, (std::vector<UINT32>{1, 1, 0, 1, 1014831420, 1014831420, 1}));
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), (std::vector<std::string>{"547", "619", "629"}));
  EXPECT_EQ(Write, EFI_NOT_FOUND);
  EXPECT_TRUE(platform.pcd.BoolWrites().empty());
}

TEST_F(PlatformSettingsTest, RemappedSettingsAreReadAndWrittenAtThePlatformsNumbers) {
  const SETTING_TOKEN Tokens[PLATFORM_SETTING_COUNT] = {{TRUE, 10},  {TRUE, 11}, {TRUE, 12}, {TRUE, 13},
                                                        {TRUE, 14},  {TRUE, 15}, {TRUE, 0x80000001}};
  platform.SetDriverSettings(MakeSettingsRecord(Tokens, kOtherSpace));
  platform.SetPcdBool(10, true);
  platform.SetPcd32(11, 1920);
  platform.SetPcd32(12, 1080);
  platform.SetPiPcdBool(kOtherSpace, 0x80000001, true);
  ReadEverySetting();
  EXPECT_EQ(Reads, (std::vector<UINT32>{1, 0, 0, 0, 1920, 1080, 1}));
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), (std::vector<std::string>{"10", "13", "14", "15"}));
  EXPECT_EQ(platform.CallArgs("TokenPcd.Get32"), (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(platform.CallArgs("PiPcd.GetBool"),
            std::vector<std::string>{hostfw::GuidText(kOtherSpace) + ":" + std::to_string(0x80000001u)});
  EXPECT_EQ(platform.pcd.BoolWrites(), (std::vector<std::pair<UINTN, bool>>{{14, true}}));
}

struct Damage {
  const char *Name;
  void (*Apply)(Bytes &Record);
};
void PrintTo(const Damage &D, std::ostream *Out) { *Out << D.Name; }

// The CRC made right again after a change, so only the change itself is wrong.
void Reseal(Bytes &R) {
  for (int i = 0; i < 4; ++i) R[SETTINGS_RECORD_CRC_OFFSET + i] = 0;
  const UINT32 Crc = SettingsCrc32(R.data(), R.size());
  for (int i = 0; i < 4; ++i) R[SETTINGS_RECORD_CRC_OFFSET + i] = UINT8(Crc >> (8 * i));
}

class DamagedSettingsTest : public PlatformSettingsTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedSettingsTest, NamesNoSettingAtAll) {
  Bytes Record(std::begin(DEFAULT_SETTINGS_RECORD.Bytes), std::end(DEFAULT_SETTINGS_RECORD.Bytes));
  GetParam().Apply(Record);
  platform.driverSettings = Record;
  ReadEverySetting();
  EXPECT_EQ(Reads, std::vector<UINT32>(7, 0));
  EXPECT_EQ(PcdCalls(platform), 0u);
  EXPECT_TRUE(platform.pcd.BoolWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedSettingsTest,
    ::testing::Values(
        Damage{"TokenBitFlipped", [](Bytes &R) { R[SETTINGS_RECORD_ENTRIES_OFFSET] ^= 0x04; }},
        Damage{"CrcWrong", [](Bytes &R) { R[SETTINGS_RECORD_CRC_OFFSET] ^= 0x01; }},
        Damage{"OtherSignature", [](Bytes &R) { R[0] = 'X'; Reseal(R); }},
        Damage{"LaterVersion", [](Bytes &R) { R[8] = 2; Reseal(R); }},
        Damage{"SizeFieldWrong", [](Bytes &R) { R[10] = 80; Reseal(R); }},
        Damage{"UnknownFlag", [](Bytes &R) { R[SETTINGS_RECORD_ENTRIES_OFFSET + 4] = 0x03; Reseal(R); }},
        Damage{"CutShort", [](Bytes &R) { R.pop_back(); }},
        Damage{"Empty", [](Bytes &R) { R.clear(); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PlatformSettingsTest, TheRecordIsCheckedAgainAfterAFreshLoad) {
  platform.SetDriverSettings(MakeSettingsRecord(kAllAbsent, PLATFORM_TOKEN_SPACE_GUID));
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF));
  // A new image with other bytes is a new load; the old load's verdict must
  // not carry over.
  platform.SetDriverSettings(DEFAULT_SETTINGS_RECORD);
  hostfw::ResetDriverState();
  platform.AttachDriver();
  EXPECT_TRUE(PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF));
}

// The image the build made carries the default record in its own section,
// where the tools look for it; the bytes are spelled out here rather than
// taken from the driver's builder, so a layout change on either side shows.
TEST(BuiltImageSettings, TheDriverImageHoldsTheDefaultRecordInItsSection) {
  std::ifstream In(RECOVERY_LAUNCH_EFI, std::ios::binary);
  const Bytes Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_GT(Image.size(), 0x40u) << "cannot read " << RECOVERY_LAUNCH_EFI;
  auto Le = [&](size_t At, int Size) {
    uint64_t V = 0;
    for (int i = Size - 1; i >= 0; --i) V = V << 8 | Image.at(At + i);
    return V;
  };
  const size_t Pe = Le(0x3C, 4);
  const size_t Sections = Le(Pe + 6, 2);
  const size_t Table = Pe + 24 + Le(Pe + 20, 2);
  Bytes Found;
  for (size_t i = 0; i < Sections; ++i) {
    const size_t H = Table + 40 * i;
    if (std::string(Image.begin() + H, Image.begin() + H + 8) != std::string(".rlset\0\0", 8)) continue;
    ASSERT_TRUE(Found.empty()) << "two .rlset sections";
    EXPECT_EQ(Le(H + 8, 4), 88u) << "virtual size";
    const size_t Raw = Le(H + 20, 4);
    Found.assign(Image.begin() + Raw, Image.begin() + Raw + 88);
  }
  ASSERT_EQ(Found.size(), 88u) << "no .rlset section";
  const Bytes Expected = hostfw::Cat({
      {'R', 'L', 'S', 'E', 'T', 'T', 'N', 'G', 1, 0, 88, 0},
      {Found[12], Found[13], Found[14], Found[15]},
      {0x23, 0x02, 0, 0, 1, 0, 0, 0, 0x77, 0x02, 0, 0, 1, 0, 0, 0, 0x78, 0x02, 0, 0, 1, 0, 0, 0},
      {0x6B, 0x02, 0, 0, 1, 0, 0, 0, 0x0F, 0x02, 0, 0, 1, 0, 0, 0, 0x75, 0x02, 0, 0, 1, 0, 0, 0},
      {0x02, 0, 0, 0, 1, 0, 0, 0},
      {0x33, 0x63, 0x82, 0x63, 0x03, 0xE6, 0x1C, 0x4B, 0x9E, 0xFA, 0x08, 0x18, 0x67, 0xC7, 0xE0, 0x17},
  });
  EXPECT_EQ(Found, Expected);
  EXPECT_TRUE(SettingsRecordIsValid(Found.data(), Found.size()));
}

}  // namespace
