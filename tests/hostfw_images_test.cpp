// Image services of the simulated platform: what LoadImage refuses, what the
// loaded image says of where it came from, and an image Secure Boot refused.
#include <gtest/gtest.h>

#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "uefi/protocols/loaded_image.h"

namespace {

using hostfw::Bytes;

// Loads small built PE images through LoadImage and checks the status, the handle, the loaded
// image protocol and the platform's own records. Load passes the bytes and an optional device path
// to the boot service, and LoadedImage then reads the interface straight from the handle database.
// Images that load are unloaded again within the same test. A header refusal gives no handle, but
// a security refusal returns an error together with a live handle, which must also be unloaded.
class HostfwImagesTest : public hostfw::PlatformTest {
 protected:
  EFI_STATUS Load(Bytes image, const Bytes &path, EFI_HANDLE *handle) {
    // An empty path stands for a null pointer, the case of a caller that gives no device path. The
    // const_cast is there because the service takes a non-const pointer.
    auto *p = path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(path.data()));
    return platform.BootServices()->LoadImage(FALSE, platform.ImageHandle(), p, image.data(), image.size(), handle);
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE handle) {
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
        platform.handles.Interface(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  }
};

// Works on a copy, so one good image can serve many cases. The patch overwrites bytes and never
// grows the image, so offset plus patch length must stay within it.
Bytes With(Bytes b, size_t offset, Bytes patch) {
  std::copy(patch.begin(), patch.end(), b.begin() + offset);
  return b;
}

// The stock firmware's answers, observed: every refusal is EFI_UNSUPPORTED.
TEST_F(HostfwImagesTest, LoadImageChecksThePeHeadersAsTheStockFirmwareDoes) {
  const Bytes app = hostfw::BuildPeImage({.Payload = Bytes(0x300, 0xC3)});
  // The PE signature takes 4 bytes, and the COFF header after it begins with the 16-bit machine
  // type. Patches there are little-endian: {0x64, 0xAA} stores 0xAA64.
  const size_t coff = hostfw::kPeHeaderOffset + 4;
  // The COFF header is 20 bytes long, and the optional header behind it starts with its magic.
  const size_t optional = coff + 20;
  struct Case {
    const char *Name;
    // Most bad images are the good one with a single change: a patch of a few bytes or a shortened
    // copy. The one cut at optional + 40 still has its magic but not the rest of that header.
    Bytes Image;
    EFI_STATUS Status;
  } cases[] = {
      {"x64 application", app, EFI_SUCCESS},
      {"x64 boot service driver", hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiBootServiceDriver}),
       EFI_SUCCESS},
      {"x64 runtime driver", hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiRuntimeDriver}), EFI_SUCCESS},
      {"IA32 application", hostfw::BuildPeImage({.Magic = hostfw::kPe32Magic, .Machine = hostfw::kMachineI386}),
       EFI_SUCCESS},
      {"EBC application", With(app, coff, {0xBC, 0x0E}), EFI_SUCCESS},
      {"ARM64 application", With(app, coff, {0x64, 0xAA}), EFI_UNSUPPORTED},
      {"Windows console subsystem", hostfw::BuildPeImage({.Subsystem = 3}), EFI_UNSUPPORTED},
      {"last byte cut off", Bytes(app.begin(), app.end() - 1), EFI_UNSUPPORTED},
      {"cut inside the headers", Bytes(app.begin(), app.begin() + 0x150), EFI_UNSUPPORTED},
      {"cut inside the optional header", Bytes(app.begin(), app.begin() + optional + 40), EFI_UNSUPPORTED},
      {"cut inside the MS-DOS header", Bytes(app.begin(), app.begin() + 0x30), EFI_UNSUPPORTED},
      {"unknown optional header magic", With(app, optional, {0x07, 0x01}), EFI_UNSUPPORTED},
      {"no MZ", With(app, 0, {'M', 'Y'}), EFI_UNSUPPORTED},
      {"no PE signature", With(app, hostfw::kPeHeaderOffset, {'P', 'F'}), EFI_UNSUPPORTED},
      {"zeros", Bytes(4096, 0), EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(Load(c.Image, {}, &handle), c.Status);
    // Here a handle appears exactly when the load succeeds, so a refused image leaves nothing to
    // unload.
    EXPECT_EQ(handle != nullptr, c.Status == EFI_SUCCESS);
    if (handle != nullptr) EXPECT_EQ(platform.BootServices()->UnloadImage(handle), EFI_SUCCESS);
  }
  // Every image loaded above was unloaded, so a count above zero would mean that a refusal or an
  // unload left one behind.
  EXPECT_EQ(platform.images.LiveImages(), 0u);
}

