/*
 * Simulates the firmware's configuration database behind two protocols, one keyed by token number
 * and one by token space GUID and number. Both tables sit on one handle created by the
 * constructor, and their few working entries are thunks that reach the platform's PcdDatabase.
 * Values written through the token protocol are kept for later reads and logged in order. Either
 * protocol can be removed on its own, to test callers on a platform that lacks it.
 */
#include "hostfw/pcd.h"

#include <string>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

// Goes through Record rather than Serve, as do the other getters here: they return a plain value
// and have no EFI_STATUS to report an error with.
UINT32 EFIAPI Get32Thunk(UINTN TokenNumber) {
  return Record("TokenPcd.Get32", std::to_string(TokenNumber), [&](Platform &p) { return p.pcd.Get32(TokenNumber); });
}

BOOLEAN EFIAPI GetBoolThunk(UINTN TokenNumber) {
  return Record("TokenPcd.GetBool", std::to_string(TokenNumber),
                [&](Platform &p) { return BOOLEAN(p.pcd.GetBool(TokenNumber)); });
}

EFI_STATUS EFIAPI SetBoolThunk(UINTN TokenNumber, BOOLEAN Value) {
  return Serve("TokenPcd.SetBool", std::to_string(TokenNumber) + "=" + std::to_string(Value), [&](Platform &p) {
    p.pcd.RecordWrite(TokenNumber, Value != 0);
    return EFI_SUCCESS;
  });
}

BOOLEAN EFIAPI PiGetBoolThunk(const EFI_GUID *Guid, UINTN TokenNumber) {
  // A null GUID is logged as "(null)" and answers FALSE without a lookup.
  return Record("PiPcd.GetBool", (Guid ? GuidText(*Guid) : "(null)") + ":" + std::to_string(TokenNumber),
                [&](Platform &p) { return BOOLEAN(Guid != nullptr && p.pcd.GetPiBool(*Guid, TokenNumber)); });
}

// Every member gets a function, so a call to one that is not simulated ends in a named stub rather
// than at a null pointer.
void FillToken(TOKEN_PCD_PROTOCOL &t) {
  HOSTFW_UNIMPLEMENTED(t, SetSku, "TokenPcd.SetSku");
  HOSTFW_UNIMPLEMENTED(t, Get8, "TokenPcd.Get8");
  HOSTFW_UNIMPLEMENTED(t, Get16, "TokenPcd.Get16");
  HOSTFW_UNIMPLEMENTED(t, Get64, "TokenPcd.Get64");
  HOSTFW_UNIMPLEMENTED(t, GetPtr, "TokenPcd.GetPtr");
  HOSTFW_UNIMPLEMENTED(t, GetSize, "TokenPcd.GetSize");
  // GetEx is an array of slots, so the stub is assigned in a loop, and all its slots share one
  // name.
  for (auto &slot : t.GetEx) slot = Unimplemented<PCD_UNUSED_MEMBER, "TokenPcd.GetEx">::Call;
  HOSTFW_UNIMPLEMENTED(t, Set8, "TokenPcd.Set8");
  HOSTFW_UNIMPLEMENTED(t, Set16, "TokenPcd.Set16");
  HOSTFW_UNIMPLEMENTED(t, Set32, "TokenPcd.Set32");
  HOSTFW_UNIMPLEMENTED(t, Set64, "TokenPcd.Set64");
  HOSTFW_UNIMPLEMENTED(t, SetPtr, "TokenPcd.SetPtr");
  for (auto &slot : t.SetEx) slot = Unimplemented<PCD_UNUSED_MEMBER, "TokenPcd.SetEx">::Call;
  HOSTFW_UNIMPLEMENTED(t, CallbackOnSet, "TokenPcd.CallbackOnSet");
  HOSTFW_UNIMPLEMENTED(t, CancelCallback, "TokenPcd.CancelCallback");
  HOSTFW_UNIMPLEMENTED(t, GetNextToken, "TokenPcd.GetNextToken");
  HOSTFW_UNIMPLEMENTED(t, GetNextTokenSpace, "TokenPcd.GetNextTokenSpace");
  t.Get32 = Get32Thunk;
  t.GetBool = GetBoolThunk;
  t.SetBool = SetBoolThunk;
}

