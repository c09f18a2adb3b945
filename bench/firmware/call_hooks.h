// Timestamps around the firmware calls of the driver under test, taken
// without touching the driver: the boot-service, runtime-service and DXE
// service table entries it calls, the console's Graphics Output members and
// the ReadBlocks member of every Block I/O interface, are replaced by thunks
// that record every call returning into the driver's image (its callers'
// return address lies in the image) with the timestamp counter on entry and
// on return, and pass every call on unchanged. Calls the firmware, the platform or a started
// image make through the same tables are passed on without a record.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/tables.h"

enum BENCH_SERVICE : UINT8 {
  BENCH_RAISE_TPL,
  BENCH_RESTORE_TPL,
  BENCH_ALLOCATE_PAGES,
  BENCH_FREE_PAGES,
  BENCH_ALLOCATE_POOL,
  BENCH_FREE_POOL,
  BENCH_CREATE_EVENT,
  BENCH_WAIT_FOR_EVENT,
  BENCH_SIGNAL_EVENT,
  BENCH_CLOSE_EVENT,
  BENCH_HANDLE_PROTOCOL,
  BENCH_LOCATE_DEVICE_PATH,
  BENCH_LOAD_IMAGE,
  BENCH_START_IMAGE,
  BENCH_UNLOAD_IMAGE,
  BENCH_STALL,
  BENCH_SET_WATCHDOG_TIMER,
  BENCH_CONNECT_CONTROLLER,
  BENCH_OPEN_PROTOCOL,
  BENCH_CLOSE_PROTOCOL,
  BENCH_LOCATE_HANDLE_BUFFER,
  BENCH_LOCATE_PROTOCOL,
  BENCH_CREATE_EVENT_EX,
  BENCH_GET_VARIABLE,
  BENCH_SET_VARIABLE,
  BENCH_GET_NEXT_VARIABLE_NAME,
  BENCH_RESET_SYSTEM,
  BENCH_DISPATCH,
  BENCH_GOP_QUERY_MODE,
  BENCH_GOP_SET_MODE,
  BENCH_BLOCK_IO_READ_BLOCKS,
  BENCH_SERVICE_COUNT
};

// "LocateHandleBuffer", ...
extern const CHAR8 *const BenchServiceNames[BENCH_SERVICE_COUNT];

constexpr UINTN CALL_RECORD_NAME_CHARS = 24;

struct CALL_RECORD {
  BENCH_SERVICE Service;
  UINT32 Guid;  // Data1 of the call's first GUID argument, 0 without one
  UINT64 Entered;
  UINT64 Returned;
  CHAR16 Name[CALL_RECORD_NAME_CHARS];  // a variable's name, cut short; empty for other calls
};

constexpr UINTN MAX_CALL_RECORDS = 4096;
extern CALL_RECORD CallRecords[MAX_CALL_RECORDS];
extern UINTN CallRecordCount;
// Calls made while the record buffer was full.
extern UINTN CallRecordsLost;

// Hooks the tables for calls returning into [DriverBase, DriverBase + DriverSize).
// Dxe and Gop may be NULL.
VOID InstallCallHooks(EFI_SYSTEM_TABLE *SystemTable, EFI_DXE_SERVICES *Dxe, EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop,
                      const VOID *DriverBase, UINT64 DriverSize);
// Puts the firmware's own entries back.
VOID RemoveCallHooks();
VOID ClearCallRecords();