TEST_F(HostfwImagesTest, TheLoadedImageNamesTheDeviceThePathResolvesToAndTheRest) {
  const Bytes disk = hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 3)});
  // The device needs to be registered before the loads, since its path is what the image paths are
  // matched against.
  EFI_HANDLE device = platform.AddHandle(disk);
  const Bytes file = hostfw::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  struct Case {
    const char *Name;
    Bytes Path;
    // Null when no registered device path matches the start of the image's path.
    EFI_HANDLE Device;
    // When a device matches, only the nodes after its own remain, here the file node. Without a
    // match the whole path is kept.
    Bytes FilePath;  // empty: NULL
  } cases[] = {
      {"path through the device", hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 3), file}), device,
       hostfw::Path({file})},
      {"path of no device", hostfw::Path({hostfw::PciNode(0, 9), file}), nullptr,
       hostfw::Path({hostfw::PciNode(0, 9), file})},
      {"no path", {}, nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Load(hostfw::BuildPeImage(), c.Path, &handle), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImage(handle);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->DeviceHandle, c.Device);
    // A missing path has to be a null pointer, so it is compared as one and not read as path
    // bytes.
    if (c.FilePath.empty())
      EXPECT_EQ(li->FilePath, nullptr);
    else
      EXPECT_EQ(hostfw::PathBytes(li->FilePath), c.FilePath);
    // The record holds the full path even where FilePath was shortened. It is the last entry only
    // until the next load.
    EXPECT_EQ(platform.images.Loads.back().DevicePath, c.Path);  // what the caller handed over
    EXPECT_EQ(platform.BootServices()->UnloadImage(handle), EFI_SUCCESS);
  }
}

TEST_F(HostfwImagesTest, AnImageSecureBootRefusedIsNeverStartedAndStaysUntilUnloaded) {
  // Set before loading, because the verdict is given by LoadImage and StartImage only repeats it.
  platform.images.RefuseAll(EFI_SECURITY_VIOLATION);
  bool ran = false;
  // Gives any image a start routine that leaves a trace, so a start that slipped through would
  // show in the flag.
  platform.images.DefineDefault({.OnStart = [&](hostfw::ImageRun &) {
    ran = true;
    return EFI_SUCCESS;
  }});
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(hostfw::BuildPeImage(), {}, &handle), EFI_SECURITY_VIOLATION);
  // Unlike a refusal for bad headers, this error comes with a handle that the caller owns.
  ASSERT_NE(handle, nullptr);
  UINTN exitSize = 99;
  EXPECT_EQ(platform.BootServices()->StartImage(handle, &exitSize, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(ran);
  // The refused start is not recorded as a run either.
  EXPECT_TRUE(platform.images.Runs.empty());
  EXPECT_TRUE(platform.images.IsLive(handle));
  // Asking again changes nothing; unloading ends it.
  EXPECT_EQ(platform.BootServices()->StartImage(handle, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(platform.BootServices()->UnloadImage(handle), EFI_SUCCESS);
  EXPECT_FALSE(platform.images.IsLive(handle));
}

}  // namespace
