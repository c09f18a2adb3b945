#include "bench/host_platforms.h"

#include <string>

#include "core/file_buffer.h"
#include "core/pool.h"
#include "devpath/image_retrieval.h"
#include "hostfw/memory_types.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/text.h"
#include "hostfw/usb_devices.h"
#include "loadopt/load_option.h"
#include "recovery/launch_recovery.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace bench {

namespace {

using hostfw::Bytes;

const std::u16string kWindowsBootManager = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string kRecoveryLoader = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";

// Distinct PCI locations for up to 4096 devices of one kind: a bridge per 256
// devices, then function and device.
Bytes DevicePrefix(uint8_t Root, size_t Index) {
  // Root separates the kinds of device, so equal indexes of two kinds never share a path. Index
  // 300 gives bridge 0x11, function 4 and device 5; index 4095 gives bridge 0x1F, the last device
  // number PCI has.
  return hostfw::Cat({hostfw::AcpiRootNode(), hostfw::PciNode(Root, uint8_t(0x10 + Index / 256)),
                      hostfw::PciNode(uint8_t(Index % 8), uint8_t(Index / 8 % 32))});
}

Bytes Le32(UINT32 Value) { return {UINT8(Value), UINT8(Value >> 8), UINT8(Value >> 16), UINT8(Value >> 24)}; }

// Boot#### bytes as the firmware's own boot manager stores them.
Bytes LoadOptionBytes(const std::u16string &Description, const Bytes &Path) {
  // The UEFI load option layout: 32-bit attributes, a 16-bit length, the description, then the
  // path. The length counts the path alone, low byte first, so a path must stay below 64 KiB.
  Bytes B = Le32(LOAD_OPTION_ACTIVE);
  B.push_back(UINT8(Path.size()));
  B.push_back(UINT8(Path.size() >> 8));
  for (const Bytes &Part : {hostfw::U16Bytes(Description), Path}) B.insert(B.end(), Part.begin(), Part.end());
  return B;
}

// Four upper-case hex digits, highest first, as UEFI names these variables: 26 becomes Boot001A.
// Numbers above 0xFFFF would lose their upper bits and repeat a name.
std::u16string BootName(size_t Number) {
  static const char16_t Hex[] = u"0123456789ABCDEF";
  std::u16string Name = u"Boot";
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name += Hex[(Number >> Shift) & 0xF];
  return Name;
}

// Options of other devices; none is equal to a launch record.
void StoreBootOptions(hostfw::Platform &platform, size_t Count) {
  std::vector<UINT8> Order;
  for (size_t Number = 0; Number < Count; ++Number) {
    const Bytes Path = hostfw::Cat({DevicePrefix(2, Number), hostfw::FileNode(u"EFI\\BOOT\\BOOTX64.EFI"),
                                    hostfw::EndEntire()});
    platform.SetVariable(BootName(Number), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                         LoadOptionBytes(u"UEFI Misc Device " + std::u16string(1, u'A' + Number % 26), Path));
    // BootOrder is an array of 16-bit numbers, low byte first. Descriptions repeat after 26
    // options, but the device path still tells the options apart.
    Order.push_back(UINT8(Number));
    Order.push_back(UINT8(Number >> 8));
  }
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Order);
}

// The stock virtual-machine firmware's console: 30 modes, 1280x800 current,
// 2560x1600 the largest and last.
std::vector<hostfw::GraphicsMode> ConsoleModes() {
  std::vector<hostfw::GraphicsMode> Modes = {{1280, 800}, {640, 480}, {800, 480}, {800, 600}};
  // Adds 25 modes to the first four, the last of them 2176x1344. They all stay below the mode
  // appended afterwards, which is therefore the largest.
  for (UINT32 i = 0; Modes.size() < 29; ++i) Modes.push_back({1024 + 48 * i, 768 + 24 * i});
  Modes.push_back({2560, 1600});
  return Modes;
}

// Counts that this boot used exactly as stored: nothing to write back.
void InstallSteadyMemoryTypeInformation(hostfw::Platform &platform) {
  // The same array serves as both sets of counts and as the stored variable, so the three cannot
  // drift apart when a number is edited.
  const std::vector<UINT8> Counts = hostfw::MemoryTypeArray(
      {{EfiACPIReclaimMemory, 0x20}, {EfiACPIMemoryNVS, 0x80}, {EfiReservedMemoryType, 0x80},
       {EfiRuntimeServicesCode, 0x100}, {EfiRuntimeServicesData, 0x100}, {EfiBootServicesCode, 0x800},
       {EfiBootServicesData, 0xC00}});
  hostfw::InstallMemoryTypeInformation(platform, BOOT_WITH_FULL_CONFIGURATION, Counts, Counts);
  platform.SetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Counts);
}

