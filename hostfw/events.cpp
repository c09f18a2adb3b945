/*
 * Keeps events in a deque from which nothing is removed and runs their notifies according to one
 * shared priority level. SignalEvent marks events pending through Queue, RestoreTPL lowers the
 * level, and both then call RunPending, where the notifies are run. A closed event keeps its slot
 * with Open cleared, so Lookup can still recognise its handle and refuse it. Host listeners are
 * events in the same deque and compete with the driver's by level.
 */
#include "hostfw/events.h"

#include <gtest/gtest.h>

#include <string>

#include "hostfw/platform.h"
#include "hostfw/text.h"

namespace hostfw {

void EventServices::Listen(const EFI_GUID &group, std::function<void()> notify, EFI_TPL notifyTpl) {
  Event &e = events_.emplace_back();
  // The field defaults to true; left that way, the listener would be counted by OpenDriverEvents
  // as one the driver had not closed.
  e.FromDriver = false;
  // Queue passes over events without this bit, so the listener would not run otherwise.
  e.Type = EVT_NOTIFY_SIGNAL;
  e.NotifyTpl = notifyTpl;
  e.Group = group;
  e.HostNotify = std::move(notify);
}

size_t EventServices::SignalCount(const EFI_GUID &group) const {
  size_t n = 0;
  // The list gets one entry per signal, not per notify run: signalling a group of three members
  // adds one.
  for (const EFI_GUID &g : signalled_) n += GuidEquals(g, group) ? 1 : 0;
  return n;
}

size_t EventServices::OpenDriverEvents() const {
  size_t n = 0;
  for (const Event &e : events_) n += (e.Open && e.FromDriver) ? 1 : 0;
  return n;
}

// Compares addresses and does not read through the handle until it matches, so a foreign pointer
// gives null rather than a bad read.
EventServices::Event *EventServices::Lookup(EFI_EVENT event) {
  for (Event &e : events_)
    if (&e == event) return e.Open ? &e : nullptr;
  return nullptr;
}

EFI_STATUS EventServices::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                        const EFI_GUID *group, EFI_EVENT *event) {
  constexpr UINT32 kKnownTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                 EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (event == nullptr || (type & ~kKnownTypes) != 0) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) return EFI_INVALID_PARAMETER;
  // With a group, the exit-boot-services and address-change types are named
  // by their group GUIDs instead.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  // Notifies run at one of the two levels events are given.
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  // An event with neither notify bit may have a null function and any level, because Queue will
  // not make it pending.
  if (notifies && (notify == nullptr || (notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY)))
    return EFI_INVALID_PARAMETER;
  // Added after all checks, so a refused call leaves no open event behind.
  Event &e = events_.emplace_back();
  e.Type = type;
  e.NotifyTpl = notifyTpl;
  e.Notify = notify;
  e.Context = context;
  if (group != nullptr) e.Group = *group;
  *event = &e;
  return EFI_SUCCESS;
}

// Pending is a flag and not a count: an event signalled twice while the level holds it back runs
// once.
void EventServices::Queue(Event &e) {
  if (!e.Open || (e.Type & EVT_NOTIFY_SIGNAL) == 0) return;
  e.Pending = true;
}

// Runs pending notifies whose level is above the current one, highest first,
// each at its own level, as the firmware's dispatcher does.
void EventServices::RunPending() {
  for (;;) {
    // The search starts afresh on each turn because a notify may itself create, signal or close
    // events. Among equal levels the strict comparison keeps the event created first. At
    // TPL_CALLBACK (8), a pending event at TPL_NOTIFY (16) runs while one at 8 waits.
    Event *next = nullptr;
    for (Event &e : events_)
      if (e.Pending && e.Open && e.NotifyTpl > tpl_.level_ && (next == nullptr || e.NotifyTpl > next->NotifyTpl))
        next = &e;
    if (next == nullptr) return;
    // Cleared before the call, so a notify that signals its own event again leaves it pending for
    // another run.
    next->Pending = false;
    const EFI_TPL saved = tpl_.level_;
    tpl_.level_ = next->NotifyTpl;
    if (next->HostNotify)
      next->HostNotify();
    else
      next->Notify(next, next->Context);
    // Set directly, since RestoreTPL would enter RunPending again; the loop finds what is left. It
    // also undoes a level the notify left changed.
    tpl_.level_ = saved;
  }
}

