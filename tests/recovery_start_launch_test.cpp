// A plain start of RecoveryStart.efi when recovery does not start: the user
// is told why on screen, and has a key press or a few seconds to read it
// before the firmware boots its next option over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/recovery_launch_guid.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "start/start_launch.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {

constexpr UINT16 kScanF11 = 0x15;
constexpr UINT64 kTicksPerSecond = 10000000;

// The simulated platform has no timers: these stand-ins record what the
// caller asks of them and answer as a firmware would.
struct WAIT_LOG {
  UINTN Created = 0;
  UINTN Closed = 0;
  std::vector<UINT64> Timers;  // relative trigger times, in 100 ns
  std::vector<UINTN> Waits;    // how many events each wait was on
  EFI_STATUS WaitStatus = EFI_SUCCESS;
  bool KeyDuringWait = false;
  hostfw::Platform *Platform = nullptr;
};
WAIT_LOG *Log = nullptr;
UINT8 TimerEvent;
UINT8 KeyEvent;

EFI_STATUS EFIAPI CreateTimer(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY Notify, VOID *, EFI_EVENT *Event) {
  if (Type != EVT_TIMER || Notify != nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  ++Log->Created;
  *Event = &TimerEvent;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (Event != &TimerEvent || Type != TimerRelative) return EFI_INVALID_PARAMETER;
  Log->Timers.push_back(TriggerTime);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  Log->Waits.push_back(Count);
  if (EFI_ERROR(Log->WaitStatus)) return Log->WaitStatus;
  if (Count == 0 || Index == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < Count; ++i)
    if (Events[i] != &TimerEvent && Events[i] != &KeyEvent) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < Count; ++i)
    if (Log->KeyDuringWait && Events[i] == &KeyEvent) {
      Log->Platform->console.Keys.push_back({0, u'\r'});
      *Index = i;
      return EFI_SUCCESS;
    }
  *Index = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (Event != &TimerEvent) return EFI_INVALID_PARAMETER;
  ++Log->Closed;
  return EFI_SUCCESS;
}

EFI_STATUS LaunchResult = EFI_LOAD_ERROR;
UINTN LaunchCalls = 0;
EFI_STATUS EFIAPI FakeLaunchRecovery(VOID) {
  ++LaunchCalls;
  return LaunchResult;
}
RECOVERY_LAUNCH_PROTOCOL FakeProtocol = {FakeLaunchRecovery};

class RecoveryLaunchFailureTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    Log = &Waits;
    Waits.Platform = &platform;
    LaunchCalls = 0;
    EFI_BOOT_SERVICES *Boot = platform.SystemTable()->BootServices;
    Boot->CreateEvent = CreateTimer;
    Boot->SetTimer = SetTimer;
    Boot->WaitForEvent = WaitForEvent;
    Boot->CloseEvent = CloseEvent;
    platform.console.In.WaitForKey = &KeyEvent;
  }
  void TearDown() override {
    Log = nullptr;
    hostfw::PlatformTest::TearDown();
  }
  void InstallDriver() { platform.InstallProtocol(platform.AddHandle(), RECOVERY_LAUNCH_GUID, &FakeProtocol); }

  WAIT_LOG Waits;
};

