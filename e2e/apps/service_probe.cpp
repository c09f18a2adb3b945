// Asks the firmware the questions the simulated platform answers for host
// tests, and prints each answer as "probe <question> 0x<status>", so a
// scenario can hold the simulated rules against the stock firmware's.
// Variables are written only under names a fresh store does not hold, apart
// from BootOrder, whose write must be refused.
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_package.h"
#include "uefi/protocols/loaded_image.h"

namespace {

// Set by AppEntry before the first probe; the helpers and probes below reach the firmware through
// it.
EFI_SYSTEM_TABLE *St = nullptr;

constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = kBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | kBs;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
constexpr EFI_GUID kProbeGroup = MakeGuid("2F6C1B0E-57A4-4D31-8C9E-0B7D3A5E61C4");
constexpr EFI_GUID kProbeList = MakeGuid("9A3E5C71-0D2B-4F86-B14A-6C8E2D07F953");

// Status is printed as a raw number, so the same line format also carries byte counts, bit masks
// and 0/1 results.
VOID Answer(const CHAR8 *Question, EFI_STATUS Status) {
  E2eBegin();
  DebugPrint("probe ");
  DebugPrint(Question);
  DebugPrint(" ");
  DebugPrintHex(Status);
  E2eEnd();
}

// Hands back the firmware's status untouched. Calls that ignore it are clean-up and print no
// answer.
EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, UINTN Size, const VOID *Data) {
  return St->RuntimeServices->SetVariable(Name, &Guid, Attributes, Size, Data);
}

// A Boot#### body: attributes, FilePathListLength, description "A", an End node.
struct ProbeOption {
  // Bytes 0-3 are the attributes, 4-5 the length 4, 6-9 the description with its terminator, and
  // 10-13 the End node that the length covers.
  UINT8 Bytes[14] = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
};

// CreateEventEx refuses a notify-signal event without a function, so the event probes pass this
// empty one.
VOID EFIAPI Notify(EFI_EVENT, VOID *) {}

