/*
 * Supplies the CRC32, copy and fill boot services, plus the CRC helpers that other code calls
 * directly. Each thunk hands its service name, a size summary and the work to Serve or Record;
 * InstallByteServices puts the thunks in the table.
 */
#include "hostfw/byte_services.h"

#include <cstring>
#include <string>

#include "hostfw/platform.h"

namespace hostfw {

UINT32 Crc32(const void *data, UINTN size) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // The subtraction makes a mask from the low bit: 1 gives all ones, so the polynomial is xored
    // in; 0 gives zero, so crc is only shifted.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void UpdateHeaderCrc(EFI_TABLE_HEADER &hdr) {
  // The field lies inside the summed bytes, so a stale value would change the result.
  hdr.CRC32 = 0;
  hdr.CRC32 = Crc32(&hdr, hdr.HeaderSize);
}

namespace {

EFI_STATUS EFIAPI CalculateCrc32Thunk(const VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  return Serve("CalculateCrc32", std::to_string(DataSize), [&](Platform &) {
    if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
    *Crc32Out = Crc32(Data, DataSize);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI CopyMemThunk(VOID *Destination, const VOID *Source, UINTN Length) {
  Record("CopyMem", std::to_string(Length), [&](Platform &) {
    // Source and destination may overlap, which memcpy does not allow.
    if (Length != 0) std::memmove(Destination, Source, Length);
  });
}

VOID EFIAPI SetMemThunk(VOID *Buffer, UINTN Size, UINT8 Value) {
  Record("SetMem", std::to_string(Size), [&](Platform &) {
    if (Size != 0) std::memset(Buffer, Value, Size);
  });
}

}  // namespace

void InstallByteServices(EFI_BOOT_SERVICES &bs) {
  bs.CalculateCrc32 = CalculateCrc32Thunk;
  bs.CopyMem = CopyMemThunk;
  bs.SetMem = SetMemThunk;
}

}  // namespace hostfw
