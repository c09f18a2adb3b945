// CALLER_SCOPE_PROTOCOL: tells the platform which component is acting, around a
// call into another platform service.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID CALLER_SCOPE_PROTOCOL_GUID = MakeGuid("73C12846-1516-4EF7-B003-E0693324902E");

// Neither takes an interface pointer. The EFI_STATUS result is an assumption of
// ours; callers ignore it.
typedef EFI_STATUS(EFIAPI *CALLER_SCOPE_ENTER_SCOPE)(const EFI_GUID *CallerId);
typedef EFI_STATUS(EFIAPI *CALLER_SCOPE_LEAVE_SCOPE)(const EFI_GUID *CallerId);

struct CALLER_SCOPE_PROTOCOL {
  CALLER_SCOPE_ENTER_SCOPE EnterScope;
  CALLER_SCOPE_LEAVE_SCOPE LeaveScope;
};
static_assert(offsetof(CALLER_SCOPE_PROTOCOL, LeaveScope) == 8);
