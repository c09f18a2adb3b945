// The test platform: a boot-service driver the launcher starts before
// RecoveryLaunch.efi. It supplies what the stock virtual-machine firmware lacks
// and a real platform would have (the driver's configuration tokens, the vendor
// protocols, a self-encrypting drive) and prepares the platform's own state as
// the scenario's configuration asks. It powers the machine off when that
// configuration cannot be honoured, so that no scenario runs on a platform it
// did not ask for.
#include "core/vendor_guids.h"
#include "e2e/apps/support.h"
#include "e2e/platform/pcd.h"
#include "e2e/platform/platform.h"
#include "e2e/platform/storage_security.h"
#include "e2e/platform/vendor_services.h"
#include "uefi/guids.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/protocols/loaded_image.h"

PlatformConfig Config;
EFI_SYSTEM_TABLE *Firmware;

namespace {
constexpr UINT32 kPlatformVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 kCmosIndexPort = 0x70;
constexpr UINT8 kCmosDataPort = 0x71;

[[noreturn]] VOID Fail(const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(Firmware);
}

VOID WriteCmos(UINT8 Register, UINT8 Value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(Register), "Nd"(kCmosIndexPort));
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(kCmosDataPort));
}

VOID PreparePlatformState() {
  EFI_RUNTIME_SERVICES *Runtime = Firmware->RuntimeServices;
  EFI_STATUS Status;
  if (Config.FactoryConfigFlagsSize != 0) {
    Status = Runtime->SetVariable(u"FactoryConfigFlags", &FACTORY_CONFIG_FLAGS_GUID, kPlatformVariableAttributes,
                                  Config.FactoryConfigFlagsSize, Config.FactoryConfigFlags);
    if (EFI_ERROR(Status)) Fail("platform FactoryConfigFlags write failed", Status);
    E2eLine("platform FactoryConfigFlags written");
  }
  if (Config.PlatformLang[0] != 0) {
    UINTN Size = 0;
    while (Config.PlatformLang[Size] != 0) ++Size;
    Status = Runtime->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE, kPlatformVariableAttributes, Size + 1,
                                  Config.PlatformLang);
    if (EFI_ERROR(Status)) Fail("platform PlatformLang write failed", Status);
    E2eBegin();
    DebugPrint("platform PlatformLang ");
    DebugPrint(Config.PlatformLang);
    E2eEnd();
  }
  if (Config.DeleteMemoryTypeInformation) {
    Status = Runtime->SetVariable(u"MemoryTypeInformation", &MEMORY_TYPE_INFORMATION_GUID, 0, 0, nullptr);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) Fail("platform MemoryTypeInformation delete failed", Status);
    E2eLine("platform MemoryTypeInformation deleted");
  }
  if (Config.HasCmos41) {
    WriteCmos(0x41, Config.Cmos41);
    E2eLine("platform CMOS 0x41 written");
  }
  if (Config.HasVideoMode) {
    VOID *Gop = nullptr;
    Status = Firmware->BootServices->HandleProtocol(Firmware->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                    &Gop);
    if (!EFI_ERROR(Status)) {
      auto *Graphics = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Gop);
      Status = Graphics->SetMode(Graphics, Config.VideoMode);
    }
    if (EFI_ERROR(Status)) Fail("platform video mode not set", Status);
    E2eLine("platform video mode set");
  }
}
}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Firmware = SystemTable;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  E2eLine("platform started");
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) Fail("platform LoadedImage lookup failed", Status);
  if (!LoadPlatformConfig(BootServices, Self->DeviceHandle, &Config)) PowerOff(SystemTable);

  PreparePlatformState();
  Status = InterceptPcdProtocols(BootServices);
  if (EFI_ERROR(Status)) Fail("platform PCD interception failed", Status);
  Status = InstallVendorServices(BootServices);
  if (EFI_ERROR(Status)) Fail("platform vendor services not installed", Status);
  if (Config.StorageSecurity) {
    Status = InstallStorageSecurityDevice(BootServices);
    if (EFI_ERROR(Status)) Fail("platform storage security device not installed", Status);
    E2eLine("platform storage security device installed");
  }
  E2eLine("platform ready");
  return EFI_SUCCESS;
}
