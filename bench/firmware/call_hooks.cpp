#include "bench/firmware/call_hooks.h"

#include "bench/firmware/bench_clock.h"
#include "uefi/protocols/block_io.h"

const CHAR8 *const BenchServiceNames[BENCH_SERVICE_COUNT] = {
    "RaiseTPL",          "RestoreTPL",       "AllocatePages",    "FreePages",         "AllocatePool",
    "FreePool",          "CreateEvent",      "WaitForEvent",     "SignalEvent",       "CloseEvent",
    "HandleProtocol",    "LocateDevicePath", "LoadImage",        "StartImage",        "UnloadImage",
    "Stall",             "SetWatchdogTimer", "ConnectController", "OpenProtocol",     "CloseProtocol",
    "LocateHandleBuffer", "LocateProtocol",  "CreateEventEx",    "GetVariable",       "SetVariable",       "GetNextVariableName",
    "ResetSystem",       "DxeServices.Dispatch", "GraphicsOutput.QueryMode", "GraphicsOutput.SetMode",
    "BlockIo.ReadBlocks",
};

CALL_RECORD CallRecords[MAX_CALL_RECORDS];
UINTN CallRecordCount;
UINTN CallRecordsLost;

namespace {

UINTN DriverStart;
UINTN DriverEnd;
EFI_SYSTEM_TABLE *HookedSystem;
EFI_DXE_SERVICES *HookedDxe;

// The end is exclusive: with a driver at 0x1000 of size 0x200, a return to 0x11FF counts and one
// to 0x1200 does not.
BOOLEAN FromDriver(const VOID *ReturnAddress) {
  const UINTN At = reinterpret_cast<UINTN>(ReturnAddress);
  return At >= DriverStart && At < DriverEnd;
}

template <typename T>
constexpr bool IsGuidPointer = __is_same(T, EFI_GUID *) || __is_same(T, const EFI_GUID *);
template <typename T>
constexpr bool IsNamePointer = __is_same(T, CHAR16 *) || __is_same(T, const CHAR16 *);

// What a record keeps of the arguments: the first GUID and the first name.
struct CALL_KEY {
  const EFI_GUID *Guid = nullptr;
  const CHAR16 *Name = nullptr;
};

// Called for the arguments from left to right; the type alone decides what is kept, at compile
// time. A null pointer leaves its place open for a later argument of the same kind.
template <typename T>
VOID Note(CALL_KEY &Key, T Argument) {
  if constexpr (IsGuidPointer<T>) {
    if (Key.Guid == nullptr) Key.Guid = Argument;
  } else if constexpr (IsNamePointer<T>) {
    if (Key.Name == nullptr) Key.Name = Argument;
  }
}

CALL_RECORD *Begin(BENCH_SERVICE Service, const CALL_KEY &Key, UINT64 Entered) {
  // A full buffer drops the new call and keeps the old ones. The null result tells the thunk to
  // pass the call on without a closing timestamp.
  if (CallRecordCount == MAX_CALL_RECORDS) {
    ++CallRecordsLost;
    return nullptr;
  }
  // The slot is taken before the firmware runs, so a driver call made inside another one lands
  // after it and the array stays sorted by entry time.
  CALL_RECORD *Record = &CallRecords[CallRecordCount++];
  Record->Service = Service;
  Record->Guid = Key.Guid != nullptr ? Key.Guid->Data1 : 0;
  Record->Entered = Entered;
  // A call that has not come back, such as a reset or an image still running, thus reads as zero
  // ticks long.
  Record->Returned = Entered;
  UINTN i = 0;
  // Copied before the call, because GetNextVariableName overwrites the caller's buffer. At most 23
  // characters fit beside the terminator; MemoryTypeInformation has 21, so the launcher can still
  // compare it whole.
  for (; Key.Name != nullptr && i + 1 < CALL_RECORD_NAME_CHARS && Key.Name[i] != 0; ++i) Record->Name[i] = Key.Name[i];
  Record->Name[i] = 0;
  return Record;
}

template <BENCH_SERVICE Service, typename F>
struct HOOK;

template <BENCH_SERVICE Service, typename R, typename... A>
struct HOOK<Service, R(EFIAPI *)(A...)> {
  using ENTRY = R(EFIAPI *)(A...);
  // The service id is part of the type, so two services with the same signature still have
  // separate statics. The value outlives Remove, which lets a thunk that is still running finish
  // its call.
  static inline ENTRY Original = nullptr;
  static inline ENTRY *Slot = nullptr;

