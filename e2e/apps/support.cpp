/*
 * Writes text, numbers and GUIDs one character at a time to an I/O port, and wraps the firmware
 * services the test apps need for variables, volumes, image loading and power-off. Each printer
 * ends in PutChar, so output needs no firmware service and works as soon as an app starts. Nothing
 * is buffered or remembered between calls, and a line built from pieces is whole only once E2eEnd
 * has run. LoadImageFromOwnVolume gets its path from FileDevicePath, which relies on
 * DevicePathSize to measure and check the device's own path.
 */
#include "e2e/apps/support.h"

#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"

namespace {
constexpr UINT16 kDebugConsolePort = 0x402;
// QEMU's isa-debug-exit device, which the runner adds where the firmware
// cannot power off (U-Boot's ResetSystem(EfiResetShutdown) never returns).
// QEMU exits with status (value << 1) | 1: 16 gives 33, which QEMU gives for
// nothing else, so the runner can tell this from a crash. Without the device
// the write goes nowhere.
constexpr UINT16 kDebugExitPort = 0xF4;
constexpr UINT32 kDebugExitValue = 16;
constexpr UINTN kMaxDevicePathSize = 0x10000;

VOID PutChar(CHAR8 c) { __asm__ __volatile__("outb %0, %1" : : "a"(c), "Nd"(kDebugConsolePort)); }

// A node's length is a little-endian 16-bit field in bytes 2 and 3, header included. It is put
// together from bytes because a node may start at an odd address: 0x04, 0x01 gives 0x0104, or 260.
UINT16 NodeLength(const UINT8 *Node) { return UINT16(Node[2] | (Node[3] << 8)); }

VOID CopyBytes(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) Destination[i] = Source[i];
}
}  // namespace

VOID DebugPrint(const CHAR8 *Text) {
  while (*Text) PutChar(*Text++);
}

VOID DebugPrintWide(const CHAR16 *Text) {
  for (; *Text; ++Text) PutChar(*Text >= 0x20 && *Text < 0x7F ? CHAR8(*Text) : '?');
}

VOID DebugPrintUtf16(const CHAR16 *Text, UINTN MaxUnits) {
  for (UINTN i = 0; i < MaxUnits && Text[i] != 0; ++i) {
    UINT32 Code = Text[i];
    // The limit is tested before the next unit is read, so a high surrogate in the last allowed
    // place never reads past MaxUnits. For the pair D83D DE00 the sum is 0x10000 + 0xF400 + 0x200
    // = 0x1F600, and the extra step of i skips the low half.
    if (Code >= 0xD800 && Code < 0xDC00 && i + 1 < MaxUnits && Text[i + 1] >= 0xDC00 && Text[i + 1] < 0xE000) {
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      ++i;
    } else if (Code >= 0xD800 && Code < 0xE000) {
      // Only this one unit is consumed, so whatever follows a lone surrogate is still decoded on
      // its own.
      Code = 0xFFFD;
    }
    if (Code < 0x80) {
      PutChar(CHAR8(Code));
    } else if (Code < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29). The
      // longer forms below split the code in the same way, six bits to each trailing byte.
      PutChar(CHAR8(0xC0 | (Code >> 6)));
      PutChar(CHAR8(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
      PutChar(CHAR8(0xE0 | (Code >> 12)));
      PutChar(CHAR8(0x80 | ((Code >> 6) & 0x3F)));
      PutChar(CHAR8(0x80 | (Code & 0x3F)));
    } else {
      PutChar(CHAR8(0xF0 | (Code >> 18)));
      PutChar(CHAR8(0x80 | ((Code >> 12) & 0x3F)));
      PutChar(CHAR8(0x80 | ((Code >> 6) & 0x3F)));
      PutChar(CHAR8(0x80 | (Code & 0x3F)));
    }
  }
}

VOID DebugPrintGuid(const EFI_GUID *Guid) {
  auto Hex = [](UINT64 Value, int Digits) {
    // Starts at the highest digit, so leading zeros are kept: four digits use shifts 12, 8, 4 and
    // 0.
    for (int shift = 4 * (Digits - 1); shift >= 0; shift -= 4) PutChar("0123456789ABCDEF"[(Value >> shift) & 0xF]);
  };
  Hex(Guid->Data1, 8);
  PutChar('-');
  Hex(Guid->Data2, 4);
  PutChar('-');
  Hex(Guid->Data3, 4);
  PutChar('-');
  // Data4 is a byte array and is printed in memory order, while the three fields before it are
  // printed as numbers.
  Hex(Guid->Data4[0], 2);
  Hex(Guid->Data4[1], 2);
  PutChar('-');
  for (int i = 2; i < 8; ++i) Hex(Guid->Data4[i], 2);
}

VOID DebugPrintHex(UINT64 Value) {
  DebugPrint("0x");
  for (int shift = 60; shift >= 0; shift -= 4) PutChar("0123456789abcdef"[(Value >> shift) & 0xF]);
}

VOID DebugPrintBytes(const VOID *Bytes, UINTN Size) {
  const UINT8 *b = static_cast<const UINT8 *>(Bytes);
  for (UINTN i = 0; i < Size; ++i) {
    PutChar("0123456789abcdef"[b[i] >> 4]);
    PutChar("0123456789abcdef"[b[i] & 0xF]);
  }
}

VOID DebugPrintDecimal(UINT64 Value) {
  // The largest 64-bit value has 20 decimal digits, so 21 places are enough. Digits are produced
  // lowest first and then printed backwards; the do-while makes zero print as "0" instead of
  // nothing.
  CHAR8 Digits[21];
  int n = 0;
  do {
    Digits[n++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (n > 0) PutChar(Digits[--n]);
}

VOID E2eBegin() { DebugPrint(E2E_PREFIX); }

VOID E2eEnd() { PutChar('\n'); }

VOID E2eLine(const CHAR8 *Text) {
  E2eBegin();
  DebugPrint(Text);
  E2eEnd();
}

VOID E2eStatusLine(const CHAR8 *Text, EFI_STATUS Status) {
  DebugPrint(E2E_PREFIX);
  DebugPrint(Text);
  PutChar(' ');
  DebugPrintHex(Status);
  PutChar('\n');
}

VOID PowerOff(EFI_SYSTEM_TABLE *SystemTable) {
  // This must come before ResetSystem, which may never return and would then leave the exit device
  // unused.
  __asm__ __volatile__("outl %0, %1" : : "a"(kDebugExitValue), "Nd"(kDebugExitPort));
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // A firmware that ignores the request must not let the run fall through
  // into whatever called us.
  for (;;) __asm__ __volatile__("hlt");
}

VOID *GetVariableAlloc(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Name, const EFI_GUID *Guid, UINTN *Size,
                       UINT32 *Attributes) {
  UINTN Needed = 0;
  // A size of zero with no buffer only asks for the size. EFI_BUFFER_TOO_SMALL is therefore the
  // one answer that says there is data to fetch; any other status ends in a null return with *Size
  // untouched.
  EFI_STATUS Status = SystemTable->RuntimeServices->GetVariable(Name, Guid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  VOID *Buffer = nullptr;
  // One spare byte so that an empty variable still gets a buffer of its own.
  if (EFI_ERROR(SystemTable->BootServices->AllocatePool(EfiBootServicesData, Needed + 1, &Buffer))) return nullptr;
  *Size = Needed;
  // Size goes in as the capacity and comes back as the bytes read. Should the variable have grown
  // since the first call, this read fails and the buffer is released here, so callers must judge
  // by the pointer and not by *Size.
  Status = SystemTable->RuntimeServices->GetVariable(Name, Guid, Attributes, Size, Buffer);
  if (EFI_ERROR(Status)) {
    SystemTable->BootServices->FreePool(Buffer);
    return nullptr;
  }
  return Buffer;
}

EFI_FILE_PROTOCOL *OpenVolumeRootOf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface)))
    return nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) return nullptr;
  return Root;
}

