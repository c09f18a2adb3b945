#include "devpath/image_retrieval.h"

#include "core/debug_log.h"
#include "core/file_buffer.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "devpath/load_file_expansion.h"
#include "devpath/volume_root.h"
#include "uefi/protocols/file.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/load_file.h"
#include "uefi/protocols/simple_file_system.h"

namespace {

constexpr UINT16 MZ_SIGNATURE = 0x5A4D;
constexpr UINT32 PE_SIGNATURE = 0x00004550;
constexpr UINT16 PE32_MAGIC = 0x10B;
constexpr UINT16 PE32_PLUS_MAGIC = 0x20B;
constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINTN MIN_DOS_HEADER_SIZE = 64;
constexpr UINTN DOS_PE_OFFSET_FIELD = 0x3C;
// Signature, COFF header and a PE32+ optional header with its 16 directories.
constexpr UINTN PE32_PLUS_NT_HEADERS_SIZE = 264;
constexpr UINTN PE_MAGIC_OFFSET = 0x18;
constexpr UINTN PE_SUBSYSTEM_OFFSET = 0x5C;
constexpr UINTN FIRMWARE_FILE_NODE_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);

// Closes a file handle when its scope ends, so every way out of the walk
// leaves nothing open.
class FILE_HOLDER {
 public:
  explicit FILE_HOLDER(EFI_FILE_PROTOCOL *File) : File(File) {}
  FILE_HOLDER(const FILE_HOLDER &) = delete;
  FILE_HOLDER &operator=(const FILE_HOLDER &) = delete;
  ~FILE_HOLDER() { Reset(nullptr); }
  EFI_FILE_PROTOCOL *Get() const { return File; }
  VOID Reset(EFI_FILE_PROTOCOL *Next) {
    if (File != nullptr) File->Close(File);
    File = Next;
  }

 private:
  EFI_FILE_PROTOCOL *File;
};

// What a source read. A source answers TRUE when it settled the path: with
// data, or with none when the path names a directory.
struct FILE_DATA {
  FILE_BUFFER Buffer;
  UINTN Size = 0;
};

// The firmware file the path names, as its PE32 section, else whole.
BOOLEAN ReadFromFirmwareVolume(const EFI_DEVICE_PATH_PROTOCOL *Path, FILE_DATA &Out) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = LocateDeviceOnPath(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, Path, &Remaining);
  if (Volume == nullptr || !DevPathIsNodeKind(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      DevPathNodeLength(Remaining) < FIRMWARE_FILE_NODE_SIZE)
    return FALSE;
  auto *Fv = HandleInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  if (Fv == nullptr) return FALSE;
  EFI_GUID Name;
  MemCopy(&Name, reinterpret_cast<const UINT8 *>(Remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof Name);

  UINT32 AuthenticationStatus = 0;
  PoolPtr<VOID> Buffer;
  UINTN Size = 0;
  EFI_STATUS Status =
      Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, Buffer.OutPtr(), &Size, &AuthenticationStatus);
  if (Status != EFI_SUCCESS || !Buffer) {
    EFI_FV_FILETYPE FoundType = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    Size = 0;
    Status = Fv->ReadFile(Fv, &Name, Buffer.OutPtr(), &Size, &FoundType, &Attributes, &AuthenticationStatus);
    // A buffer a failed read left behind is released with the holder.
    if (Status != EFI_SUCCESS || !Buffer) return FALSE;
  }
  Out.Buffer = FileBufferOfPool(Buffer.Release());
  Out.Size = Size;
  return TRUE;
}

// The file on the volume the path starts at, opened node by node.
BOOLEAN ReadFromFileSystem(const EFI_DEVICE_PATH_PROTOCOL *Path, FILE_DATA &Out) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = LocateDeviceOnPath(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Path, &Remaining);
  if (Volume == nullptr) return FALSE;
  EFI_FILE_PROTOCOL *Root = OpenVolumeRoot(Volume);
  if (Root == nullptr) return FALSE;
  FILE_HOLDER File(Root);

  // The names are read in place from the caller's private copy of the path
  // (a second copy of its remainder would guard nothing more); the walk is
  // bounded by the remainder's own nodes.
  if (!DevPathIsValid(Remaining, 0)) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !DevPathIsEndEntire(Node); Node = DevPathNextNode(Node)) {
    if (!DevPathIsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FALSE;
    const UINT8 *NameBytes = reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    // Device path nodes are packed: behind a node of odd length the name is
    // not CHAR16-aligned, and a file system may read it as aligned text. Only
    // such a name is copied.
    PoolPtr<CHAR16> AlignedName;
    if ((reinterpret_cast<UINTN>(NameBytes) & (sizeof(CHAR16) - 1)) != 0) {
      AlignedName.Reset(static_cast<CHAR16 *>(PoolAllocCopy(DevPathNodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                                            NameBytes)));
      if (!AlignedName) return FALSE;
    }
    const CHAR16 *Name = AlignedName ? AlignedName.Get() : reinterpret_cast<const CHAR16 *>(NameBytes);
    EFI_FILE_PROTOCOL *Next = nullptr;
    const EFI_STATUS Status = File.Get()->Open(File.Get(), &Next, Name, EFI_FILE_MODE_READ, 0);
    File.Reset(EFI_ERROR(Status) ? nullptr : Next);
    if (File.Get() == nullptr) return FALSE;
  }

  UINTN InfoSize = 0;
  if (File.Get()->GetInfo(File.Get(), &EFI_FILE_INFO_ID, &InfoSize, nullptr) != EFI_BUFFER_TOO_SMALL ||
      InfoSize < SIZE_OF_EFI_FILE_INFO)
    return FALSE;
  PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(PoolAlloc(InfoSize)));
  if (!Info || EFI_ERROR(File.Get()->GetInfo(File.Get(), &EFI_FILE_INFO_ID, &InfoSize, Info.Get()))) return FALSE;

  // A directory settles the path: no other source holds a file under it.
  if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) return TRUE;
  const UINTN FileSize = Info->FileSize;
  FILE_BUFFER Buffer = FileBufferAlloc(FileSize);
  if (Buffer.Data == nullptr) return FALSE;
  UINTN ReadSize = FileSize;
  if (EFI_ERROR(File.Get()->Read(File.Get(), &ReadSize, Buffer.Data))) {
    FileBufferFree(&Buffer);
    return FALSE;
  }
  Out.Buffer = Buffer;
  Out.Size = ReadSize < FileSize ? ReadSize : FileSize;
  return TRUE;
}