// Only GetBool works in this table; SetBool is a stub here, unlike in the token protocol.
void FillPi(EFI_PCD_PROTOCOL &t) {
  HOSTFW_UNIMPLEMENTED(t, SetSku, "PiPcd.SetSku");
  HOSTFW_UNIMPLEMENTED(t, Get8, "PiPcd.Get8");
  HOSTFW_UNIMPLEMENTED(t, Get16, "PiPcd.Get16");
  HOSTFW_UNIMPLEMENTED(t, Get32, "PiPcd.Get32");
  HOSTFW_UNIMPLEMENTED(t, Get64, "PiPcd.Get64");
  HOSTFW_UNIMPLEMENTED(t, GetPtr, "PiPcd.GetPtr");
  HOSTFW_UNIMPLEMENTED(t, GetSize, "PiPcd.GetSize");
  HOSTFW_UNIMPLEMENTED(t, Set8, "PiPcd.Set8");
  HOSTFW_UNIMPLEMENTED(t, Set16, "PiPcd.Set16");
  HOSTFW_UNIMPLEMENTED(t, Set32, "PiPcd.Set32");
  HOSTFW_UNIMPLEMENTED(t, Set64, "PiPcd.Set64");
  HOSTFW_UNIMPLEMENTED(t, SetPtr, "PiPcd.SetPtr");
  HOSTFW_UNIMPLEMENTED(t, SetBool, "PiPcd.SetBool");
  HOSTFW_UNIMPLEMENTED(t, CallbackOnSet, "PiPcd.CallbackOnSet");
  HOSTFW_UNIMPLEMENTED(t, CancelCallback, "PiPcd.CancelCallback");
  HOSTFW_UNIMPLEMENTED(t, GetNextToken, "PiPcd.GetNextToken");
  HOSTFW_UNIMPLEMENTED(t, GetNextTokenSpace, "PiPcd.GetNextTokenSpace");
  t.GetBool = PiGetBoolThunk;
}

}  // namespace

// The tables are filled before they are installed, so nobody can find a protocol with empty
// members.
PcdDatabase::PcdDatabase(HandleDatabase &handles) : handles_(handles), handle_(handles.AddHandle()) {
  FillToken(Token);
  FillPi(Pi);
  handles_.Install(handle_, TOKEN_PCD_PROTOCOL_GUID, &Token);
  handles_.Install(handle_, EFI_PCD_PROTOCOL_GUID, &Pi);
}

// Replaces the value if the same GUID and number are already present. The same number under
// another GUID is a separate entry.
void PcdDatabase::SetPiBool(const EFI_GUID &tokenSpace, UINTN token, bool value) {
  for (PiEntry &e : piBools_)
    if (e.Token == token && GuidEquals(e.Space, tokenSpace)) {
      e.Value = value;
      return;
    }
  piBools_.push_back({tokenSpace, token, value});
}

// A token that was never set reads as false. Using find keeps the lookup from adding an entry.
bool PcdDatabase::GetBool(UINTN token) const {
  auto it = bools_.find(token);
  return it != bools_.end() && it->second;
}

// An unset token reads as 0, so callers cannot tell it from one set to 0.
UINT32 PcdDatabase::Get32(UINTN token) const {
  auto it = values32_.find(token);
  return it == values32_.end() ? 0 : it->second;
}

bool PcdDatabase::GetPiBool(const EFI_GUID &tokenSpace, UINTN token) const {
  for (const PiEntry &e : piBools_)
    if (e.Token == token && GuidEquals(e.Space, tokenSpace)) return e.Value;
  return false;
}

// Updates the value and appends to the log: writing token 5 true and then false leaves it false
// with two entries in writes_.
void PcdDatabase::RecordWrite(UINTN token, bool value) {
  bools_[token] = value;
  writes_.push_back({token, value});
}

// Takes away only this protocol; the handle and the other protocol stay, and so do the stored
// values.
void PcdDatabase::RemoveTokenProtocol() { handles_.Uninstall(handle_, TOKEN_PCD_PROTOCOL_GUID); }

void PcdDatabase::RemovePiProtocol() { handles_.Uninstall(handle_, EFI_PCD_PROTOCOL_GUID); }

}  // namespace hostfw