EFI_STATUS EventServices::SignalEvent(EFI_EVENT event) {
  Event *e = Lookup(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->Group) {
    const EFI_GUID group = *e->Group;
    signalled_.push_back(group);
    // The whole group, the signalled event included, is queued before anything runs, so level
    // decides the order rather than position in the deque.
    for (Event &member : events_)
      if (member.Group && GuidEquals(*member.Group, group)) Queue(member);
  } else {
    Queue(*e);
  }
  RunPending();
  return EFI_SUCCESS;
}

EFI_STATUS EventServices::CloseEvent(EFI_EVENT event) {
  Event *e = Lookup(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  e->Open = false;
  // Drops a notify that was queued but had not run yet.
  e->Pending = false;
  return EFI_SUCCESS;
}

EFI_TPL EventServices::RaiseTPL(EFI_TPL level) {
  const EFI_TPL old = tpl_.level_;
  // ADD_FAILURE fails the test without stopping it, so the new level is still applied.
  if (level < old) ADD_FAILURE() << "RaiseTPL(" << level << ") below the current level " << old;
  tpl_.level_ = level;
  return old;
}

void EventServices::RestoreTPL(EFI_TPL level) {
  if (level > tpl_.level_) ADD_FAILURE() << "RestoreTPL(" << level << ") above the current level " << tpl_.level_;
  tpl_.level_ = level;
  // The lower level must be in place first, as RunPending compares against it. Dropping from 16 to
  // 8 releases notifies at 16; dropping to 4 releases those at 8 as well.
  RunPending();
}

namespace {

EFI_STATUS EFIAPI CreateEventExThunk(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  const std::string Args = (EventGroup != nullptr ? GuidText(*EventGroup) + " " : "") + std::to_string(NotifyTpl);
  return Serve("CreateEventEx", Args, [&](Platform &p) {
    // The service takes the context as const, while the notify receives a plain VOID pointer. The
    // cast bridges the two; the context is stored and passed on, not written.
    return p.events.CreateEventEx(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), EventGroup,
                                  Event);
  });
}

EFI_STATUS EFIAPI SignalEventThunk(EFI_EVENT Event) {
  return Serve("SignalEvent", "", [&](Platform &p) { return p.events.SignalEvent(Event); });
}

EFI_STATUS EFIAPI CloseEventThunk(EFI_EVENT Event) {
  return Serve("CloseEvent", "", [&](Platform &p) { return p.events.CloseEvent(Event); });
}

// This service and RestoreTPL have no EFI_STATUS to return, so they go through Record instead of
// Serve.
EFI_TPL EFIAPI RaiseTplThunk(EFI_TPL NewTpl) {
  return Record("RaiseTPL", std::to_string(NewTpl), [&](Platform &p) { return p.events.RaiseTPL(NewTpl); });
}

VOID EFIAPI RestoreTplThunk(EFI_TPL OldTpl) {
  Record("RestoreTPL", std::to_string(OldTpl), [&](Platform &p) { p.events.RestoreTPL(OldTpl); });
}

}  // namespace

void InstallEventServices(EFI_BOOT_SERVICES &bs) {
  bs.CreateEventEx = CreateEventExThunk;
  bs.SignalEvent = SignalEventThunk;
  bs.CloseEvent = CloseEventThunk;
  bs.RaiseTPL = RaiseTplThunk;
  bs.RestoreTPL = RestoreTplThunk;
}

}  // namespace hostfw
