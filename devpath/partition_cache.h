// The partition cache: the device paths of recently found partitions, most
// recently used first, kept between boots as one multi-instance path in the
// "HDDP" variable. It lives in memory only for one partition expansion.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/status.h"
#include "uefi/tables.h"

constexpr UINTN PARTITION_CACHE_LIMIT = 12;
constexpr CHAR16 PARTITION_CACHE_VARIABLE_NAME[] = u"HDDP";
constexpr UINT32 PARTITION_CACHE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The stored cache, or NULL when there is none. A stored value that is not a
// well-formed device path within its own size is deleted.
EFI_DEVICE_PATH_PROTOCOL *ReadPartitionCache();
// Stores the cache over the old one; a failed write is ignored.
VOID WritePartitionCache(const EFI_DEVICE_PATH_PROTOCOL *Cache);

// TRUE when some instance of Cache is byte for byte PartitionPath.
BOOLEAN PartitionCacheHas(const EFI_DEVICE_PATH_PROTOCOL *Cache, const EFI_DEVICE_PATH_PROTOCOL *PartitionPath);

// A new path of the instances of Cache, in order, that neither start
// PartitionPath nor start with it; NULL when none remains (or pool ran out).
EFI_DEVICE_PATH_PROTOCOL *PartitionCacheRemove(const EFI_DEVICE_PATH_PROTOCOL *Cache,
                                               const EFI_DEVICE_PATH_PROTOCOL *PartitionPath);

// Puts PartitionPath first in *Cache (a new buffer; the old one is freed),
// dropping its old place and, when it was there, the instances it starts or
// that start it, and keeps at most PARTITION_CACHE_LIMIT instances. On a
// failure *Cache is left as it was.
EFI_STATUS UpdatePartitionCache(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *PartitionPath);
