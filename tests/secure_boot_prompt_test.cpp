// The Secure Boot authentication-failure prompt: what the dialog is shown,
// the order of the prompt's checks, and that it leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "messages/secure_boot_prompt.h"
#include "uefi/guids.h"
#include "uefi/protocols/caller_scope.h"
#include "uefi/protocols/prompt_policy.h"
#include "uefi/protocols/vendor_dialog.h"

namespace {

using Slots = std::vector<std::optional<std::u16string>>;

// These are the en-US texts, fetched as string ids 2, 6 and 7 in the GetString calls below.
const std::u16string kTitle = u"Secure boot";
const std::u16string kNotAuthenticated = u"Selected boot image did not authenticate.";
const std::u16string kPressEnter = u"Please press enter to attempt boot to next device.";

// SecureBoot as the firmware keeps it: BS+RT, read-only to others.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Every test starts from a state in which the prompt appears: HII, dialog and caller scope are
// installed and SecureBoot is 1. No prompt policy is installed; tests that want one add it
// themselves. The checks read the platform's call log and the dialogs it recorded.
class SecureBootPromptTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.hii.Install();
    platform.prompt.InstallDialog();
    platform.prompt.InstallCallerScope();
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    SetSecureBoot({1});
  }
  // Replaces the value at any time, so tests can change it after the driver has started.
  void SetSecureBoot(std::vector<UINT8> Value) {
    platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBsRt, std::move(Value));
  }
  // After every prompt, whatever happened in it.
  void ExpectCleanedUp() {
    EXPECT_EQ(platform.hii.LiveCount(), 0u) << "the package list stayed in the HII database";
    EXPECT_TRUE(platform.prompt.OpenScopes.empty()) << "a caller scope was left open";
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
  // The calls since ForgetCalls() that show the prompt's decisions, as
  // "Service Args".
  std::vector<std::string> PromptCalls() const {
    // GetString is left out because the order of the texts is checked separately, and GetVariable
    // passes only for SecureBoot, so reads of other variables do not clutter the sequence.
    const std::set<std::string> Shown = {"LocateProtocol",
                                         "PromptPolicy.QueryPromptSuppressed",
                                         "HiiDatabase.NewPackageList",
                                         "HiiDatabase.RemovePackageList",
                                         "CallerScope.EnterScope",
                                         "CallerScope.LeaveScope",
                                         "VendorDialog.ShowDialog"};
    const std::vector<hostfw::ServiceCall> &All = platform.calls.All();
    std::vector<std::string> Out;
    // Entries before Mark belong to setup. The space is added even when a call has no arguments,
    // which is why the expected text "PromptPolicy.QueryPromptSuppressed " ends in one.
    for (size_t i = Mark; i < All.size(); ++i)
      if (Shown.count(All[i].Service) != 0 || (All[i].Service == "GetVariable" && All[i].Args == "SecureBoot"))
        Out.push_back(All[i].Service + " " + All[i].Args);
    return Out;
  }
  // Moves a mark and leaves the log itself whole. Call it after arranging a test and before
  // showing the prompt.
  void ForgetCalls() { Mark = platform.calls.All().size(); }
  static std::string Locate(const EFI_GUID &Guid) { return "LocateProtocol " + hostfw::GuidText(Guid); }
  // Entering and leaving must both name DRIVER_CALLER_ID, so one helper gives the expected text
  // for both.
  static std::string Scoped(const char *Call) { return std::string(Call) + " " + hostfw::GuidText(DRIVER_CALLER_ID); }
  size_t Mark = 0;
};

