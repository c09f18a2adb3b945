// The host side of OwnSettingsRecord: the driver's image is the test's, so its
// settings record is whatever bytes the platform holds for it.
#include "core/settings_record.h"

#include "hostfw/platform.h"

const UINT8 *OwnSettingsRecord(UINTN *Size) {
  const std::vector<UINT8> &Record = hostfw::Platform::Current().driverSettings;
  *Size = Record.size();
  return Record.data();
}
