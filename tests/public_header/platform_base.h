/* A platform's own UEFI base header, cut down to what a caller of
 * RECOVERY_LAUNCH_PROTOCOL needs: the names are the standard UEFI ones, the
 * definitions this platform's (VOID a macro, LocateProtocol taking a
 * non-const GUID), so the public header must work with them as they are. */
#ifndef PLATFORM_BASE_H_
#define PLATFORM_BASE_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef UINTN EFI_STATUS;
#define VOID void
#define EFIAPI __attribute__((ms_abi))
#define EFI_ERROR(Status) (((Status) >> 63) != 0)
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_NOT_FOUND ((EFI_STATUS)0x800000000000000EULL)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

#endif
