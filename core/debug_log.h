// The debug build's narration: one line per decision, each beginning with
// "RecoveryLaunch: ", for the engineer bringing the driver up on a new board.
// A release build (RL_DEBUG_LOG 0) drops every RL_LOG call with its
// arguments, so it holds neither the text nor the code that formats it.
//
// RL_LOG(...) appends its arguments to one line in order: text (ASCII
// literals), CHAR16 strings, integers in decimal, and the wrappers below. A
// pointer is refused at compile time: the narration never shows an address.
// Arguments must be plain reads: in a release build they are not evaluated.
// A line longer than DEBUG_LINE_MAX_TEXT ends in "..."; a CHAR16 string is
// shown up to DEBUG_STRING_MAX_CHARS characters.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/device_path.h"

#ifndef RL_DEBUG_LOG
#define RL_DEBUG_LOG 0
#endif

constexpr UINTN DEBUG_LINE_MAX_TEXT = 160;
constexpr UINTN DEBUG_STRING_MAX_CHARS = 64;
// Device path node kinds shown before the rest is cut to "...".
constexpr UINTN DEBUG_PATH_MAX_NODES = 12;

// The line being built, with room for the prefix, the text and "\r\n".
struct DEBUG_LINE {
  CHAR8 Text[DEBUG_LINE_MAX_TEXT + 32];
  UINTN Length;
  BOOLEAN Truncated;
};

// A status shown by its UEFI name (EFI_NOT_FOUND), an unnamed one in hex.
struct DEBUG_STATUS {
  EFI_STATUS Value;
};
// A number in hex with at least Digits digits (0x prefix unless Digits is 4:
// option numbers read as the variable names write them).
struct DEBUG_HEX {
  UINT64 Value;
  UINTN Digits;
};
// TRUE / FALSE.
struct DEBUG_FLAG {
  BOOLEAN Value;
};
// A device path as its node kinds, type/subtype in hex ("02/01 01/01 04/01
// 04/04 7F/FF"), never its bytes. The walk stops at the end node, at a node
// shorter than its header, or after DEBUG_PATH_MAX_NODES nodes; it is meant
// for paths the driver built or checked itself (records, full paths), whose
// nodes lie within their buffer.
struct DEBUG_PATH {
  const EFI_DEVICE_PATH_PROTOCOL *Path;
};

constexpr DEBUG_STATUS LogStatus(EFI_STATUS Value) { return {Value}; }
constexpr DEBUG_HEX LogHex(UINT64 Value, UINTN Digits = 1) { return {Value, Digits}; }
// "Boot0003": the variable name an option number stands for.
constexpr DEBUG_HEX LogOptionNumber(UINT64 Value) { return {Value, 4}; }
constexpr DEBUG_FLAG LogFlag(BOOLEAN Value) { return {Value}; }
constexpr DEBUG_PATH LogPath(const EFI_DEVICE_PATH_PROTOCOL *Path) { return {Path}; }

VOID DebugLineBegin(DEBUG_LINE &Line);
VOID DebugLineAppend(DEBUG_LINE &Line, const CHAR8 *Text);
VOID DebugLineAppend(DEBUG_LINE &Line, const CHAR16 *Text);
VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_STATUS Status);
VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_HEX Hex);
VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_FLAG Flag);
VOID DebugLineAppend(DEBUG_LINE &Line, DEBUG_PATH Path);
VOID DebugLineAppendUnsigned(DEBUG_LINE &Line, UINT64 Value);
VOID DebugLineAppendSigned(DEBUG_LINE &Line, INT64 Value);
VOID DebugLineAppend(DEBUG_LINE &Line, const VOID *Pointer) = delete;
// Ends the line and hands it to the channel.
VOID DebugLineEnd(DEBUG_LINE &Line);

// Integers and enumerations in decimal.
template <typename T>
requires(__is_integral(T) || __is_enum(T)) VOID DebugLineAppend(DEBUG_LINE &Line, T Value) {
  if constexpr (__is_enum(T) || !__is_signed(T))
    DebugLineAppendUnsigned(Line, UINT64(Value));
  else
    DebugLineAppendSigned(Line, INT64(Value));
}

// The channel a finished line goes to: the firmware build's is in
// core/debug_channel_firmware.cpp, the host build's in hostfw. Text holds
// Length bytes ending in "\r\n".
VOID DebugChannelWrite(const CHAR8 *Text, UINTN Length);

template <typename... ARGS>
VOID DebugNarrate(const ARGS &...Args) {
  DEBUG_LINE Line;
  DebugLineBegin(Line);
  (DebugLineAppend(Line, Args), ...);
  DebugLineEnd(Line);
}

#if RL_DEBUG_LOG
#define RL_LOG(...) DebugNarrate(__VA_ARGS__)
#else
#define RL_LOG(...) ((void)0)
#endif