VOID ProbeVariables() {
  const EFI_GUID &Global = EFI_GLOBAL_VARIABLE;
  const UINT8 Odd[3] = {1, 0, 2};
  Answer("odd-BootOrder", Set(u"BootOrder", Global, kNvBsRt, sizeof Odd, Odd));

  ProbeOption Option;
  Answer("Boot-without-runtime", Set(u"Boot7E01", Global, kNvBs, sizeof Option.Bytes, Option.Bytes));
  Answer("Boot-volatile", Set(u"Boot7E01", Global, kBsRt, sizeof Option.Bytes, Option.Bytes));
  ProbeOption Long;
  Long.Bytes[4] = 5;
  Answer("Boot-path-past-end", Set(u"Boot7E01", Global, kNvBsRt, sizeof Long.Bytes, Long.Bytes));
  const UINT8 Unterminated[8] = {1, 0, 0, 0, 0, 0, 'A', 0};
  Answer("Boot-description-past-end", Set(u"Boot7E01", Global, kNvBsRt, sizeof Unterminated, Unterminated));
  Answer("Boot-lower-case-digits", Set(u"Boot7e01", Global, kNvBsRt, sizeof Option.Bytes, Option.Bytes));
  Answer("Boot-valid", Set(u"Boot7E01", Global, kNvBsRt, sizeof Option.Bytes, Option.Bytes));
  Answer("Boot-rewrite-other-attributes", Set(u"Boot7E01", Global, kBsRt, sizeof Option.Bytes, Option.Bytes));
  Answer("Boot-delete-size0-other-attributes", Set(u"Boot7E01", Global, kBsRt, 0, nullptr));
  Answer("Boot-delete-attributes0", Set(u"Boot7E01", Global, 0, 0, nullptr));
  Answer("PlatformRecovery-volatile", Set(u"PlatformRecovery7E01", Global, kBsRt, sizeof Option.Bytes, Option.Bytes));
  Set(u"PlatformRecovery7E01", Global, 0, 0, nullptr);

  const UINT8 One[1] = {1};
  const UINT8 Two[2] = {1, 0};
  Answer("BootNext-1-byte", Set(u"BootNext", Global, kNvBsRt, 1, One));
  Answer("BootNext-volatile", Set(u"BootNext", Global, kBsRt, 2, Two));
  Answer("Timeout-1-byte", Set(u"Timeout", Global, kNvBsRt, 1, One));
  Answer("BootCurrent-non-volatile", Set(u"BootCurrent", Global, kNvBsRt, 2, Two));
  Answer("unknown-global-name", Set(u"RlProbeUnknown", Global, kNvBsRt, 1, One));
  Answer("SecureBoot-write", Set(u"SecureBoot", Global, kBsRt, 1, One));

  Answer("vendor-create", Set(u"RlProbe", E2E_VARIABLE_GUID, kNvBsRt, 1, One));
  Answer("vendor-rewrite-other-attributes", Set(u"RlProbe", E2E_VARIABLE_GUID, kNvBs, 1, One));
  Answer("vendor-append-same-attributes",
         Set(u"RlProbe", E2E_VARIABLE_GUID, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 1, One));
  Answer("vendor-delete-size0-other-attributes", Set(u"RlProbe", E2E_VARIABLE_GUID, kNvBs, 0, nullptr));
  Answer("vendor-delete-attributes0", Set(u"RlProbe", E2E_VARIABLE_GUID, 0, 0, nullptr));
  Answer("vendor-nv-without-bs", Set(u"RlProbe", E2E_VARIABLE_GUID, EFI_VARIABLE_NON_VOLATILE, 1, One));

  VOID *Big = nullptr;
  if (!EFI_ERROR(St->BootServices->AllocatePool(EfiBootServicesData, 64 * 1024, &Big))) {
    St->BootServices->SetMem(Big, 64 * 1024, 0x5A);
    Answer("vendor-32KiB", Set(u"RlProbeLarge", E2E_VARIABLE_GUID, kNvBs, 32 * 1024, Big));
    Set(u"RlProbeLarge", E2E_VARIABLE_GUID, 0, 0, nullptr);
    Answer("vendor-64KiB", Set(u"RlProbeLarger", E2E_VARIABLE_GUID, kNvBs, 64 * 1024, Big));
    St->BootServices->FreePool(Big);
  }
  // A name of 1,000 characters: walking the store with a 256-character
  // buffer meets it and is told the size to ask again with.
  static CHAR16 LongName[1001];
  for (UINTN i = 0; i < 1000; ++i) LongName[i] = u'l';
  if (!EFI_ERROR(Set(LongName, E2E_VARIABLE_GUID, kNvBs, 1, One))) {
    static CHAR16 Walked[257];
    Walked[0] = 0;
    EFI_GUID Guid = {};
    EFI_STATUS Status = EFI_SUCCESS;
    UINTN Size = 0;
    for (UINTN n = 0; n < 4096; ++n) {
      Size = 256 * sizeof(CHAR16);
      Status = St->RuntimeServices->GetNextVariableName(&Size, Walked, &Guid);
      if (EFI_ERROR(Status)) break;
    }
    Answer("walk-long-name", Status);
    Answer("walk-long-name-size-asked", Size);
    // Asked again with that size from the same name, it hands the long name over.
    static CHAR16 Larger[1001];
    for (UINTN i = 0; i <= 256 && (i == 0 || Walked[i - 1] != 0); ++i) Larger[i] = Walked[i];
    UINTN Again = sizeof Larger;
    Status = St->RuntimeServices->GetNextVariableName(&Again, Larger, &Guid);
    BOOLEAN Same = !EFI_ERROR(Status) && Again == sizeof Larger;
    for (UINTN i = 0; Same && i <= 1000; ++i) Same = Larger[i] == LongName[i];
    Answer("walk-long-name-again", Same ? EFI_SUCCESS : EFI_ERROR(Status) ? Status : EFI_NOT_FOUND);
    Set(LongName, E2E_VARIABLE_GUID, 0, 0, nullptr);
  }
  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  Answer("QueryVariableInfo-nv", St->RuntimeServices->QueryVariableInfo(kNvBs, &Storage, &Remaining, &Largest));
  Answer("QueryVariableInfo-nv-maximum-storage", Storage);
  Answer("QueryVariableInfo-nv-maximum-variable", Largest);
  Answer("QueryVariableInfo-runtime-only",
         St->RuntimeServices->QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &Storage, &Remaining, &Largest));
}

