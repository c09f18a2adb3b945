// The test platform: a boot-service driver the launcher starts before
// RecoveryLaunch.efi. It supplies what the stock virtual-machine firmware lacks
// and a real platform would have (the driver's configuration tokens, the vendor
// protocols, a self-encrypting drive) and prepares the platform's own state as
// the scenario's configuration asks. It powers the machine off when that
// configuration cannot be honoured, so that no scenario runs on a platform it
// did not ask for.
#include "core/vendor_guids.h"
#include "e2e/apps/firmware_report.h"
#include "e2e/apps/support.h"
#include "e2e/platform/load_file_device.h"
#include "e2e/platform/pcd.h"
#include "e2e/platform/platform.h"
#include "e2e/platform/reset_watch.h"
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
// The firmware's and the driver's attributes for "MemoryTypeInformation".
constexpr UINT32 kMemoryTypeAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Set once the platform has stored its changed counts: the starts after the
// driver's reset must find what the driver wrote, not the change again.
constexpr const CHAR16 *kMemoryTypeWrittenMarker = u"RL-E2E-MemoryTypeWritten";
constexpr UINT32 kRuntimeServicesDataType = 6;
// An entry of this Type or above ends a memory type array.
constexpr UINT32 kFirstMemoryTypeEnd = 15;
// Far more entries than there are memory types.
constexpr UINTN kMaxMemoryTypeEntries = 64;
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

// The firmware's own HOB array with the RuntimeServicesData count replaced:
// counts the driver did not compute, stored as the firmware would store them.
VOID StoreChangedMemoryTypeCounts() {
  EFI_RUNTIME_SERVICES *Runtime = Firmware->RuntimeServices;
  UINT8 Written = 0;
  UINTN MarkerSize = sizeof(Written);
  if (!EFI_ERROR(Runtime->GetVariable(kMemoryTypeWrittenMarker, &E2E_VARIABLE_GUID, nullptr, &MarkerSize, &Written))) {
    E2eLine("platform MemoryTypeInformation already written");
    return;
  }
  const EFI_HOB_GUID_TYPE *Hob = FindMemoryTypeHob(Firmware);
  if (Hob == nullptr) Fail("platform memory type HOB missing", EFI_NOT_FOUND);
  static UINT32 Counts[kMaxMemoryTypeEntries * 2];
  const UINTN Size = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  if (Size > sizeof(Counts)) Fail("platform memory type HOB too large", EFI_BAD_BUFFER_SIZE);
  Firmware->BootServices->CopyMem(Counts, Hob + 1, Size);
  BOOLEAN Found = FALSE;
  for (UINTN i = 0; i < Size / (2 * sizeof(UINT32)) && Counts[2 * i] < kFirstMemoryTypeEnd; ++i) {
    if (Counts[2 * i] == kRuntimeServicesDataType) {
      Counts[2 * i + 1] = Config.MemoryTypeRuntimeData;
      Found = TRUE;
    }
  }
  if (!Found) Fail("platform memory type HOB lacks RuntimeServicesData", EFI_NOT_FOUND);
  EFI_STATUS Status = Runtime->SetVariable(u"MemoryTypeInformation", &MEMORY_TYPE_INFORMATION_GUID,
                                           kMemoryTypeAttributes, Size, Counts);
  if (EFI_ERROR(Status)) Fail("platform MemoryTypeInformation write failed", Status);
  Written = 1;
  Status = Runtime->SetVariable(kMemoryTypeWrittenMarker, &E2E_VARIABLE_GUID, kMemoryTypeAttributes, sizeof(Written),
                                &Written);
  if (EFI_ERROR(Status)) Fail("platform memory type marker write failed", Status);
  E2eLine("platform MemoryTypeInformation written");
}

// A variable the platform owns, as the configuration gives its bytes.
VOID WriteVendorVariable(const CHAR16 *Name, const UINT8 *Bytes, UINTN Size, const CHAR8 *Written) {
  if (Size == 0) return;
  EFI_STATUS Status =
      Firmware->RuntimeServices->SetVariable(Name, &VENDOR_VARIABLE_GUID, kPlatformVariableAttributes, Size, Bytes);
  if (EFI_ERROR(Status)) Fail("platform vendor variable write failed", Status);
  E2eLine(Written);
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
  WriteVendorVariable(u"Velnor_UefiBootOrder", Config.VendorBootOrder, Config.VendorBootOrderSize,
                      "platform Velnor_UefiBootOrder written");
  WriteVendorVariable(u"Velnor_BootOptions", Config.VendorBootOptions, Config.VendorBootOptionsSize,
                      "platform Velnor_BootOptions written");
  if (Config.BootOrderSize != 0) {
    Status = Runtime->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, kPlatformVariableAttributes, Config.BootOrderSize,
                                  Config.BootOrder);
    if (EFI_ERROR(Status)) Fail("platform BootOrder write failed", Status);
    E2eLine("platform BootOrder written");
  }
  for (UINTN i = 0; i < Config.LongNamedVariableCount; ++i) {
    // Names no fixed buffer of a store walk holds; each length its own name.
    static CHAR16 Name[kMaxLongNameChars + 1];
    const UINTN Chars = Config.LongNameChars[i];
    for (UINTN c = 0; c < Chars; ++c) Name[c] = CHAR16(u'a' + i);
    Name[Chars] = 0;
    const UINT8 Byte = 1;
    Status = Runtime->SetVariable(Name, &E2E_VARIABLE_GUID, kPlatformVariableAttributes, sizeof Byte, &Byte);
    if (EFI_ERROR(Status)) Fail("platform long-named variable write failed", Status);
    E2eLine("platform long-named variable written");
  }
  if (Config.LaunchesPerStart != 0) {
    Status = Runtime->SetVariable(E2E_LAUNCHES_PER_START_NAME, &E2E_VARIABLE_GUID,
                                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                  sizeof Config.LaunchesPerStart, &Config.LaunchesPerStart);
    if (EFI_ERROR(Status)) Fail("platform launch count write failed", Status);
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
  if (Config.HasMemoryTypeRuntimeData) StoreChangedMemoryTypeCounts();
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
  Status = WatchResets();
  if (EFI_ERROR(Status)) Fail("platform reset watch failed", Status);
  Status = Config.PcdTrace ? TracePcdProtocols(BootServices) : InterceptPcdProtocols(BootServices);
  if (EFI_ERROR(Status)) Fail("platform PCD interception failed", Status);
  if (Config.NoVendorServices) {
    E2eLine("platform vendor services left out");
  } else {
    Status = InstallVendorServices(BootServices);
    if (EFI_ERROR(Status)) Fail("platform vendor services not installed", Status);
  }
  if (Config.StorageSecurity) {
    Status = InstallStorageSecurityDevice(BootServices);
    if (EFI_ERROR(Status)) Fail("platform storage security device not installed", Status);
    E2eLine("platform storage security device installed");
  }
  if (Config.LoadFileRamDisk) {
    Status = InstallLoadFileDevice(BootServices, Self->DeviceHandle);
    if (EFI_ERROR(Status)) Fail("platform Load File device not installed", Status);
  }
  E2eLine("platform ready");
  return EFI_SUCCESS;
}
