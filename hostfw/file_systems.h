// Simple file systems over in-memory file trees, read-only. Names are matched
// without regard to case, as on FAT. Every EFI_FILE_PROTOCOL handle the
// platform hands out is tracked until Close, so a test can prove that the
// driver closed all of them. Services record calls as "File.Open" (args: the
// name), "File.Close", "File.Read", "File.GetInfo" (args: the GUID),
// "SimpleFileSystem.OpenVolume"; each can be made to fail.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocols/file.h"
#include "uefi/protocols/simple_file_system.h"
#include "uefi/tables.h"

namespace hostfw {

class HandleDatabase;

// Path (backslash-separated, no leading backslash) -> contents. A path ending
// in a backslash is an empty directory; parent directories are implied.
using FileTree = std::map<std::u16string, std::vector<UINT8>>;

struct VolumeSpec {
  FileTree Files;
  std::u16string Label = u"HOSTFW";
  // When set, the volume label record GetInfo hands out, as given, in place
  // of Label and its terminator: for labels that break the rules.
  std::optional<std::vector<UINT8>> LabelRecord;
};

class FileSystems {
 public:
  explicit FileSystems(HandleDatabase &handles);
  ~FileSystems();
  FileSystems(const FileSystems &) = delete;
  FileSystems &operator=(const FileSystems &) = delete;

  // A new handle with the device path bytes and a file system over the tree.
  EFI_HANDLE AddVolume(const std::vector<UINT8> &devicePath, VolumeSpec params);
  // Puts a file system on an existing handle (a partition, a RAM disk ...).
  void InstallVolume(EFI_HANDLE handle, VolumeSpec params);

  // File handles opened (OpenVolume or Open) and not closed yet.
  size_t OpenHandles() const;
  // Their names relative to the volume root ("" for a root), for messages.
  std::vector<std::u16string> OpenNames() const;
  // Every file handle ever handed out.
  size_t HandlesHandedOut() const { return files_.size(); }

  // Service bodies, reached through the thunks.
  struct Entry;
  struct Volume;
  struct File;
  EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  EFI_STATUS Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode);
  EFI_STATUS Close(EFI_FILE_PROTOCOL *This);
  EFI_STATUS Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
  EFI_STATUS GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);

 private:
  File *Live(EFI_FILE_PROTOCOL *This, const char *service);
  EFI_FILE_PROTOCOL *Hand(Volume *volume, Entry *entry);

  HandleDatabase &handles_;
  std::deque<std::unique_ptr<Volume>> volumes_;
  std::deque<std::unique_ptr<File>> files_;
};

}  // namespace hostfw