// Pool high-water: live bytes only ever drop at a free, so the most held at
// once is what is live just before a free, or at the end.
hostfw::Platform *Watched = nullptr;
// These are globals because the replaced firmware entries are plain functions with no argument
// that could carry a watch.
size_t WatchedPeak = 0;
EFI_FREE_POOL PlatformFreePool = nullptr;
EFI_FREE_PAGES PlatformFreePages = nullptr;

void SamplePeak() {
  const size_t Live = LivePoolBytes(*Watched);
  if (Live > WatchedPeak) WatchedPeak = Live;
}

EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  // The sample has to come before the free. If 100 bytes are live, 40 are freed and 20 are
  // allocated again, the peak of 100 is visible only at this point.
  SamplePeak();
  return PlatformFreePool(Buffer);
}

EFI_STATUS EFIAPI WatchedFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  SamplePeak();
  return PlatformFreePages(Memory, Pages);
}

// Redirects the two free entries for as long as the object lives and puts them back on every way
// out of the scope. It cannot be copied, because the first copy destroyed would end the watch for
// the other.
class PeakWatch {
 public:
  explicit PeakWatch(hostfw::Platform &platform) : Boot(*platform.BootServices()) {
    Watched = &platform;
    // Starts from what is already live, so the peak is an absolute figure and includes bytes held
    // before the launch.
    WatchedPeak = LivePoolBytes(platform);
    PlatformFreePool = Boot.FreePool;
    PlatformFreePages = Boot.FreePages;
    Boot.FreePool = WatchedFreePool;
    Boot.FreePages = WatchedFreePages;
  }
  ~PeakWatch() {
    Boot.FreePool = PlatformFreePool;
    Boot.FreePages = PlatformFreePages;
    Watched = nullptr;
  }
  PeakWatch(const PeakWatch &) = delete;
  PeakWatch &operator=(const PeakWatch &) = delete;

  size_t Peak() {
    // Catches growth since the last free. The watch must still be alive, as its destructor clears
    // the platform pointer that the sample reads.
    SamplePeak();
    return WatchedPeak;
  }

 private:
  EFI_BOOT_SERVICES &Boot;
};

}  // namespace

// The sizes of each kind must rise, since the printed table divides by the difference between
// neighbours. The static vector lets callers keep references to it.
const std::vector<GrowthInfo> &Growths() {
  static const std::vector<GrowthInfo> All = {
      {Growth::FileSystemVolumes, "file-system volumes", {1, 10, 100, 1000}},
      {Growth::BootOptions, "BootOrder options", {1, 10, 100}},
      {Growth::BlockDevices, "other block devices", {1, 10, 100}},
  };
  return All;
}

// The size of the volume kind includes the volume with the loaders, so size 1 adds no other
// volume. Block devices come on top of the loaders' disk: size 1 adds one. The kinds that are not
// growing keep a single boot option and no extra devices.
void BuildPlatform(hostfw::Platform &platform, Growth growth, size_t size) {
  platform.StartDriver();
  platform.statusCodes.Install();
  platform.graphics.Install(ConsoleModes());
  InstallSteadyMemoryTypeInformation(platform);
  StoreBootOptions(platform, growth == Growth::BootOptions ? size : 1);

  // Created first, so they come first in the firmware's handle order.
  if (growth == Growth::FileSystemVolumes)
    for (size_t i = 0; i + 1 < size; ++i)
      platform.files.AddVolume(hostfw::Cat({DevicePrefix(0, i), hostfw::GptPartitionNode(1, 2048, 65536, UINT8(i)),
                                            hostfw::EndEntire()}),
                               {});
  if (growth == Growth::BlockDevices)
    for (size_t i = 0; i < size; ++i)
      platform.disks.AddDisk(hostfw::Cat({DevicePrefix(1, i), hostfw::EndEntire()}), Bytes(4096, 0));

  // The two payloads differ in their second byte, so the two loaders are different files.
  const Bytes RecoveryLoaderImage = hostfw::BuildPeImage({.Payload = {0xC3, 'R'}});
  const Bytes BootManagerImage = hostfw::BuildPeImage({.Payload = {0xC3, 'W'}});
  // Device 4 lies below the bridges of DevicePrefix, which begin at 0x10, so this disk cannot
  // collide with an added device.
  EFI_HANDLE Disk = platform.disks.AddGptDisk(hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 4)}));
  platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{kWindowsBootManager, BootManagerImage},
                                                        {kRecoveryLoader, RecoveryLoaderImage}}},
                              4096);
  platform.images.DefineDefault({});
}

