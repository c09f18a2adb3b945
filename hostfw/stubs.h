// Typed stand-ins for table members the platform does not simulate. Each one
// fails the running test naming the member and answers EFI_UNSUPPORTED (or
// nothing / zero for members that return no status), so a call the platform
// was not built for never runs into garbage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "uefi/status.h"

namespace hostfw {

// Records the call and adds a test failure naming the member.
void ReportUnimplemented(const char *member);

template <size_t N>
struct MemberName {
  char Text[N];
  constexpr MemberName(const char (&s)[N]) { std::copy_n(s, N, Text); }
};

template <typename R>
R UnimplementedResult() {
  if constexpr (std::is_same_v<R, EFI_STATUS>)
    return EFI_UNSUPPORTED;
  else if constexpr (!std::is_void_v<R>)
    return R{};
}

template <typename Fn, MemberName Name>
struct Unimplemented;

template <typename R, typename... A, MemberName Name>
struct Unimplemented<R(EFIAPI *)(A...), Name> {
  static R EFIAPI Call(A...) {
    ReportUnimplemented(Name.Text);
    return UnimplementedResult<R>();
  }
};

template <typename R, typename... A, MemberName Name>
struct Unimplemented<R(EFIAPI *)(A..., ...), Name> {
  static R EFIAPI Call(A..., ...) {
    ReportUnimplemented(Name.Text);
    return UnimplementedResult<R>();
  }
};

}  // namespace hostfw

// HOSTFW_UNIMPLEMENTED(table, Member, "Table.Member") stores the stand-in.
#define HOSTFW_UNIMPLEMENTED(table, member, name) \
  ((table).member = ::hostfw::Unimplemented<decltype((table).member), name>::Call)
