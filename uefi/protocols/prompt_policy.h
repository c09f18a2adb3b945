// PROMPT_POLICY_PROTOCOL: the platform's say on whether the Secure Boot failure
// prompt may be shown at all.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID PROMPT_POLICY_PROTOCOL_GUID = MakeGuid("7EC26682-7FBC-4E1B-A2FD-8F9131AFE42E");

// Takes no interface pointer. TRUE: the prompt is suppressed.
typedef BOOLEAN(EFIAPI *PROMPT_POLICY_QUERY_PROMPT_SUPPRESSED)(VOID);

struct PROMPT_POLICY_PROTOCOL {
  PROMPT_POLICY_QUERY_PROMPT_SUPPRESSED QueryPromptSuppressed;
};
static_assert(offsetof(PROMPT_POLICY_PROTOCOL, QueryPromptSuppressed) == 0);
