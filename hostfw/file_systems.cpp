/*
 * Serves read-only UEFI files from trees in memory. InstallVolume builds a tree of entries and
 * puts its protocol on a handle; OpenVolume and Open find an entry and let Hand wrap it in a new
 * File. The services get back from a protocol pointer to its object by comparing addresses, so
 * volumes and files sit behind unique_ptr and stay where they are. Files hold raw pointers into
 * the trees, which are not changed after they are built. Close clears a flag and keeps the object,
 * so later use of the handle can be reported.
 */
#include "hostfw/file_systems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {

// A node owns its children and points back at its parent without owning it. A null Parent marks
// the root, which PathOf and the ".." step in Open rely on.
struct FileSystems::Entry {
  std::u16string Name;
  bool Directory = true;
  std::vector<UINT8> Data;
  Entry *Parent = nullptr;
  std::vector<std::unique_ptr<Entry>> Children;
};

// Root is held by value and its children point back at it, so a Volume must not move once its tree
// is built.
struct FileSystems::Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};
  Entry Root;
  std::u16string Label;
  std::optional<std::vector<UINT8>> LabelRecord;
};

// One opened handle. Each has its own Position, so two handles on the same file read
// independently. Owner leads to the root for absolute names and to the volume label.
struct FileSystems::File {
  EFI_FILE_PROTOCOL Protocol{};
  Volume *Owner = nullptr;
  Entry *Node = nullptr;
  UINT64 Position = 0;
  bool Open = true;
};

namespace {

// Folds ASCII letters alone; other characters, accented letters among them, must match exactly.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool SameName(const std::u16string &a, const std::u16string &b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

std::vector<std::u16string> Split(const std::u16string &path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

FileSystems::Entry *Child(FileSystems::Entry *dir, const std::u16string &name) {
  for (auto &c : dir->Children)
    if (SameName(c->Name, name)) return c.get();
  return nullptr;
}

FileSystems::Entry *AddChild(FileSystems::Entry *dir, const std::u16string &name, bool directory) {
  dir->Children.push_back(std::make_unique<FileSystems::Entry>());
  FileSystems::Entry *e = dir->Children.back().get();
  e->Name = name;
  e->Directory = directory;
  e->Parent = dir;
  return e;
}

// For EFI\BOOT\X.EFI this finds or adds EFI, then BOOT inside it, and adds X.EFI as a file holding
// the data. The loop stops one part short because the last part names the file.
void Build(FileSystems::Entry &root, const FileTree &files) {
  for (const auto &[path, data] : files) {
    std::vector<std::u16string> parts = Split(path);
    FileSystems::Entry *dir = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      // Looking before adding lets paths share their directories. Since the match ignores case,
      // efi and EFI become one directory, named as first spelled.
      FileSystems::Entry *next = Child(dir, parts[i]);
      dir = next != nullptr ? next : AddChild(dir, parts[i], true);
    }
    if (parts.back().empty()) continue;  // "dir\": the directory alone
    AddChild(dir, parts.back(), false)->Data = data;
  }
}

// Climbs from the entry and puts each name in front: X.EFI, then BOOT\X.EFI, then EFI\BOOT\X.EFI.
// The root adds nothing, so its own path is empty.
std::u16string PathOf(const FileSystems::Entry *e) {
  std::u16string path;
  for (; e != nullptr && e->Parent != nullptr; e = e->Parent) path = (path.empty() ? e->Name : e->Name + u"\\" + path);
  return path;
}

FileSystems &Files() { return Platform::Current().files; }

EFI_STATUS EFIAPI OpenVolumeThunk(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  return Serve("SimpleFileSystem.OpenVolume", "", [&](Platform &p) { return p.files.OpenVolume(This, Root); });
}
EFI_STATUS EFIAPI OpenThunk(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                            UINT64 OpenMode, UINT64 Attributes) {
  // A file system may read the name as aligned CHAR16 text.
  if (reinterpret_cast<uintptr_t>(FileName) % alignof(CHAR16) != 0)
    ADD_FAILURE() << "File.Open was handed a file name that is not CHAR16-aligned";
  return Serve("File.Open", Narrow(FileName),
               [&](Platform &p) { return p.files.Open(This, NewHandle, FileName, OpenMode); });
}
EFI_STATUS EFIAPI CloseThunk(EFI_FILE_PROTOCOL *This) {
  // Close always closes, whatever a test armed: UEFI gives it no failure.
  Platform::Current().calls.Enter("File.Close", "");
  return Files().Close(This);
}
EFI_STATUS EFIAPI ReadThunk(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  return Serve("File.Read", "", [&](Platform &p) { return p.files.Read(This, BufferSize, Buffer); });
}
EFI_STATUS EFIAPI GetPositionThunk(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  return Serve("File.GetPosition", "", [&](Platform &p) { return p.files.GetPosition(This, Position); });
}
EFI_STATUS EFIAPI SetPositionThunk(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  return Serve("File.SetPosition", std::to_string(Position),
               [&](Platform &p) { return p.files.SetPosition(This, Position); });
}
EFI_STATUS EFIAPI GetInfoThunk(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  // The argument text is built before GetInfo makes its own null check, so a null Type has to be
  // caught here too.
  return Serve("File.GetInfo", Type ? GuidText(*Type) : "(null)",
               [&](Platform &p) { return p.files.GetInfo(This, Type, BufferSize, Buffer); });
}

}  // namespace