  static R EFIAPI Thunk(A... Arguments) {
    const UINT64 Entered = ReadTsc();
    // This must be read in the thunk itself: level 0 is the return address of the current
    // function, and in a helper it would point back into the thunk.
    if (!FromDriver(__builtin_return_address(0))) return Original(Arguments...);
    CALL_KEY Key;
    (Note(Key, Arguments), ...);
    CALL_RECORD *Record = Begin(Service, Key, Entered);
    if constexpr (__is_same(R, VOID)) {
      Original(Arguments...);
      if (Record != nullptr) Record->Returned = ReadTsc();
    } else {
      R Result = Original(Arguments...);
      if (Record != nullptr) Record->Returned = ReadTsc();
      return Result;
    }
  }
  // The firmware's entry is saved before the thunk goes live, since the thunk calls through it. A
  // second Install without a Remove would save the thunk as its own target and recurse without
  // end.
  static VOID Install(ENTRY *Entry) {
    Slot = Entry;
    Original = *Entry;
    *Entry = Thunk;
  }
  static VOID Remove() {
    if (Slot != nullptr) *Slot = Original;
    Slot = nullptr;
  }
};

#define BOOT_HOOK(Id, Member) HOOK<Id, decltype(EFI_BOOT_SERVICES::Member)>
// Both installing and removing expand this list, so an entry added here is also put back.
#define FOR_EACH_BOOT_HOOK(X)                        \
  X(BENCH_RAISE_TPL, RaiseTPL)                       \
  X(BENCH_RESTORE_TPL, RestoreTPL)                   \
  X(BENCH_ALLOCATE_PAGES, AllocatePages)             \
  X(BENCH_FREE_PAGES, FreePages)                     \
  X(BENCH_ALLOCATE_POOL, AllocatePool)               \
  X(BENCH_FREE_POOL, FreePool)                       \
  X(BENCH_CREATE_EVENT, CreateEvent)                 \
  X(BENCH_WAIT_FOR_EVENT, WaitForEvent)              \
  X(BENCH_SIGNAL_EVENT, SignalEvent)                 \
  X(BENCH_CLOSE_EVENT, CloseEvent)                   \
  X(BENCH_HANDLE_PROTOCOL, HandleProtocol)           \
  X(BENCH_LOCATE_DEVICE_PATH, LocateDevicePath)      \
  X(BENCH_LOAD_IMAGE, LoadImage)                     \
  X(BENCH_START_IMAGE, StartImage)                   \
  X(BENCH_UNLOAD_IMAGE, UnloadImage)                 \
  X(BENCH_STALL, Stall)                              \
  X(BENCH_SET_WATCHDOG_TIMER, SetWatchdogTimer)      \
  X(BENCH_CONNECT_CONTROLLER, ConnectController)     \
  X(BENCH_OPEN_PROTOCOL, OpenProtocol)               \
  X(BENCH_CLOSE_PROTOCOL, CloseProtocol)             \
  X(BENCH_LOCATE_HANDLE_BUFFER, LocateHandleBuffer)  \
  X(BENCH_LOCATE_PROTOCOL, LocateProtocol)           \
  X(BENCH_CREATE_EVENT_EX, CreateEventEx)
#define FOR_EACH_RUNTIME_HOOK(X)      \
  X(BENCH_GET_VARIABLE, GetVariable) \
  X(BENCH_SET_VARIABLE, SetVariable) \
  X(BENCH_GET_NEXT_VARIABLE_NAME, GetNextVariableName) \
  X(BENCH_RESET_SYSTEM, ResetSystem)
using DISPATCH_HOOK = HOOK<BENCH_DISPATCH, decltype(EFI_DXE_SERVICES::Dispatch)>;
using QUERY_MODE_HOOK = HOOK<BENCH_GOP_QUERY_MODE, decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::QueryMode)>;
using SET_MODE_HOOK = HOOK<BENCH_GOP_SET_MODE, decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::SetMode)>;

// Each Block I/O interface belongs to its device's driver (the disk's, the
// partition driver's), so each keeps its own original ReadBlocks. Only the
// interfaces present when the hooks go in are hooked: the bench's disks are
// all connected by then.
struct BLOCK_READ_HOOK {
  EFI_BLOCK_IO_PROTOCOL *Interface;
  EFI_BLOCK_READ Original;
};
constexpr UINTN MAX_HOOKED_BLOCK_DEVICES = 32;
BLOCK_READ_HOOK BlockReadHooks[MAX_HOOKED_BLOCK_DEVICES];
UINTN BlockReadHookCount;