// Page allocations are in the same list and are told apart by a nonzero page count; they are left
// out of the sum.
size_t LivePoolBytes(const hostfw::Platform &platform) {
  size_t Bytes = 0;
  for (const hostfw::Allocation &A : platform.pool.Outstanding())
    if (A.Pages == 0) Bytes += A.Size;
  return Bytes;
}

const std::vector<size_t> &UsbSearchSizes() {
  static const std::vector<size_t> Sizes = {1, 2, 4, 8};
  return Sizes;
}

void BuildUsbSearchPlatform(hostfw::Platform &platform, size_t volumesPerStick) {
  platform.StartDriver();
  const Bytes Controller = hostfw::Cat({hostfw::AcpiRootNode(), hostfw::PciNode(0, 0x14)});
  platform.usb.AddHostController(hostfw::Cat({Controller, hostfw::EndEntire()}));
  for (UINT8 Port : {1, 2}) {
    const Bytes StickPath =
        hostfw::Path({Controller, hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0})});
    EFI_HANDLE Stick = platform.disks.AddGptDisk(StickPath, {.Blocks = 4096 + 2048 * volumesPerStick, .Removable = true});
    platform.usb.InstallDevice(Stick, hostfw::UsbStick(0x0781, 0x5567, Port == 1 ? u"A" : u"B"));
    for (size_t i = 0; i < volumesPerStick; ++i) platform.disks.AddGptVolume(Stick);
  }
}

namespace {
// The calls, per service and in all, and the allocations made since the
// marks were taken.
void CountSince(const hostfw::Platform &platform, size_t FirstCall, size_t FirstAllocation, LaunchCost *Cost) {
  const std::vector<hostfw::ServiceCall> &Calls = platform.calls.All();
  for (size_t i = FirstCall; i < Calls.size(); ++i) ++Cost->PerService[Calls[i].Service];
  Cost->Calls = Calls.size() - FirstCall;
  Cost->Allocations = platform.pool.AllocationCount() - FirstAllocation;
}
}  // namespace

LaunchCost MeasureUsbSearch(hostfw::Platform &platform) {
  LaunchCost Cost;
  const size_t FirstCall = platform.calls.All().size();
  const size_t FirstAllocation = platform.pool.AllocationCount();
  Cost.PoolBefore = LivePoolBytes(platform);
  const Bytes AnyUsb =
      hostfw::Path({hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
  {
    PeakWatch Watch(platform);
    EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
    UINTN Size = 0;
    FILE_BUFFER Image = FindBootImage(hostfw::AsPath(AnyUsb), &FullPath, &Size);
    Cost.Result = Image.Data == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
    FileBufferFree(&Image);
    PoolFree(FullPath);
    Cost.PoolPeak = Watch.Peak();
  }
  Cost.PoolAfter = LivePoolBytes(platform);
  CountSince(platform, FirstCall, FirstAllocation, &Cost);
  return Cost;
}

LaunchCost MeasureLaunch(hostfw::Platform &platform) {
  LaunchCost Cost;
  const size_t FirstCall = platform.calls.All().size();
  const size_t FirstAllocation = platform.pool.AllocationCount();
  const size_t FirstRun = platform.images.Runs.size();
  Cost.PoolBefore = LivePoolBytes(platform);
  {
    PeakWatch Watch(platform);
    Cost.Result = LaunchRecovery();
    Cost.PoolPeak = Watch.Peak();
  }
  Cost.PoolAfter = LivePoolBytes(platform);
  CountSince(platform, FirstCall, FirstAllocation, &Cost);
  Cost.ImagesStarted = platform.images.Runs.size() - FirstRun;
  return Cost;
}

}  // namespace bench