TEST_F(SecureBootPromptTest, ShowsTheMessageBoxThroughTheDialogAndCleansUp) {
  size_t ListsDuringDialog = 0;
  // The list is gone again when the prompt returns, so its presence has to be sampled while the
  // dialog is up.
  platform.prompt.OnDialog = [&](const hostfw::DialogCall &) { ListsDuringDialog = platform.hii.LiveCount(); };

  ShowSecureBootFailurePrompt();

  ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
  const hostfw::DialogCall &Dialog = platform.prompt.Dialogs[0];
  EXPECT_EQ(Dialog.Title, kTitle);
  // The line array has three slots for two lines; the last stays empty and is not counted in
  // LineCount.
  EXPECT_EQ(Dialog.Slots, (Slots{kNotAuthenticated, kPressEnter, std::nullopt}));
  EXPECT_EQ(Dialog.LineCount, 2u);
  ASSERT_EQ(Dialog.Keys.size(), 1u);
  // The key is two 16-bit fields, scan code first. Read as one little-endian number, Enter
  // (0x000D) lands in the upper half, giving 0x000D0000.
  UINT32 Key;
  std::memcpy(&Key, &Dialog.Keys[0], sizeof Key);
  EXPECT_EQ(Key, 0x000D0000u);  // ScanCode 0, UnicodeChar Enter
  EXPECT_EQ(Dialog.Flag6, FALSE);
  EXPECT_EQ(Dialog.Pointer7, nullptr);
  EXPECT_EQ(Dialog.Value8, 0u);
  EXPECT_EQ(Dialog.Flag9, TRUE);
  // Recorded at the moment of the call: the scope was open while the dialog ran, not merely
  // entered at some time.
  ASSERT_EQ(Dialog.OpenScopes.size(), 1u);
  EXPECT_TRUE(GuidEquals(Dialog.OpenScopes[0], DRIVER_CALLER_ID));

  EXPECT_EQ(ListsDuringDialog, 1u);
  // Lists() still holds the removed list, unlike LiveCount(), so its GUID and driver handle can be
  // examined afterwards.
  ASSERT_EQ(platform.hii.Lists().size(), 1u);
  EXPECT_TRUE(GuidEquals(platform.hii.Lists()[0].List.Guid, MESSAGE_PACKAGE_LIST_GUID));
  EXPECT_EQ(platform.hii.Lists()[0].DriverHandle, nullptr);
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, SpeaksThePlatformLanguage) {
  // The language is set after SetUp has started the driver, so it has to take effect when the
  // prompt is shown. The final 0 ends the ASCII string.
  platform.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {'d', 'e', '-', 'D', 'E', 0});

  ShowSecureBootFailurePrompt();

  ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
  EXPECT_EQ(platform.prompt.Dialogs[0].Title, u"Sicheres Booten");
  EXPECT_EQ(platform.prompt.Dialogs[0].Slots,
            (Slots{u"Das ausgewählte Bootbild wurde nicht authentifiziert.",
                   u"Drücken Sie bitte die Eingabetaste, um zu versuchen, das nächste Gerät zu booten.", std::nullopt}));
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, ChecksInOrderAndUndoesInReverse) {
  // A policy that is present and answers "not suppressed", so the query appears in the sequence
  // and the prompt goes on.
  platform.prompt.InstallPolicy(false);
  ForgetCalls();

  ShowSecureBootFailurePrompt();

  const std::string List = hostfw::GuidText(MESSAGE_PACKAGE_LIST_GUID);
  // SecureBoot is read twice, first for its size and then for its data. The list is added before
  // the scope is entered, so the scope is left before the list is removed. The scope is looked up
  // late, after everything that can still end the prompt silently.
  EXPECT_EQ(PromptCalls(), (std::vector<std::string>{
                                  Locate(PROMPT_POLICY_PROTOCOL_GUID),
                                  "PromptPolicy.QueryPromptSuppressed ",
                                  "GetVariable SecureBoot",
                                  "GetVariable SecureBoot",
                                  Locate(VENDOR_DIALOG_PROTOCOL_GUID),
                                  "HiiDatabase.NewPackageList " + List,
                                  Locate(CALLER_SCOPE_PROTOCOL_GUID),
                                  Scoped("CallerScope.EnterScope"),
                                  "VendorDialog.ShowDialog Secure boot",
                                  Scoped("CallerScope.LeaveScope"),
                                  "HiiDatabase.RemovePackageList " + List,
                              }));
  // Title, then the two lines, each fetched after the list was added.
  EXPECT_EQ(platform.CallArgs("HiiString.GetString"),
            (std::vector<std::string>{"en-US 2", "en-US 2", "en-US 6", "en-US 6", "en-US 7", "en-US 7"}));
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, ASuppressedPromptReadsNothing) {
  platform.prompt.InstallPolicy(true);
  ForgetCalls();

  ShowSecureBootFailurePrompt();

  // The policy is asked first, and its yes ends the prompt before SecureBoot is read or the dialog
  // is looked up.
  EXPECT_EQ(PromptCalls(),
            (std::vector<std::string>{Locate(PROMPT_POLICY_PROTOCOL_GUID), "PromptPolicy.QueryPromptSuppressed "}));
  EXPECT_TRUE(platform.prompt.Dialogs.empty());
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, EndsSilentlyWhenSomethingItNeedsIsMissing) {
  const std::string List = hostfw::GuidText(MESSAGE_PACKAGE_LIST_GUID);
  // There is no query entry because no policy is installed: a failed lookup counts as not
  // suppressed. The second GetVariable shows that the variable exists and its data was fetched.
  const std::vector<std::string> UpToSecureBoot = {Locate(PROMPT_POLICY_PROTOCOL_GUID), "GetVariable SecureBoot",
                                                   "GetVariable SecureBoot"};
  // Calls is taken by value, so the additions go to a copy and UpToSecureBoot can serve the next
  // case unchanged.
  auto With = [](std::vector<std::string> Calls, std::vector<std::string> More) {
    Calls.insert(Calls.end(), More.begin(), More.end());
    return Calls;
  };
  // Each case breaks one thing and lists the full sequence up to the point where the prompt gives
  // up. A missing SecureBoot ends after one read, as there is no size to fetch data for. A missing
  // HII database ends before any list is added. Failing the line array comes after the list was
  // added, so there the removal must follow.
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
    std::vector<std::string> Calls;
  } Cases[] = {
      {"no SecureBoot variable",
       [this] { platform.variables.Erase(u"SecureBoot", EFI_GLOBAL_VARIABLE); },
       {Locate(PROMPT_POLICY_PROTOCOL_GUID), "GetVariable SecureBoot"}},
      {"Secure Boot off", [this] { SetSecureBoot({0}); }, UpToSecureBoot},
      {"a SecureBoot value other than 1",
       [this] { platform.PlaceUncheckedVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBsRt, {2, 1}); },
       UpToSecureBoot},
      {"no dialog service",
       [this] {
         // Indexing [0] needs an installed dialog; the loop below puts it back if an earlier case
         // took it away.
         platform.handles.Uninstall(platform.handles.WithProtocol(VENDOR_DIALOG_PROTOCOL_GUID)[0],
                                      VENDOR_DIALOG_PROTOCOL_GUID);
       },
       With(UpToSecureBoot, {Locate(VENDOR_DIALOG_PROTOCOL_GUID)})},
      {"no HII database", [] { HiiDatabase = nullptr; },
       With(UpToSecureBoot, {Locate(VENDOR_DIALOG_PROTOCOL_GUID)})},
      {"the package list refused",
       [this] { platform.FailCall("HiiDatabase.NewPackageList", 1, EFI_OUT_OF_RESOURCES); },
       With(UpToSecureBoot, {Locate(VENDOR_DIALOG_PROTOCOL_GUID), "HiiDatabase.NewPackageList " + List})},
      // The SecureBoot value, the package list, then the line array.
      {"no memory for the line array", [this] { platform.FailAllocation(3); },
       With(UpToSecureBoot, {Locate(VENDOR_DIALOG_PROTOCOL_GUID), "HiiDatabase.NewPackageList " + List,
                             "HiiDatabase.RemovePackageList " + List})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // All cases run in one fixture, so what an earlier one changed is restored first: the
    // variable, the global HII pointer and the dialog.
    SetSecureBoot({1});
    HiiDatabase = &platform.hii.Database;
    if (platform.handles.WithProtocol(VENDOR_DIALOG_PROTOCOL_GUID).empty()) platform.prompt.InstallDialog();
    C.Arrange();
    // Comes after Arrange, so that neither the repairs nor the sabotage appear in the compared
    // sequence.
    ForgetCalls();

    ShowSecureBootFailurePrompt();

    EXPECT_EQ(PromptCalls(), C.Calls);
    EXPECT_TRUE(platform.prompt.Dialogs.empty());
    ExpectCleanedUp();
  }
}

