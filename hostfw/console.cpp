/*
 * Simulates a text console with one 80 by 25 mode. Written text piles up in Output and key strokes
 * come from the Keys queue, both held in the platform's console. The thunks ignore This and reach
 * that state through the Platform that Serve passes them. The constructor builds the two
 * protocols, installs them on their own handles and points the system table at them.
 */
#include "hostfw/console.h"

#include <string>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

constexpr UINTN kColumns = 80;
constexpr UINTN kRows = 25;

EFI_STATUS EFIAPI OutResetThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Serve("ConOut.Reset", "", [&](Platform &p) {
    // Only the cursor goes home; the attribute and the collected Output stay as they were.
    p.console.Mode.CursorColumn = 0;
    p.console.Mode.CursorRow = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI OutputStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return Serve("ConOut.OutputString", Narrow(String), [&](Platform &p) {
    if (String == nullptr) return EFI_INVALID_PARAMETER;
    // Text is appended without moving the cursor, so CursorColumn and CursorRow change only
    // through reset, clear and SetCursorPosition.
    p.console.Output += ReadDriverString(String);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI TestStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return Serve("ConOut.TestString", Narrow(String), [&](Platform &) { return EFI_SUCCESS; });
}

EFI_STATUS EFIAPI QueryModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                 UINTN *Rows) {
  return Serve("ConOut.QueryMode", std::to_string(ModeNumber), [&](Platform &) {
    // The mode is judged before the pointers, so mode 1 with null pointers answers
    // EFI_UNSUPPORTED.
    if (ModeNumber != 0) return EFI_UNSUPPORTED;
    if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
    *Columns = kColumns;
    *Rows = kRows;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  // Nothing is stored, since mode 0 is the only one and already current.
  return Serve("ConOut.SetMode", std::to_string(ModeNumber),
               [&](Platform &) { return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SetAttributeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return Serve("ConOut.SetAttribute", std::to_string(Attribute), [&](Platform &p) {
    p.console.Mode.Attribute = INT32(Attribute);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ClearScreenThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return Serve("ConOut.ClearScreen", "", [&](Platform &p) {
    // Output is not emptied, so text from before the clear can still be read; the counter is the
    // trace a clear leaves.
    ++p.console.ClearScreenCount;
    p.console.Mode.CursorColumn = 0;
    p.console.Mode.CursorRow = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetCursorPositionThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  return Serve("ConOut.SetCursorPosition", std::to_string(Column) + "," + std::to_string(Row), [&](Platform &p) {
    // Positions count from 0: column 79, row 24 is the last valid cell, and column 80 is refused
    // with the cursor left in place.
    if (Column >= kColumns || Row >= kRows) return EFI_UNSUPPORTED;
    p.console.Mode.CursorColumn = INT32(Column);
    p.console.Mode.CursorRow = INT32(Row);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI EnableCursorThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  return Serve("ConOut.EnableCursor", std::to_string(Visible), [&](Platform &p) {
    p.console.Mode.CursorVisible = Visible;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI InResetThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Serve("ConIn.Reset", "", [&](Platform &p) {
    // Keys queued before the reset are lost and will not be read.
    p.console.Keys.clear();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ReadKeyStrokeThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  return Serve("ConIn.ReadKeyStroke", "", [&](Platform &p) {
    if (Key == nullptr) return EFI_INVALID_PARAMETER;
    // Reading does not wait: an empty queue answers at once and leaves Key untouched. Otherwise
    // the oldest key is copied out and then removed, so each is delivered once.
    if (p.console.Keys.empty()) return EFI_NOT_READY;
    *Key = p.console.Keys.front();
    p.console.Keys.pop_front();
    return EFI_SUCCESS;
  });
}

}  // namespace

// Out points at Mode, and the handles and system table are given the addresses of Out and In, so
// the Console must stay where it was built for as long as they are used.
Console::Console(HandleDatabase &handles, EFI_SYSTEM_TABLE &system)
    : OutHandle(handles.AddHandle()), InHandle(handles.AddHandle()) {
  // One mode, with mode 0 current, and a visible cursor at column 0, row 0.
  Mode = {1, 0, 0x07, 0, 0, TRUE};
  Out = {OutResetThunk,     OutputStringThunk, TestStringThunk,        QueryModeThunk,    SetModeThunk,
         SetAttributeThunk, ClearScreenThunk,  SetCursorPositionThunk, EnableCursorThunk, &Mode};
  // WaitForKey stays NULL until the platform simulates events.
  In = {InResetThunk, ReadKeyStrokeThunk, nullptr};
  handles.Install(OutHandle, kSimpleTextOutputProtocolGuid, &Out);
  handles.Install(InHandle, kSimpleTextInputProtocolGuid, &In);
  system.ConsoleOutHandle = OutHandle;
  system.ConOut = &Out;
  // Standard error shares the output protocol, so its text lands in the same Output, in call
  // order.
  system.StandardErrorHandle = OutHandle;
  system.StdErr = &Out;
  system.ConsoleInHandle = InHandle;
  system.ConIn = &In;
}

// Converts the whole of Output since construction, including text written before a clear or reset.
std::string Console::Text() const { return Narrow(Output); }

}  // namespace hostfw