EFI_STATUS EFIAPI ReadBlocksThunk(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID *Buffer) {
  const UINT64 Entered = ReadTsc();
  EFI_BLOCK_READ Original = nullptr;
  for (UINTN i = 0; i < BlockReadHookCount && Original == nullptr; ++i)
    if (BlockReadHooks[i].Interface == This) Original = BlockReadHooks[i].Original;
  // Only the interfaces hooked below point here.
  if (Original == nullptr) return EFI_DEVICE_ERROR;
  if (!FromDriver(__builtin_return_address(0))) return Original(This, MediaId, Lba, BufferSize, Buffer);
  CALL_RECORD *Record = Begin(BENCH_BLOCK_IO_READ_BLOCKS, CALL_KEY{}, Entered);
  const EFI_STATUS Status = Original(This, MediaId, Lba, BufferSize, Buffer);
  if (Record != nullptr) Record->Returned = ReadTsc();
  return Status;
}

VOID HookBlockReads(EFI_BOOT_SERVICES *Boot) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count, &Handles))) return;
  for (UINTN i = 0; i < Count && BlockReadHookCount < MAX_HOOKED_BLOCK_DEVICES; ++i) {
    VOID *Found = nullptr;
    if (EFI_ERROR(Boot->HandleProtocol(Handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID, &Found))) continue;
    auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Found);
    if (BlockIo->ReadBlocks == ReadBlocksThunk) continue;
    BlockReadHooks[BlockReadHookCount++] = {BlockIo, BlockIo->ReadBlocks};
    BlockIo->ReadBlocks = ReadBlocksThunk;
  }
  Boot->FreePool(Handles);
}

VOID UnhookBlockReads() {
  for (UINTN i = 0; i < BlockReadHookCount; ++i) BlockReadHooks[i].Interface->ReadBlocks = BlockReadHooks[i].Original;
  BlockReadHookCount = 0;
}

// A table whose entries changed gets its header CRC recomputed, as the
// firmware does for its own edits.
VOID UpdateCrc(EFI_TABLE_HEADER *Header) {
  // The sum covers the CRC field too, and UEFI defines it with that field as zero.
  Header->CRC32 = 0;
  UINT32 Crc = 0;
  HookedSystem->BootServices->CalculateCrc32(Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Crc;
}

}  // namespace

VOID InstallCallHooks(EFI_SYSTEM_TABLE *SystemTable, EFI_DXE_SERVICES *Dxe, EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop,
                      const VOID *DriverBase, UINT64 DriverSize) {
  HookedSystem = SystemTable;
  HookedDxe = Dxe;
  DriverStart = reinterpret_cast<UINTN>(DriverBase);
  DriverEnd = DriverStart + DriverSize;
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;
  // Before the boot services are hooked: the lookups are the bench's own.
  HookBlockReads(Boot);
#define INSTALL_BOOT(Id, Member) BOOT_HOOK(Id, Member)::Install(&Boot->Member);
#define INSTALL_RUNTIME(Id, Member) HOOK<Id, decltype(EFI_RUNTIME_SERVICES::Member)>::Install(&Runtime->Member);
  FOR_EACH_BOOT_HOOK(INSTALL_BOOT)
  FOR_EACH_RUNTIME_HOOK(INSTALL_RUNTIME)
  if (Dxe != nullptr) {
    DISPATCH_HOOK::Install(&Dxe->Dispatch);
    UpdateCrc(&Dxe->Hdr);
  }
  if (Gop != nullptr) {
    QUERY_MODE_HOOK::Install(&Gop->QueryMode);
    SET_MODE_HOOK::Install(&Gop->SetMode);
  }
  UpdateCrc(&Boot->Hdr);
  UpdateCrc(&Runtime->Hdr);
}

VOID RemoveCallHooks() {
#define REMOVE_BOOT(Id, Member) BOOT_HOOK(Id, Member)::Remove();
#define REMOVE_RUNTIME(Id, Member) HOOK<Id, decltype(EFI_RUNTIME_SERVICES::Member)>::Remove();
  FOR_EACH_BOOT_HOOK(REMOVE_BOOT)
  FOR_EACH_RUNTIME_HOOK(REMOVE_RUNTIME)
  DISPATCH_HOOK::Remove();
  QUERY_MODE_HOOK::Remove();
  SET_MODE_HOOK::Remove();
  UnhookBlockReads();
  if (HookedDxe != nullptr) UpdateCrc(&HookedDxe->Hdr);
  UpdateCrc(&HookedSystem->BootServices->Hdr);
  UpdateCrc(&HookedSystem->RuntimeServices->Hdr);
}

// Only the counters go back to zero; old entries stay in memory until they are overwritten, so
// readers must stop at CallRecordCount.
VOID ClearCallRecords() {
  CallRecordCount = 0;
  CallRecordsLost = 0;
}