TEST_F(SecureBootPromptTest, LeavesNothingBehindWhicheverAllocationFails) {
  // Fails the first allocation, then the second, and so on, without needing to know how many there
  // are. The loop ends with the first run whose Nth lies beyond the last allocation.
  for (UINTN Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.prompt.Dialogs.clear();
    platform.FailAllocation(Nth);

    ShowSecureBootFailurePrompt();

    ExpectCleanedUp();
    // The failure was never reached, so this run was undisturbed and must show the complete
    // dialog. This also keeps the loop from passing when no dialog ever appears.
    if (!platform.pool.FailureHit()) {
      ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
      EXPECT_EQ(platform.prompt.Dialogs[0].LineCount, 2u);
      break;
    }
    // Whatever was shown is packed from the front.
    for (const hostfw::DialogCall &Dialog : platform.prompt.Dialogs) {
      ASSERT_EQ(Dialog.Slots.size(), 3u);
      // With LineCount 1, slot 0 must be filled and slots 1 and 2 empty; a gap before a filled
      // slot fails here.
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Dialog.Slots[i].has_value(), i < Dialog.LineCount);
    }
  }
}

// A missing line closes up: without id 6, the second text moves to slot 0 and the count drops to
// 1. A missing title does not affect the lines, and with nothing fetched the dialog still appears
// with a count of 0.
TEST_F(SecureBootPromptTest, TextsThatCannotBeFetchedAreLeftOut) {
  struct Case {
    const char *Name;
    std::vector<std::string> Unavailable;  // GetString calls that fail, as "language id"
    std::optional<std::u16string> Title;
    Slots Lines;
    UINTN Count;
  } Cases[] = {
      {"the first line", {"en-US 6"}, kTitle, {kPressEnter, std::nullopt, std::nullopt}, 1},
      {"the second line", {"en-US 7"}, kTitle, {kNotAuthenticated, std::nullopt, std::nullopt}, 1},
      {"the title", {"en-US 2"}, std::nullopt, {kNotAuthenticated, kPressEnter, std::nullopt}, 2},
      {"everything", {"en-US 2", "en-US 6", "en-US 7"}, std::nullopt, {std::nullopt, std::nullopt, std::nullopt}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // FailEveryCall stays in force until cleared; without this, each case would inherit the texts
    // lost in the ones before it.
    platform.calls.ClearFailures();
    // The last argument limits the failure to one language and id, so the other texts are still
    // fetched.
    for (const std::string &Call : C.Unavailable) platform.FailEveryCall("HiiString.GetString", EFI_NOT_FOUND, Call);
    platform.prompt.Dialogs.clear();

    ShowSecureBootFailurePrompt();

    // The dialog comes up all the same.
    ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
    EXPECT_EQ(platform.prompt.Dialogs[0].Title, C.Title);
    EXPECT_EQ(platform.prompt.Dialogs[0].Slots, C.Lines);
    EXPECT_EQ(platform.prompt.Dialogs[0].LineCount, C.Count);
    ExpectCleanedUp();
  }
}

TEST_F(SecureBootPromptTest, TheListGoesWhateverTheDialogAnswers) {
  platform.FailCall("VendorDialog.ShowDialog", 1, EFI_DEVICE_ERROR);

  ShowSecureBootFailurePrompt();

  // One call only: an error from the dialog is not answered by showing it again, and the scope and
  // the list are still undone.
  EXPECT_EQ(platform.CallCount("VendorDialog.ShowDialog"), 1u);
  EXPECT_EQ(platform.CallCount("CallerScope.LeaveScope"), 1u);
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, TheCallerScopeIsOptionalAndFoundOnFirstUse) {
  // SetUp installed the scope service, so it is taken away before the first prompt looks for it.
  platform.handles.Uninstall(platform.handles.WithProtocol(CALLER_SCOPE_PROTOCOL_GUID)[0], CALLER_SCOPE_PROTOCOL_GUID);
  const std::string Lookup = hostfw::GuidText(CALLER_SCOPE_PROTOCOL_GUID);
  // Counts over the whole log, adding 1 for each LocateProtocol call whose GUID is the caller
  // scope's; lookups of other protocols add nothing.
  auto ScopeLookups = [&] {
    size_t Count = 0;
    for (const std::string &Args : platform.CallArgs("LocateProtocol")) Count += Args == Lookup;
    return Count;
  };

  ShowSecureBootFailurePrompt();

  // The dialog is shown without a scope, so the service is an extra and not a condition.
  ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
  EXPECT_TRUE(platform.prompt.Dialogs[0].OpenScopes.empty());
  // Looked for once: a scope found only after the dialog was never entered.
  EXPECT_EQ(ScopeLookups(), 1u);
  ExpectCleanedUp();

  platform.prompt.InstallCallerScope();
  // The first prompt's failed lookup was not remembered, so this one searches again and succeeds;
  // the next uses the pointer it found. That makes two lookups for three prompts.
  ShowSecureBootFailurePrompt();
  ShowSecureBootFailurePrompt();

  ASSERT_EQ(platform.prompt.Dialogs.size(), 3u);
  EXPECT_EQ(platform.prompt.Dialogs[1].OpenScopes.size(), 1u);
  // Only the last two of the three prompts had a scope to enter, and each entry is paired with one
  // leave.
  EXPECT_EQ(platform.CallCount("CallerScope.EnterScope"), 2u);
  EXPECT_EQ(platform.CallCount("CallerScope.LeaveScope"), 2u);
  // Found at the next use, then kept.
  EXPECT_EQ(ScopeLookups(), 2u);
  ExpectCleanedUp();
}

TEST_F(SecureBootPromptTest, AScopeEnteredIsLeftWhateverEnterScopeAnswered) {
  // The second value is no defined status code. Neither answer may be taken to mean that the scope
  // was not entered.
  for (EFI_STATUS Answer : {EFI_DEVICE_ERROR, EFI_STATUS(0xDEADBEEFCAFEF00Dull)}) {
    SCOPED_TRACE(Answer);
    platform.prompt.EnterScopeAnswer = Answer;

    ShowSecureBootFailurePrompt();

    // Dialogs is not cleared between the rounds, so the latest entry is the one from this round.
    // It shows the scope open although EnterScope reported an error.
    EXPECT_EQ(platform.prompt.Dialogs.back().OpenScopes.size(), 1u);
    EXPECT_TRUE(platform.prompt.OpenScopes.empty()) << "left inside the platform's scope";
    ExpectCleanedUp();
  }
  // One leave for each of the two rounds.
  EXPECT_EQ(platform.CallCount("CallerScope.LeaveScope"), 2u);
}

}  // namespace
