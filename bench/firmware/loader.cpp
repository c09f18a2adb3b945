// Plays both loaders the driver boots (loader_padding.cpp gives a large one). It only stamps the timestamp counter
// at its entry and before it returns, so that nothing of its own weighs on
// what the bench measures around it.
#include "bench/firmware/bench_clock.h"
#include "bench/firmware/loader.h"
#include "uefi/tables.h"

EFI_STATUS StampLoaderStart(EFI_SYSTEM_TABLE *SystemTable, UINT64 Entered) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(&BENCH_CLOCK_PROTOCOL_GUID, nullptr, &Interface)))
    return EFI_SUCCESS;
  auto *Clock = static_cast<BENCH_CLOCK_PROTOCOL *>(Interface);
  if (Clock->Starts >= BENCH_CLOCK_MAX_STARTS) return EFI_SUCCESS;
  const UINTN Start = Clock->Starts++;
  Clock->Entered[Start] = Entered;
  Clock->Returning[Start] = ReadTsc();
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return StampLoaderStart(SystemTable, ReadTsc());
}