FileSystems::FileSystems(HandleDatabase &handles) : handles_(handles) {}
// Defined here because deleting through unique_ptr needs the complete Volume, File and Entry
// types, which the header only declares.
FileSystems::~FileSystems() = default;

EFI_HANDLE FileSystems::AddVolume(const std::vector<UINT8> &devicePath, VolumeSpec params) {
  EFI_HANDLE handle = handles_.AddHandle(devicePath);
  InstallVolume(handle, std::move(params));
  return handle;
}

void FileSystems::InstallVolume(EFI_HANDLE handle, VolumeSpec params) {
  volumes_.push_back(std::make_unique<Volume>());
  Volume *v = volumes_.back().get();
  v->Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v->Protocol.OpenVolume = OpenVolumeThunk;
  v->Label = std::move(params.Label);
  v->LabelRecord = std::move(params.LabelRecord);
  Build(v->Root, params.Files);
  // The handle database receives the address of a member of the Volume, so the Volume has to live
  // as long as the protocol can be used.
  handles_.Install(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->Protocol);
}

// Closed files stay in the list, so its size would give the number ever handed out instead.
size_t FileSystems::OpenHandles() const {
  return std::count_if(files_.begin(), files_.end(), [](const auto &f) { return f->Open; });
}

std::vector<std::u16string> FileSystems::OpenNames() const {
  std::vector<std::u16string> names;
  for (const auto &f : files_)
    if (f->Open) names.push_back(PathOf(f->Node));
  return names;
}

// Turns a protocol pointer into its File. A closed handle and an unknown one each fail the test
// with their own message and give null, which the callers answer with EFI_INVALID_PARAMETER.
FileSystems::File *FileSystems::Live(EFI_FILE_PROTOCOL *This, const char *service) {
  for (auto &f : files_) {
    if (&f->Protocol != This) continue;
    if (!f->Open) ADD_FAILURE() << service << " on a file handle that was closed";
    return f->Open ? f.get() : nullptr;
  }
  ADD_FAILURE() << service << " on " << This << ", not a file handle of this platform";
  return nullptr;
}

// Makes a new File at position 0 on each call, even for an entry that is already open, so each
// handle needs its own Close. The returned pointer stays valid while the list grows, since the
// list holds pointers to the files.
EFI_FILE_PROTOCOL *FileSystems::Hand(Volume *volume, Entry *entry) {
  files_.push_back(std::make_unique<File>());
  File *f = files_.back().get();
  f->Owner = volume;
  f->Node = entry;
  EFI_FILE_PROTOCOL &p = f->Protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION;
  p.Open = OpenThunk;
  p.Close = CloseThunk;
  p.Read = ReadThunk;
  p.GetPosition = GetPositionThunk;
  p.SetPosition = SetPositionThunk;
  p.GetInfo = GetInfoThunk;
  HOSTFW_UNIMPLEMENTED(p, Delete, "File.Delete");
  HOSTFW_UNIMPLEMENTED(p, Write, "File.Write");
  HOSTFW_UNIMPLEMENTED(p, SetInfo, "File.SetInfo");
  HOSTFW_UNIMPLEMENTED(p, Flush, "File.Flush");
  HOSTFW_UNIMPLEMENTED(p, OpenEx, "File.OpenEx");
  HOSTFW_UNIMPLEMENTED(p, ReadEx, "File.ReadEx");
  HOSTFW_UNIMPLEMENTED(p, WriteEx, "File.WriteEx");
  HOSTFW_UNIMPLEMENTED(p, FlushEx, "File.FlushEx");
  return &p;
}