// The file a Load File device hands over for the rest of the path.
BOOLEAN ReadFromLoadFile(const EFI_DEVICE_PATH_PROTOCOL *Path, FILE_DATA &Out) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Device = LocateDeviceOnPath(EFI_LOAD_FILE_PROTOCOL_GUID, Path, &Remaining);
  if (Device == nullptr) return FALSE;
  auto *LoadFile = HandleInterface<EFI_LOAD_FILE_PROTOCOL>(Device, EFI_LOAD_FILE_PROTOCOL_GUID);
  if (LoadFile == nullptr) return FALSE;
  auto *FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining);
  UINTN Size = 0;
  if (LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return FALSE;
  FILE_BUFFER Buffer = FileBufferAlloc(Size);
  if (Buffer.Data == nullptr) return FALSE;
  UINTN Loaded = Size;
  if (LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Loaded, Buffer.Data) != EFI_SUCCESS) {
    FileBufferFree(&Buffer);
    return FALSE;
  }
  Out.Buffer = Buffer;
  Out.Size = Loaded < Size ? Loaded : Size;
  return TRUE;
}

}  // namespace

BOOLEAN IsBootableImage(const VOID *Buffer, UINTN Size) {
  const UINT8 *Image = static_cast<const UINT8 *>(Buffer);
  if (Image == nullptr || Size < MIN_DOS_HEADER_SIZE) return FALSE;
  const UINT32 PeOffset = ReadLe32(Image + DOS_PE_OFFSET_FIELD);
  if (Size <= PeOffset) return FALSE;
  if (ReadLe16(Image) != MZ_SIGNATURE) return FALSE;
  if (Size - PeOffset < PE32_PLUS_NT_HEADERS_SIZE) return FALSE;
  const UINT8 *Pe = Image + PeOffset;
  if (ReadLe32(Pe) != PE_SIGNATURE) return FALSE;
  const UINT16 Magic = ReadLe16(Pe + PE_MAGIC_OFFSET);
  if (Magic != PE32_MAGIC && Magic != PE32_PLUS_MAGIC) return FALSE;
  return ReadLe16(Pe + PE_SUBSYSTEM_OFFSET) == IMAGE_SUBSYSTEM_EFI_APPLICATION;
}

FILE_BUFFER ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN *FileSize) {
  if (FilePath == nullptr || FileSize == nullptr) return {};
  // The sources read through a private copy, so nothing a device does with
  // the path it is given can reach the caller's buffer.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevPathClone(FilePath));
  if (!Path) return {};
  FILE_DATA Data;
  if (ReadFromFirmwareVolume(Path.Get(), Data) || ReadFromFileSystem(Path.Get(), Data) ||
      ReadFromLoadFile(Path.Get(), Data)) {
    *FileSize = Data.Size;
    return Data.Buffer;
  }
  *FileSize = 0;
  return {};
}

FILE_BUFFER FindBootImage(const EFI_DEVICE_PATH_PROTOCOL *OptionPath, EFI_DEVICE_PATH_PROTOCOL **FullPath,
                          UINTN *FileSize) {
  if (FullPath == nullptr || FileSize == nullptr) return {};
  EFI_DEVICE_PATH_PROTOCOL *const Entry = *FullPath;
  EFI_DEVICE_PATH_PROTOCOL *Current = Entry;
  const IMAGE_SEARCH_SCOPE Search;
  // Every path tried is kept until the search ends: one offered again ends
  // the search, however the expansion came to repeat it.
  FULL_PATH_SET Tried;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Previous = Current;
    Current = NextFullBootPath(OptionPath, Previous);
    // Without pool to keep a path, a repeat could not be told: the search
    // ends there.
    const BOOLEAN Kept = Previous == Entry || Tried.Add(Previous);
    if (Current != nullptr && (!Kept || Tried.Holds(Current) || FullPathsEqual(Entry, Current))) {
      PoolFree(Current);
      Current = nullptr;
    }
    if (Current == nullptr) break;
    RL_LOG("expansion: full path ", LogPath(Current));

    UINTN Size = 0;
    FILE_BUFFER Buffer = ReadFileByDevicePath(Current, &Size);
    if (Buffer.Data == nullptr) {
      RL_LOG("expansion: no file read there");
      continue;
    }
    RL_LOG("expansion: ", Size, " bytes read, ", IsBootableImage(Buffer.Data, Size) ? "an EFI application" : "not bootable");
    if (IsBootableImage(Buffer.Data, Size)) {
      *FullPath = Current;
      *FileSize = Size;
      return Buffer;
    }
    // A RAM disk the option itself names holds nothing bootable: release it.
    if (EFI_DEVICE_PATH_PROTOCOL *RamDisk = RamDiskPathOf(OptionPath)) {
      DestroyRamDisk(RamDisk);
      PoolFree(RamDisk);
    }
    FileBufferFree(&Buffer);
  }
  *FullPath = nullptr;
  *FileSize = 0;
  return {};
}