TEST_F(RecoveryLaunchFailureTest, EveryFailureIsToldOnScreenAndWaitedOn) {
  const struct {
    const char *Name;
    EFI_STATUS Launch;
    const char *PlatformLang;
    std::u16string Text;
  } Cases[] = {
      {"no recovery volume", EFI_NOT_FOUND, nullptr, u"No recovery environment was found.\r\n"},
      {"both loaders missing or returned", EFI_LOAD_ERROR, nullptr,
       u"The recovery environment could not be started.\r\n"},
      {"refused", EFI_SECURITY_VIOLATION, nullptr, u"The recovery environment could not be started.\r\n"},
      {"in PlatformLang's language", EFI_LOAD_ERROR, "de-DE",
       u"Die Wiederherstellungsumgebung konnte nicht gestartet werden.\r\n"},
  };
  InstallDriver();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.console.Output.clear();
    Waits = {};
    Waits.Platform = &platform;
    LaunchResult = C.Launch;
    if (C.PlatformLang != nullptr) {
      const std::string Tag = C.PlatformLang;
      platform.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                           hostfw::Bytes(Tag.c_str(), Tag.c_str() + Tag.size() + 1));
    }

    EXPECT_EQ(RunRecoveryLaunch(platform.ImageHandle(), platform.SystemTable()), C.Launch);

    EXPECT_EQ(platform.console.Output, C.Text);
    EXPECT_EQ(Waits.Timers, std::vector<UINT64>{RECOVERY_MESSAGE_SECONDS * kTicksPerSecond});
    EXPECT_EQ(Waits.Waits, std::vector<UINTN>{2}) << "on the timer and on a key";
    EXPECT_EQ(Waits.Closed, Waits.Created);
  }
  EXPECT_EQ(LaunchCalls, 4u);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(RecoveryLaunchFailureTest, KeysPressedBeforeTheMessageDoNotEndTheWaitAndTheOneThatDoesIsTaken) {
  InstallDriver();
  // F11 held from power-on repeats into the console's buffer.
  platform.console.Keys = {{kScanF11, 0}, {kScanF11, 0}, {kScanF11, 0}};
  Waits.KeyDuringWait = true;

  EXPECT_EQ(RunRecoveryLaunch(platform.ImageHandle(), platform.SystemTable()), EFI_LOAD_ERROR);

  EXPECT_EQ(Waits.Waits.size(), 1u) << "the queued keys were drained, not taken as the answer";
  EXPECT_TRUE(platform.console.Keys.empty()) << "the key that ended the wait does not reach the next boot option";
}

TEST_F(RecoveryLaunchFailureTest, TheMessageStaysUpWhereTheFirmwareCannotWaitOnEvents) {
  InstallDriver();
  const struct {
    const char *Name;
    bool KeyEvent;
    EFI_STATUS WaitStatus;
    std::vector<UINTN> Waits;
    UINT64 Stalled;
  } Cases[] = {
      // A console without a key event: the timer alone, never a NULL event.
      {"no key event", false, EFI_SUCCESS, {1}, 0},
      // WaitForEvent refused (called above TPL_APPLICATION, say): stall instead.
      {"wait refused", true, EFI_UNSUPPORTED, {2}, RECOVERY_MESSAGE_SECONDS * 1000000},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Waits = {};
    Waits.Platform = &platform;
    Waits.WaitStatus = C.WaitStatus;
    platform.console.In.WaitForKey = C.KeyEvent ? &KeyEvent : nullptr;
    platform.clock.StalledMicroseconds = 0;

    EXPECT_EQ(RunRecoveryLaunch(platform.ImageHandle(), platform.SystemTable()), EFI_LOAD_ERROR);

    EXPECT_EQ(Waits.Waits, C.Waits);
    EXPECT_EQ(platform.clock.StalledMicroseconds, C.Stalled);
    EXPECT_EQ(Waits.Closed, Waits.Created);
  }
}

TEST_F(RecoveryLaunchFailureTest, ADriverThatCannotBeStartedIsToldAndWaitedOnToo) {
  // No driver resident, and this image's own handle tells no file to load
  // the driver from. The user reads why in PlatformLang's language; the file
  // and status stay as they are for whoever services the machine.
  const struct {
    const char *PlatformLang;
    std::u16string Text;
  } Cases[] = {
      {nullptr, u"The recovery environment could not be started.\r\n"},
      {"fr-FR", u"L'environnement de récupération n'a pas pu être démarré.\r\n"},
      {"xx-XX", u"The recovery environment could not be started.\r\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.PlatformLang != nullptr ? C.PlatformLang : "none");
    platform.console.Output.clear();
    Waits = {};
    Waits.Platform = &platform;
    if (C.PlatformLang != nullptr) {
      const std::string Tag = C.PlatformLang;
      platform.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt,
                           hostfw::Bytes(Tag.c_str(), Tag.c_str() + Tag.size() + 1));
    }
    EFI_HANDLE Image = platform.AddHandle();

    EXPECT_EQ(RunRecoveryLaunch(Image, platform.SystemTable()), EFI_UNSUPPORTED);

    EXPECT_EQ(platform.console.Output,
              C.Text + u"RecoveryLaunch.efi could not be started (status 0x8000000000000003)\r\n");
    EXPECT_EQ(Waits.Waits, std::vector<UINTN>{2});
  }
  EXPECT_EQ(LaunchCalls, 0u);
}

}  // namespace