EFI_STATUS LoadImageFromOwnVolume(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle, const CHAR16 *FileName,
                                  EFI_HANDLE *Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(BootServices, Self->DeviceHandle, FileName);
  // Every failure in building the path is reported as EFI_NOT_FOUND, a failed allocation included.
  if (Path == nullptr) return EFI_NOT_FOUND;
  // With no source buffer given, the firmware reads the image from Path; FALSE means this is not a
  // boot manager's request. Path belongs to this function, so it is freed whether or not the load
  // worked.
  Status = BootServices->LoadImage(FALSE, ImageHandle, Path, nullptr, 0, Image);
  BootServices->FreePool(Path);
  return Status;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathSize) {
    const UINT8 *Node = Bytes + Offset;
    UINT16 Length = NodeLength(Node);
    // A length below the four header bytes would stall the walk, with zero repeating the same node
    // forever. Rejecting it guarantees that each pass moves forward.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Offset + Length > kMaxDevicePathSize) return 0;
    Offset += Length;
    // Only End Entire stops the walk. A node that merely ends one instance is stepped over, so a
    // path of several instances is measured as a whole.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Offset;
  }
  return 0;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device,
                                         const CHAR16 *FileName) {
  VOID *DeviceInterface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &DeviceInterface)))
    return nullptr;
  UINTN DeviceSize = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DeviceInterface));
  if (DeviceSize == 0) return nullptr;
  DeviceSize -= sizeof(EFI_DEVICE_PATH_PROTOCOL);

  // Starts at one unit for the terminator, which is part of the node. A name of 6 characters gives
  // 14 bytes and a file node of 18.
  UINTN NameSize = sizeof(CHAR16);
  for (const CHAR16 *c = FileName; *c; ++c) NameSize += sizeof(CHAR16);
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  // The node's length field has 16 bits, so a longer name could not be described.
  if (FileNodeSize > 0xFFFF) return nullptr;

  VOID *Buffer = nullptr;
  UINTN Total = DeviceSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Total, &Buffer))) return nullptr;

  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  CopyBytes(Out, static_cast<const UINT8 *>(DeviceInterface), DeviceSize);
  UINT8 *FileNode = Out + DeviceSize;
  FileNode[0] = MEDIA_DEVICE_PATH;
  FileNode[1] = MEDIA_FILEPATH_DP;
  FileNode[2] = UINT8(FileNodeSize);
  FileNode[3] = UINT8(FileNodeSize >> 8);
  // The device's path may have an odd length, which puts the name at an odd address; copying bytes
  // avoids unaligned CHAR16 writes. NameSize covers the terminator too.
  CopyBytes(FileNode + 4, reinterpret_cast<const UINT8 *>(FileName), NameSize);
  UINT8 *End = FileNode + FileNodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End[3] = 0;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}
