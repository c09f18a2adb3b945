// Task priority levels and events of the simulated platform: services called
// above the level UEFI allows fail the test, and CreateEventEx refuses what
// the firmware refuses.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostfw/platform_test.h"
#include "uefi/guids.h"

namespace {

class HostfwEventsTest : public hostfw::PlatformTest {
 protected:
  // The base class is constructed before these initialisers run, so platform can already be used
  // here.
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
};

constexpr EFI_GUID kGroup = MakeGuid("4A0C7E55-1F3B-4D82-9E6A-08B3D5C71F24");

// Does nothing: the tests need only a valid function address to pass, and no event is signalled.
void EFIAPI Notify(EFI_EVENT, VOID *) {}

TEST_F(HostfwEventsTest, ServicesAboveTheirLevelFailTheTestNamingTheCall) {
  // The calls ignore the returned status, because only the level check is under test. That is why
  // arguments such as a 4-byte buffer that is no PE image will do.
  struct Case {
    const char *Service;
    // Highest level at which the service may still be called.
    EFI_TPL Limit;
    std::function<void()> Call;
  } cases[] = {
      {"AllocatePool", TPL_NOTIFY,
       [&] {
         void *p = nullptr;
         bs->AllocatePool(EfiBootServicesData, 4, &p);
         platform.Keep(p);
       }},
      {"GetVariable", TPL_CALLBACK,
       [&] {
         UINTN size = 0;
         rt->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
       }},
      {"LoadImage", TPL_CALLBACK,
       [&] {
         EFI_HANDLE h = nullptr;
         UINT8 notPe[4] = {};
         bs->LoadImage(FALSE, platform.ImageHandle(), nullptr, notPe, sizeof notPe, &h);
       }},
      {"LocateProtocol", TPL_NOTIFY,
       [&] {
         void *i = nullptr;
         bs->LocateProtocol(&kGroup, nullptr, &i);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Service);
    // At its limit the call is fine.
    EFI_TPL old = bs->RaiseTPL(c.Limit);
    // Not wrapped in an expectation: a failure reported by the platform here fails this test
    // directly.
    c.Call();
    bs->RestoreTPL(old);
    // One level up it is named.
    old = bs->RaiseTPL(c.Limit == TPL_CALLBACK ? TPL_NOTIFY : TPL_HIGH_LEVEL);
    // Catches the failure the platform reports and requires exactly one, whose message contains
    // the service name.
    EXPECT_NONFATAL_FAILURE(c.Call(), std::string(c.Service) + " called at TPL");
    bs->RestoreTPL(old);
  }
}

TEST_F(HostfwEventsTest, BlockReadsAndFilesAreLimitedToCallback) {
  EXPECT_EQ(hostfw::TplLimit("BlockIo.ReadBlocks"), TPL_CALLBACK);
  EXPECT_EQ(hostfw::TplLimit("RamDisk.BlockIo.ReadBlocks"), TPL_CALLBACK);
  EXPECT_EQ(hostfw::TplLimit("File.Read"), TPL_CALLBACK);
  EXPECT_EQ(hostfw::TplLimit("SimpleFileSystem.OpenVolume"), TPL_CALLBACK);
  EXPECT_EQ(hostfw::TplLimit("FreePages"), TPL_NOTIFY);
  // A service without a limit gives nullopt, which is distinct from any level.
  EXPECT_EQ(hostfw::TplLimit("RaiseTPL"), std::nullopt);
}

TEST_F(HostfwEventsTest, CreateEventExRefusesWhatTheFirmwareRefuses) {
  // Each refused row differs from the first, accepted row in a single argument, so that argument
  // must be the cause of the refusal.
  struct Case {
    const char *Name;
    UINT32 Type;
    // The levels accepted with a notify function are callback and notify; the row with callback +
    // 1 shows that lying between them is not enough.
    EFI_TPL NotifyTpl;
    bool WithNotify;
    bool WithGroup;
    EFI_STATUS Status;
  } cases[] = {
      {"signal event in a group", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
      {"at TPL_NOTIFY", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, true, EFI_SUCCESS},
      {"a plain event without a notify", 0, 0, false, false, EFI_SUCCESS},
      {"exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, true,
       EFI_INVALID_PARAMETER},
      {"address-change type with a group", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, true, true,
       EFI_INVALID_PARAMETER},
      {"exit-boot-services type alone", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, false, EFI_SUCCESS},
      {"wait and signal at once", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true,
       EFI_INVALID_PARAMETER},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x4, TPL_CALLBACK, true, true, EFI_INVALID_PARAMETER},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true, EFI_INVALID_PARAMETER},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true, EFI_INVALID_PARAMETER},
      {"notify at a level between the named ones", EVT_NOTIFY_SIGNAL, TPL_CALLBACK + 1, true, true,
       EFI_INVALID_PARAMETER},
      {"signal event without a notify", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(c.Type, c.NotifyTpl, c.WithNotify ? Notify : nullptr, nullptr,
                                c.WithGroup ? &kGroup : nullptr, &event),
              c.Status);
    // Accepted events are closed again so that the count after the loop can be zero.
    if (c.Status == EFI_SUCCESS) {
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
    } else {
      // A refused call must not hand out an event.
      EXPECT_EQ(event, nullptr);
    }
  }
  // Also shows that the refused calls left no event behind in the platform's records.
  EXPECT_EQ(platform.events.OpenDriverEvents(), 0u);
}

}  // namespace
