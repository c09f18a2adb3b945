// Task priority levels and events: RaiseTPL/RestoreTPL over a level a test
// sets, CreateEventEx with event groups, SignalEvent running the notify
// functions of every event in the group (at once when the caller's level is
// below theirs, else when RestoreTPL drops below it), CloseEvent. Firmware
// components that listen in a group are host callbacks a test registers.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

class TaskPriority {
 public:
  EFI_TPL Current() const { return level_; }
  // What the caller of the driver runs at (TPL_APPLICATION by default).
  void Set(EFI_TPL level) { level_ = level; }

 private:
  friend class EventServices;
  EFI_TPL level_ = TPL_APPLICATION;
};

class EventServices {
 public:
  explicit EventServices(TaskPriority &tpl) : tpl_(tpl) {}
  EventServices(const EventServices &) = delete;
  EventServices &operator=(const EventServices &) = delete;

  // A firmware component's notify in `group`, run at `notifyTpl` whenever the
  // group is signalled.
  void Listen(const EFI_GUID &group, std::function<void()> notify, EFI_TPL notifyTpl = TPL_CALLBACK);
  // Times any event of `group` was signalled.
  size_t SignalCount(const EFI_GUID &group) const;
  // Events the driver created and has not closed.
  size_t OpenDriverEvents() const;

  // UEFI semantics of the services.
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID *context,
                           const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_TPL RaiseTPL(EFI_TPL level);
  void RestoreTPL(EFI_TPL level);

 private:
  struct Event {
    bool Open = true;
    bool FromDriver = true;
    UINT32 Type = 0;
    EFI_TPL NotifyTpl = 0;
    EFI_EVENT_NOTIFY Notify = nullptr;
    VOID *Context = nullptr;
    std::optional<EFI_GUID> Group;
    std::function<void()> HostNotify;
    bool Pending = false;
  };
  Event *Lookup(EFI_EVENT event);
  void Queue(Event &e);
  void RunPending();

  TaskPriority &tpl_;
  std::deque<Event> events_;  // stable addresses: an EFI_EVENT is &events_[i]
  std::vector<EFI_GUID> signalled_;
};

void InstallEventServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