// Each row is one CreateEventEx call, and the last is the ordinary combination to compare the
// others with.
VOID ProbeEvents() {
  struct Case {
    const CHAR8 *Question;
    UINT32 Type;
    // TPL_CALLBACK is 8, so the row asking for TPL_CALLBACK + 1 tests level 9, which lies between
    // the defined levels.
    EFI_TPL Tpl;
    const EFI_GUID *Group;
  } Cases[] = {
      {"event-exit-boot-services-type-with-group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, &kProbeGroup},
      {"event-address-change-type-with-group", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, &kProbeGroup},
      {"event-notify-tpl-9", EVT_NOTIFY_SIGNAL, TPL_CALLBACK + 1, &kProbeGroup},
      {"event-notify-tpl-high", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, &kProbeGroup},
      {"event-notify-tpl-application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, &kProbeGroup},
      {"event-signal-in-group", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &kProbeGroup},
  };
  for (const Case &C : Cases) {
    EFI_EVENT Event = nullptr;
    const EFI_STATUS Status = St->BootServices->CreateEventEx(C.Type, C.Tpl, Notify, nullptr, C.Group, &Event);
    Answer(C.Question, Status);
    // Only a successful create yields an event to close; closing it at once keeps it from
    // outliving its own question.
    if (!EFI_ERROR(Status)) St->BootServices->CloseEvent(Event);
  }
}

// Collects the alignments the pool hands out into one mask, so a single answer covers all the
// sizes tried.
VOID ProbePool() {
  UINTN Residue = 0;
  const UINTN Sizes[] = {1, 8, 24, 100, 512, 4000};
  for (UINTN Size : Sizes) {
    VOID *Block = nullptr;
    // A failed size leaves no bit, so a mask of 0 means that no allocation succeeded.
    if (EFI_ERROR(St->BootServices->AllocatePool(EfiBootServicesData, Size, &Block))) continue;
    // A block at an address ending in 0x8 sets bit 8, adding 0x100; if every block is 16-byte
    // aligned the mask is 1.
    Residue |= UINTN(1) << (reinterpret_cast<UINTN>(Block) % 16);
    St->BootServices->FreePool(Block);
  }
  // Bit n set: some block was n mod 16.
  Answer("pool-residues-mod-16", Residue);
}

// Registers the same package list twice under one image handle, to show whether the database
// accepts a repeated list GUID.
VOID ProbeHii(EFI_HANDLE ImageHandle) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (EFI_ERROR(St->BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<VOID **>(&Database)))) {
    // A fixed status: it stands for any failure to locate the protocol, whatever the firmware
    // returned.
    Answer("hii-database", EFI_NOT_FOUND);
    return;
  }
  // The smallest complete list: a header whose length covers the whole struct, then one end
  // package, whose four bytes hold a 24-bit length of 4 and the type 0xDF.
  struct {
    EFI_HII_PACKAGE_LIST_HEADER Header;
    UINT8 End[4];
  } List = {{kProbeList, sizeof List}, {4, 0, 0, 0xDF}};
  EFI_HII_HANDLE First = nullptr, Second = nullptr;
  Answer("hii-first-list", Database->NewPackageList(Database, &List.Header, ImageHandle, &First));
  Answer("hii-same-guid-same-handle", Database->NewPackageList(Database, &List.Header, ImageHandle, &Second));
  if (First != nullptr) Database->RemovePackageList(Database, First);
  // Should both calls yield the same handle, the first removal has already used it up, so it must
  // not be removed again.
  if (Second != nullptr && Second != First) Database->RemovePackageList(Database, Second);
}

// The whole file from this app's own volume in a new pool buffer; NULL when
// it cannot be read.
VOID *ReadOwnFile(EFI_HANDLE Device, const CHAR16 *Name, UINTN *Size) {
  // On success the caller owns the buffer and must free it; on failure nothing is left to free.
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(St->BootServices, Device);
  if (Root == nullptr) return nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Opened = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  // The open file keeps its own handle, so the root can be closed before the result is checked,
  // covering both outcomes.
  Root->Close(Root);
  if (EFI_ERROR(Opened)) return nullptr;
  // The buffer is a fixed 1 MiB. Read takes that capacity through Size and replaces it with the
  // bytes actually read, so a cut file reports its short length.
  constexpr UINTN kMax = 1 << 20;
  VOID *Buffer = nullptr;
  *Size = kMax;
  if (EFI_ERROR(St->BootServices->AllocatePool(EfiBootServicesData, kMax, &Buffer)) ||
      EFI_ERROR(File->Read(File, Size, Buffer))) {
    // Buffer is still null when the allocation was what failed, and set when the read failed.
    if (Buffer != nullptr) St->BootServices->FreePool(Buffer);
    Buffer = nullptr;
  }
  File->Close(File);
  return Buffer;
}

// Bytes of a device path node by node, up to its End Entire node.
BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const UINTN Size = DevicePathSize(A);
  // Size 0 never matches, so two paths without a measurable length do not count as equal.
  if (Size == 0 || Size != DevicePathSize(B)) return FALSE;
  const UINT8 *a = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *b = reinterpret_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Size; ++i)
    if (a[i] != b[i]) return FALSE;
  return TRUE;
}

