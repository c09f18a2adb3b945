// Which of the platform's PCD tokens serves each of the driver's settings.
//
// Token numbers are the platform's own: another firmware keeps unrelated
// settings at the same numbers, and reading them there, or writing one, would
// steer the driver by another component's state or corrupt it. So the numbers
// are not compiled in: they sit in a small record inside the driver's own
// image (its section ".rlset"), which tools/driver-settings, tools/make-ffs and
// tools/embed-driver rewrite before the image is signed or packed. The driver
// reads it from its own image; nothing outside it can change it afterwards.
//
// Record, version 1, 88 bytes, little-endian:
//   0   8  signature "RLSETTNG"
//   8   2  version (1)
//   10  2  size of the whole record (88)
//   12  4  CRC32 (IEEE, as UEFI's CalculateCrc32) of the 88 bytes with this
//          field 0
//   16  56 one entry per setting, in PLATFORM_SETTING order: UINT32 token
//          number, UINT32 flags (bit 0: the platform has this setting; the
//          other bits are 0)
//   72  16 EFI_GUID, the token space of MEMORY_TYPE_RESET_PERMIT (the one
//          setting read through the PI PCD protocol)
// A record that fails any of these checks counts as naming no setting at all.
#pragma once

#include "core/vendor_guids.h"
#include "uefi/base.h"

enum class PLATFORM_SETTING : UINT8 {
  COLD_RESET_GATE_OFF,              // GetBool: TRUE, the cold-reset gate stays off
  PREFERRED_HORIZONTAL_RESOLUTION,  // Get32: preferred display width, 0 none
  PREFERRED_VERTICAL_RESOLUTION,    // Get32: preferred display height, 0 none
  ENCRYPTED_BOOT_MODE_ENABLE,       // GetBool: allows the encrypted-disk mode switch
  USB_HOSTS_CONNECTED,              // GetBool, SetBool: the USB connect was done
  MEMORY_TYPE_RESET_ENABLE,         // GetBool: first switch of the memory type reset
  MEMORY_TYPE_RESET_PERMIT,         // PI GetBool: second switch of that reset
};
constexpr UINTN PLATFORM_SETTING_COUNT = 7;

constexpr UINTN SETTINGS_RECORD_SIZE = 88;
constexpr UINT16 SETTINGS_RECORD_VERSION = 1;
constexpr char SETTINGS_RECORD_SIGNATURE[] = "RLSETTNG";
constexpr UINTN SETTINGS_RECORD_CRC_OFFSET = 12;
constexpr UINTN SETTINGS_RECORD_ENTRIES_OFFSET = 16;
constexpr UINTN SETTINGS_RECORD_ENTRY_SIZE = 8;
constexpr UINTN SETTINGS_RECORD_PI_SPACE_OFFSET = 72;
constexpr UINT32 SETTING_PRESENT = 0x1;
static_assert(SETTINGS_RECORD_ENTRIES_OFFSET + PLATFORM_SETTING_COUNT * SETTINGS_RECORD_ENTRY_SIZE ==
              SETTINGS_RECORD_PI_SPACE_OFFSET);
static_assert(SETTINGS_RECORD_PI_SPACE_OFFSET + sizeof(EFI_GUID) == SETTINGS_RECORD_SIZE);

// The record as bytes: the image holds exactly these, so the tools and the
// driver agree on a layout that no compiler padding can move.
struct SETTINGS_RECORD {
  UINT8 Bytes[SETTINGS_RECORD_SIZE];
};
static_assert(sizeof(SETTINGS_RECORD) == SETTINGS_RECORD_SIZE);

// Absent settings are written as token 0 without the present flag.
struct SETTING_TOKEN {
  BOOLEAN Present;
  UINT32 Token;
};

constexpr UINT32 SettingsCrc32(const UINT8 *Data, UINTN Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < Size; ++i) {
    Crc ^= Data[i];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

constexpr VOID PutLe(UINT8 *At, UINT64 Value, UINTN Size) {
  for (UINTN i = 0; i < Size; ++i) At[i] = UINT8(Value >> (8 * i));
}

constexpr SETTINGS_RECORD MakeSettingsRecord(const SETTING_TOKEN (&Tokens)[PLATFORM_SETTING_COUNT],
                                             const EFI_GUID &PiTokenSpace) {
  SETTINGS_RECORD Record{};
  for (UINTN i = 0; i < 8; ++i) Record.Bytes[i] = UINT8(SETTINGS_RECORD_SIGNATURE[i]);
  PutLe(Record.Bytes + 8, SETTINGS_RECORD_VERSION, 2);
  PutLe(Record.Bytes + 10, SETTINGS_RECORD_SIZE, 2);
  for (UINTN i = 0; i < PLATFORM_SETTING_COUNT; ++i) {
    UINT8 *Entry = Record.Bytes + SETTINGS_RECORD_ENTRIES_OFFSET + i * SETTINGS_RECORD_ENTRY_SIZE;
    PutLe(Entry, Tokens[i].Present ? Tokens[i].Token : 0, 4);
    PutLe(Entry + 4, Tokens[i].Present ? SETTING_PRESENT : 0, 4);
  }
  UINT8 *Space = Record.Bytes + SETTINGS_RECORD_PI_SPACE_OFFSET;
  PutLe(Space, PiTokenSpace.Data1, 4);
  PutLe(Space + 4, PiTokenSpace.Data2, 2);
  PutLe(Space + 6, PiTokenSpace.Data3, 2);
  for (UINTN i = 0; i < 8; ++i) Space[8 + i] = PiTokenSpace.Data4[i];
  PutLe(Record.Bytes + SETTINGS_RECORD_CRC_OFFSET, SettingsCrc32(Record.Bytes, SETTINGS_RECORD_SIZE), 4);
  return Record;
}

// The numbers of the platform the driver was first built for, so an image
// nobody configured behaves there as it always did.
constexpr SETTING_TOKEN DEFAULT_SETTING_TOKENS[PLATFORM_SETTING_COUNT] = {
    {TRUE, 547}, {TRUE, 631}, {TRUE, 632}, {TRUE, 619}, {TRUE, 527}, {TRUE, 629}, {TRUE, 2}};
constexpr SETTINGS_RECORD DEFAULT_SETTINGS_RECORD =
    MakeSettingsRecord(DEFAULT_SETTING_TOKENS, PLATFORM_TOKEN_SPACE_GUID);

// The record inside the running image, and how many bytes of it there are to
// read. The firmware build returns its own constant (settings_record_firmware.cpp);
// the host build, what the simulated platform put in the driver's image.
const UINT8 *OwnSettingsRecord(UINTN *Size);

// TRUE when the Size bytes at Record hold a whole, intact record of a
// version this driver reads.
BOOLEAN SettingsRecordIsValid(const UINT8 *Record, UINTN Size);