EFI_STATUS FileSystems::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &v : volumes_) {
    if (&v->Protocol != This) continue;
    *Root = Hand(v.get(), &v->Root);
    return EFI_SUCCESS;
  }
  ADD_FAILURE() << "OpenVolume on " << This << ", not a file system of this platform";
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FileSystems::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode) {
  File *from = Live(This, "File.Open");
  if (from == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // Plain read is the one mode accepted. Read with write (3) is answered with EFI_WRITE_PROTECTED,
  // and write without read (2) with EFI_INVALID_PARAMETER.
  if (OpenMode != EFI_FILE_MODE_READ) return OpenMode & EFI_FILE_MODE_READ ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
  bool terminated = false;
  const std::u16string name = ReadDriverString(FileName, &terminated);
  if (!terminated) return EFI_INVALID_PARAMETER;
  // A leading backslash starts at the volume root whatever This is; other names start at the entry
  // This stands for.
  Entry *at = !name.empty() && name[0] == u'\\' ? &from->Owner->Root : from->Node;
  // A relative name on a file's handle ends here, even one such as "." that would take no step in
  // the loop.
  if (!at->Directory) return EFI_NOT_FOUND;
  for (const std::u16string &part : Split(name)) {
    // Skipping empty parts absorbs leading, doubled and trailing backslashes. From the directory
    // EFI, the name ..\a.txt climbs to the root and then finds a.txt there.
    if (part.empty() || part == u".") continue;
    // Catches a file used as a directory partway through, as in a.txt\b.
    if (!at->Directory) return EFI_NOT_FOUND;
    if (part == u"..") {
      // The root has no parent, so a name cannot climb out of its volume.
      if (at->Parent == nullptr) return EFI_NOT_FOUND;
      at = at->Parent;
      continue;
    }
    at = Child(at, part);
    if (at == nullptr) return EFI_NOT_FOUND;
  }
  *NewHandle = Hand(from->Owner, at);
  return EFI_SUCCESS;
}

EFI_STATUS FileSystems::Close(EFI_FILE_PROTOCOL *This) {
  File *f = Live(This, "File.Close");
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  f->Open = false;
  return EFI_SUCCESS;
}

EFI_STATUS FileSystems::Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  File *f = Live(This, "File.Read");
  if (f == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (f->Node->Directory) {
    ADD_FAILURE() << "File.Read of a directory is not simulated by hostfw";
    return EFI_UNSUPPORTED;
  }
  const std::vector<UINT8> &data = f->Node->Data;
  // SetPosition accepts offsets past the end, and this check keeps the subtraction below from
  // wrapping. A position exactly at the end passes and reads zero bytes with success.
  if (f->Position > data.size()) return EFI_DEVICE_ERROR;
  // With 10 bytes of data, position 8 and a request for 4, count is 2: two bytes are copied, the
  // position becomes 10 and the caller is told 2.
  const UINTN count = std::min<UINTN>(*BufferSize, data.size() - f->Position);
  // A null buffer is accepted when there is nothing to copy, as at the end of the file.
  if (count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (count != 0) std::memcpy(Buffer, data.data() + f->Position, count);
  f->Position += count;
  *BufferSize = count;
  return EFI_SUCCESS;
}

EFI_STATUS FileSystems::GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  File *f = Live(This, "File.GetPosition");
  if (f == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (f->Node->Directory) return EFI_UNSUPPORTED;
  *Position = f->Position;
  return EFI_SUCCESS;
}

EFI_STATUS FileSystems::SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  File *f = Live(This, "File.SetPosition");
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  if (f->Node->Directory) {
    // UEFI lets a directory's position be set to 0 alone, to restart its listing. Nothing is
    // stored, since reading a directory is not simulated.
    if (Position != 0) return EFI_UNSUPPORTED;
  } else {
    // UEFI defines the all-ones position as the end of the file.
    f->Position = Position == ~UINT64(0) ? f->Node->Data.size() : Position;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FileSystems::GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  File *f = Live(This, "File.GetInfo");
  if (f == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // The full record is built first, so both information types share the size check and the copy
  // below.
  std::vector<UINT8> record;
  if (GuidEquals(*Type, EFI_FILE_INFO_ID)) {
    const Entry *e = f->Node;
    record.assign(SIZE_OF_EFI_FILE_INFO, 0);
    EFI_FILE_INFO info{};
    // The size counts the name with its terminator at two bytes a character: a.txt adds 2 * (5 +
    // 1) = 12 bytes to the fixed part.
    info.Size = SIZE_OF_EFI_FILE_INFO + 2 * (e->Name.size() + 1);
    info.FileSize = e->Data.size();
    // Rounds up to whole 512-byte blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
    info.PhysicalSize = (e->Data.size() + 511) / 512 * 512;
    info.Attribute = e->Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
    std::memcpy(record.data(), &info, sizeof info);
    std::vector<UINT8> name = U16Bytes(e->Name);
    record.insert(record.end(), name.begin(), name.end());
  } else if (GuidEquals(*Type, EFI_FILE_SYSTEM_VOLUME_LABEL_ID)) {
    record = f->Owner->LabelRecord ? *f->Owner->LabelRecord : U16Bytes(f->Owner->Label);
  } else {
    return EFI_UNSUPPORTED;
  }
  // Tested before the null check on Buffer, so a caller can ask with size 0 and no buffer, learn
  // the size needed and call again.
  if (*BufferSize < record.size()) {
    *BufferSize = record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, record.data(), record.size());
  *BufferSize = record.size();
  return EFI_SUCCESS;
}

}  // namespace hostfw
