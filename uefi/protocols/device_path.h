// EFI_DEVICE_PATH_PROTOCOL: the 4-byte node header. Nodes are packed with no
// alignment, so the length is two bytes, never read as a UINT16 in place.
#pragma once

#include "uefi/base.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = MakeGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 HW_MEMMAP_DP = 0x03;
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 MSG_USB_DP = 0x05;
constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
constexpr UINT8 MSG_IPv4_DP = 0x0C;
constexpr UINT8 MSG_IPv6_DP = 0x0D;
constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
constexpr UINT8 MSG_USB_WWID_DP = 0x10;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 MSG_URI_DP = 0x18;
constexpr UINT8 MSG_DNS_DP = 0x1F;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;
constexpr UINT8 BBS_BBS_DP = 0x01;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// Hard Drive media node field offsets from the node start.
constexpr UINTN HARDDRIVE_NODE_LENGTH = 42;
constexpr UINTN HARDDRIVE_PARTITION_NUMBER_OFFSET = 4;
constexpr UINTN HARDDRIVE_PARTITION_START_OFFSET = 8;
constexpr UINTN HARDDRIVE_PARTITION_SIZE_OFFSET = 16;
constexpr UINTN HARDDRIVE_SIGNATURE_OFFSET = 24;
constexpr UINTN HARDDRIVE_MBR_TYPE_OFFSET = 40;
constexpr UINTN HARDDRIVE_SIGNATURE_TYPE_OFFSET = 41;
constexpr UINT8 MBR_TYPE_PCAT = 0x01;
constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;
