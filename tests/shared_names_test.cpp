// The GUIDs and variable names the driver shares with a platform, against
// their text written out once here. The driver, the simulated platform and
// the other tests all take these values from the same headers, so a header
// that is a byte off passes every other test while the real platform never
// finds the protocol or variable; only text kept apart from the headers can
// catch it. The text is parsed here, not with the headers' MakeGuid.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "boot/memory_type_information.h"
#include "boot/platform_checks.h"
#include "core/recovery_launch_guid.h"
#include "core/vendor_guids.h"
#include "devpath/partition_cache.h"
#include "hostfw/platform_test.h"
#include "loadopt/load_option.h"
#include "loadopt/vendor_boot_order.h"
#include "recovery/cold_reset_gate.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/protocols/boot_logo.h"
#include "uefi/protocols/caller_scope.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"
#include "uefi/protocols/network_boot_hook.h"
#include "uefi/protocols/platform_mode.h"
#include "uefi/protocols/prompt_policy.h"
#include "uefi/protocols/ram_disk.h"
#include "uefi/protocols/status_code.h"
#include "uefi/protocols/storage_security_command.h"
#include "uefi/protocols/token_pcd.h"
#include "uefi/protocols/usb_connect_setting.h"
#include "uefi/protocols/usb_connect_skip.h"
#include "uefi/protocols/variable_write_lock.h"
#include "uefi/protocols/vendor_dialog.h"
#include "uefi/protocols/volume_label_filter.h"

namespace {

// The 16 bytes of a GUID in memory, from its registry text: the first three
// groups little-endian, the last two in the order written.
std::array<UINT8, 16> GuidBytes(const std::string &Text) {
  // Only non-fatal checks fit here, since gtest's ASSERT macros need a function that returns void.
  // The 36 characters are 32 hex digits and four dashes, and the message names the text that has
  // the wrong length.
  EXPECT_EQ(Text.size(), 36u) << Text;
  std::string Hex;
  for (char C : Text)
    if (C != '-') Hex += C;
  // Byte(i) is the i-th pair of hex digits in the order written, so for 8BE4DF61-93CA-... Byte(0)
  // is 0x8B and Byte(3) is 0x61. Upper and lower case parse alike.
  auto Byte = [&Hex](size_t i) { return UINT8(std::stoul(Hex.substr(2 * i, 2), nullptr, 16)); };
  std::array<UINT8, 16> B{};
  // Order[i] says which byte of the text lands in memory byte i. The runs 3,2,1,0 and 5,4 and 7,6
  // reverse the first three groups, and the last eight bytes stay put. So
  // 8BE4DF61-93CA-11D2-AA0D-00E098032B8C becomes 61 DF E4 8B, CA 93, D2 11, AA 0D, 00 E0 98 03 2B
  // 8C.
  const size_t Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i) B[i] = Byte(Order[i]);
  return B;
}

// Adds nothing to the base fixture and gives the test its own suite name. The test body compares
// constants and does not touch the platform object.
class SharedNamesTest : public hostfw::PlatformTest {};

