// Platform configuration values, read by the token the settings record in the
// driver's own image names for each setting (core/settings_record.h).
// A setting the record leaves out, a damaged record, or a platform without
// the PCD protocol: the value reads as 0 / FALSE and the PCD is not called,
// so each measure a setting enables stays off and no token is ever written.
#pragma once

#include "core/debug_log.h"
#include "core/settings_record.h"
#include "uefi/base.h"
#include "uefi/status.h"

BOOLEAN PcdGetBool(PLATFORM_SETTING Setting);
UINT32 PcdGet32(PLATFORM_SETTING Setting);
// EFI_NOT_FOUND when the setting is absent or the platform has no PCD protocol.
EFI_STATUS PcdSetBool(PLATFORM_SETTING Setting, BOOLEAN Value);
// Reads the setting through EFI_PCD_PROTOCOL in the record's token space.
BOOLEAN PiPcdGetBool(PLATFORM_SETTING Setting);

// Where the platform keeps a setting: FALSE when it has none.
BOOLEAN SettingToken(PLATFORM_SETTING Setting, UINT32 *Token);

// Back to a fresh load: the record is checked again at the next read.
VOID ResetPlatformConfigState();

// The debug build narrates a setting's read only when it differs from the
// last one narrated for that setting; a launch starts afresh, so that each
// launch's narration says what every setting it reads holds.
#if RL_DEBUG_LOG
VOID ForgetNarratedSettingReads();
#else
inline VOID ForgetNarratedSettingReads() {}
#endif