// LoadImage from a buffer with the file's full path: refusals by the PE
// headers, and what the loaded image then says of its device and file path.
VOID ProbeImages(EFI_HANDLE ImageHandle) {
  // Supplies the volume the test files are read from, and later the device handle and file path to
  // compare with.
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (EFI_ERROR(St->BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 reinterpret_cast<VOID **>(&Self))))
    return;
  struct Case {
    const CHAR8 *Question;
    const CHAR16 *File;
  } Cases[] = {
      {"image-valid", u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"image-pe32-ia32", u"\\pe32-ia32.efi"},
      {"image-machine-i386-in-pe32plus", u"\\machine-i386.efi"},
      {"image-machine-arm64", u"\\machine-arm64.efi"},
      {"image-machine-ebc", u"\\machine-ebc.efi"},
      {"image-not-pe", u"\\not-pe.efi"},
      {"image-console-subsystem", u"\\console.efi"},
      {"image-cut-in-dos-header", u"\\cut-dos.efi"},
      {"image-cut-in-optional-header", u"\\cut-optional.efi"},
      {"image-cut-before-sections", u"\\cut-headers.efi"},
      {"image-cut-in-half", u"\\cut-half.efi"},
      {"image-cut-last-byte", u"\\cut-last.efi"},
  };
  // Reads each file into memory and offers it to LoadImage without starting it, so only the
  // loader's checks are exercised.
  for (const Case &C : Cases) {
    UINTN Size = 0;
    VOID *Bytes = ReadOwnFile(Self->DeviceHandle, C.File, &Size);
    EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(St->BootServices, Self->DeviceHandle, C.File);
    if (Bytes == nullptr || Path == nullptr) {
      // This status comes from the probe itself: LoadImage was not called, because the file or its
      // path could not be obtained.
      Answer(C.Question, EFI_NOT_FOUND);
      continue;
    }
    EFI_HANDLE Image = nullptr;
    // With a source buffer given, the image comes from Bytes; Path only tells the firmware where
    // it belongs.
    const EFI_STATUS Status = St->BootServices->LoadImage(FALSE, ImageHandle, Path, Bytes, Size, &Image);
    Answer(C.Question, Status);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    // C refers into the array, so comparing addresses picks out the first row; the valid image
    // must stay there.
    if (&C == &Cases[0] && !EFI_ERROR(Status) &&
        !EFI_ERROR(St->BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    reinterpret_cast<VOID **>(&Loaded)))) {
      // The path's device part resolves to this volume; the file path is the
      // File Path node and End, as this app's own loaded image has it.
      Answer("image-device-handle-is-the-volume", Loaded->DeviceHandle == Self->DeviceHandle ? 0 : 1);
      // 0 means equal and 1 different. Equality needs this app to have been loaded from the same
      // path as the first row.
      Answer("image-file-path-is-the-rest", SamePath(Loaded->FilePath, Self->FilePath) ? 0 : 1);
    }
    // Tests the handle and not the status, because LoadImage can report a security violation and
    // still return a handle. It follows the comparisons above, which read the loaded image's
    // protocol.
    if (Image != nullptr) St->BootServices->UnloadImage(Image);
    St->BootServices->FreePool(Path);
    St->BootServices->FreePool(Bytes);
  }
}

// What alignment the platform's block devices ask of read buffers.
VOID ProbeBlockIo() {
  // When no block device is found the function returns without printing an answer.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(St->BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count,
                                                     &Handles)))
    return;
  // IoAlign values of 0 and 1 both mean no alignment is needed; larger ones are powers of two, so
  // the largest satisfies every device seen.
  UINT32 Largest = 0;
  for (UINTN i = 0; i < Count; ++i) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (!EFI_ERROR(St->BootServices->HandleProtocol(Handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<VOID **>(&BlockIo))) &&
        BlockIo->Media != nullptr && BlockIo->Media->IoAlign > Largest)
      Largest = BlockIo->Media->IoAlign;
  }
  St->BootServices->FreePool(Handles);
  Answer("blockio-largest-ioalign", Largest);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Must come first, since every probe dereferences St. A probe that cannot go on simply returns,
  // so the later ones still run before the power-off.
  St = SystemTable;
  E2eLine("service probe started");
  ProbeVariables();
  ProbeEvents();
  ProbePool();
  ProbeHii(ImageHandle);
  ProbeImages(ImageHandle);
  ProbeBlockIo();
  E2eLine("service probe done");
  PowerOff(SystemTable);
}