TEST_F(SharedNamesTest, GuidsAndVariableNamesAreThePlatformsOwn) {
  struct GuidCase {
    const char *Name;
    const EFI_GUID &Guid;
    const char *Text;
  } Guids[] = {
      {"EFI_GLOBAL_VARIABLE", EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"VENDOR_VARIABLE_GUID", VENDOR_VARIABLE_GUID, "FB3B9ECE-4ABA-4933-B49D-B4D67D892351"},
      {"FACTORY_CONFIG_FLAGS_GUID", FACTORY_CONFIG_FLAGS_GUID, "20AB3EB1-3C8F-4A4C-B87E-372426066D97"},
      {"PLATFORM_TOKEN_SPACE_GUID", PLATFORM_TOKEN_SPACE_GUID, "63826333-E603-4B1C-9EFA-081867C7E017"},
      {"DRIVER_CALLER_ID", DRIVER_CALLER_ID, "B7D2397D-65BA-459C-A592-F1496B217177"},
      {"MESSAGE_PACKAGE_LIST_GUID", MESSAGE_PACKAGE_LIST_GUID, "93B73455-2217-4882-AD32-C807F51AE362"},
      {"RECOVERY_LAUNCH_PROTOCOL_GUID", RECOVERY_LAUNCH_GUID, "1C415059-B666-4A24-A3B2-A90E09EA3A66"},
      {"MEMORY_TYPE_INFORMATION_GUID", MEMORY_TYPE_INFORMATION_GUID, "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"},
      {"HDDP_VARIABLE_GUID", HDDP_VARIABLE_GUID, "FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE"},
      {"VARIABLE_WRITE_FAILURE_DATA_GUID", VARIABLE_WRITE_FAILURE_DATA_GUID, "F6EE6DBB-D67F-4EA0-8B96-6A71B19D84AD"},
      {"EFI_EVENT_GROUP_READY_TO_BOOT", EFI_EVENT_GROUP_READY_TO_BOOT, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {"EFI_HOB_LIST_GUID", EFI_HOB_LIST_GUID, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {"DXE_SERVICES_TABLE_GUID", DXE_SERVICES_TABLE_GUID, "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
      {"TOKEN_PCD_PROTOCOL_GUID", TOKEN_PCD_PROTOCOL_GUID, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
      {"EFI_PCD_PROTOCOL_GUID", EFI_PCD_PROTOCOL_GUID, "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
      {"EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID", EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID,
       "D2B2B828-0826-48A7-B3DF-983C006024F0"},
      {"EFI_STATUS_CODE_SPECIFIC_DATA_GUID", EFI_STATUS_CODE_SPECIFIC_DATA_GUID, "335984BD-E805-409A-B8F8-D27ECE5FF7A6"},
      {"VARIABLE_WRITE_LOCK_PROTOCOL_GUID", VARIABLE_WRITE_LOCK_PROTOCOL_GUID, "CD3D0A05-9E24-437C-A891-1EE053DB7638"},
      {"EFI_HII_DATABASE_PROTOCOL_GUID", EFI_HII_DATABASE_PROTOCOL_GUID, "EF9FC172-A1B2-4693-B327-6D32FC416042"},
      {"EFI_HII_STRING_PROTOCOL_GUID", EFI_HII_STRING_PROTOCOL_GUID, "0FD96974-23AA-4CDC-B9CB-98D17750322A"},
      {"EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
      {"EFI_RAM_DISK_PROTOCOL_GUID", EFI_RAM_DISK_PROTOCOL_GUID, "AB38A0DF-6873-44A9-87E6-D4EB56148449"},
      {"EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID", EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
       "C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78"},
      {"PROMPT_POLICY_PROTOCOL_GUID", PROMPT_POLICY_PROTOCOL_GUID, "7EC26682-7FBC-4E1B-A2FD-8F9131AFE42E"},
      {"VENDOR_DIALOG_PROTOCOL_GUID", VENDOR_DIALOG_PROTOCOL_GUID, "3846CF22-BDB7-4416-8BA2-36892FC8A927"},
      {"CALLER_SCOPE_PROTOCOL_GUID", CALLER_SCOPE_PROTOCOL_GUID, "73C12846-1516-4EF7-B003-E0693324902E"},
      {"NETWORK_BOOT_HOOK_PROTOCOL_GUID", NETWORK_BOOT_HOOK_PROTOCOL_GUID, "D712FB9D-82CC-446A-82A7-0D88784F5D42"},
      {"BOOT_LOGO_PROTOCOL_GUID", BOOT_LOGO_PROTOCOL_GUID, "CDEA2BD3-FC25-4C1C-B97C-B31186064990"},
      {"PLATFORM_MODE_PROTOCOL_GUID", PLATFORM_MODE_PROTOCOL_GUID, "1759F9A6-8B86-42FB-BCBF-EA9871BFAE49"},
      {"USB_CONNECT_SKIP_PROTOCOL_GUID", USB_CONNECT_SKIP_PROTOCOL_GUID, "43B3C11F-2B67-4261-AE45-7B81D2310067"},
      {"USB_CONNECT_SETTING_PROTOCOL_GUID", USB_CONNECT_SETTING_PROTOCOL_GUID, "EAF1359E-6C1E-4D1D-AA77-796DDC8827D9"},
      {"VOLUME_LABEL_FILTER_PROTOCOL_GUID", VOLUME_LABEL_FILTER_PROTOCOL_GUID, "7D3EDD82-80E4-49B8-B56C-A5813FE4E324"},
  };
  for (const GuidCase &C : Guids) {
    SCOPED_TRACE(C.Name);
    static_assert(sizeof(EFI_GUID) == 16);
    std::array<UINT8, 16> InMemory;
    std::memcpy(InMemory.data(), &C.Guid, 16);
    EXPECT_EQ(InMemory, GuidBytes(C.Text));
  }

  struct NameCase {
    const char *Name;
    const CHAR16 *Value;
    const char16_t *Text;
  } Names[] = {
      {"COLD_RESET_MARK_NAME", COLD_RESET_MARK_NAME, u"F11ColdReset"},
      {"VENDOR_BOOT_ORDER_NAME", VENDOR_BOOT_ORDER_NAME, u"Velnor_UefiBootOrder"},
      {"VENDOR_BOOT_OPTIONS_NAME", VENDOR_BOOT_OPTIONS_NAME, u"Velnor_BootOptions"},
      {"FACTORY_CONFIG_FLAGS_NAME", FACTORY_CONFIG_FLAGS_NAME, u"FactoryConfigFlags"},
      {"PARTITION_CACHE_VARIABLE_NAME", PARTITION_CACHE_VARIABLE_NAME, u"HDDP"},
      {"MEMORY_TYPE_INFORMATION_NAME", MEMORY_TYPE_INFORMATION_NAME, u"MemoryTypeInformation"},
      {"Driver prefix", LoadOptionTypeNames[LOAD_OPTION_TYPE_DRIVER], u"Driver"},
      {"SysPrep prefix", LoadOptionTypeNames[LOAD_OPTION_TYPE_SYSPREP], u"SysPrep"},
      {"Boot prefix", LoadOptionTypeNames[LOAD_OPTION_TYPE_BOOT], u"Boot"},
      {"PlatformRecovery prefix", LoadOptionTypeNames[LOAD_OPTION_TYPE_PLATFORM_RECOVERY], u"PlatformRecovery"},
      {"DriverOrder", LoadOptionOrderNames[LOAD_OPTION_TYPE_DRIVER], u"DriverOrder"},
      {"SysPrepOrder", LoadOptionOrderNames[LOAD_OPTION_TYPE_SYSPREP], u"SysPrepOrder"},
      {"BootOrder", LoadOptionOrderNames[LOAD_OPTION_TYPE_BOOT], u"BootOrder"},
  };
  for (const NameCase &C : Names) {
    SCOPED_TRACE(C.Name);
    ASSERT_NE(C.Value, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(C.Value)), std::u16string(C.Text));
  }
  EXPECT_EQ(LoadOptionOrderNames[LOAD_OPTION_TYPE_PLATFORM_RECOVERY], nullptr);

  // The vendor trailer's signature, "ZEVL" in memory order.
  UINT8 Signature[4];
  std::memcpy(Signature, &LOAD_OPTION_VENDOR_SIGNATURE, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Signature), 4), "ZEVL");
}

}  // namespace
