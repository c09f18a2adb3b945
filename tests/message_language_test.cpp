// Which language a text is fetched in: the matching rule itself, and the
// choice PlatformLang makes among the built-in packages.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "messages/language_match.h"
#include "messages/message_package.h"
#include "messages/message_text.h"
#include "uefi/guids.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"

namespace {

using Bytes = std::vector<UINT8>;

// The tags of the built-in packages as the database reports them.
constexpr const char *kSupported =
    "en-US;da-DA;de-DE;es-ES;fi-FI;fr-FR;it-IT;ja-JA;nl-BE;no-NO;pt-PT;sv-SV;zh-CN;zh-TW;ru-RU";

std::optional<std::string> TakeTag(CHAR8 *Tag) {
  if (Tag == nullptr) return std::nullopt;
  std::string Copy(Tag);
  PoolFree(Tag);
  return Copy;
}

std::optional<std::u16string> Take(EFI_STRING Text) {
  if (Text == nullptr) return std::nullopt;
  std::u16string Copy(Text);
  PoolFree(Text);
  return Copy;
}

class LanguageMatchTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(LanguageMatchTest, ChoosesTheFirstEntryThatBeginsWithTheTagOrItsShortenedForms) {
  struct Case {
    const char *Supported;
    std::vector<const char *> Candidates;
    std::optional<std::string> Chosen;
  } Cases[] = {
      {"en-US;fr-FR", {"fr-FR"}, "fr-FR"},
      // The whole entry comes back, not the shortened tag.
      {"en-US;ja-JA", {"ja-JP"}, "ja-JA"},
      {"zh-CN;zh-TW", {"zh-HK"}, "zh-CN"},
      // Subtags go one at a time from the end.
      {"zh;zh-Hant-HK;zh-Hant-TW", {"zh-Hant-TW"}, "zh-Hant-TW"},
      {"zh;zh-Hant-HK;zh-Hant-TW", {"zh-Hant-MO"}, "zh-Hant-HK"},
      // A prefix test: "en" also takes an entry that merely begins with it.
      {"eng;en-US", {"en-GB"}, "eng"},
      // A list as candidate counts with its first entry only.
      {"fr-FR;de-DE", {"de-DE;fr-FR"}, "de-DE"},
      // Empty candidates, and those that begin with ';', are skipped.
      {"en-US;de-DE", {"", ";de-DE", "de-AT"}, "de-DE"},
      // An unmatched candidate gives way to the next one.
      {"en-US;de-DE", {"nb-NO", "de-DE"}, "de-DE"},
      {"en-US;de-DE", {"nb-NO", "xx"}, std::nullopt},
      // Runs of ';' between entries do not make empty entries.
      {";;en-US;;;de-DE;", {"de"}, "de-DE"},
      // Case matters.
      {"en-US", {"EN-us"}, std::nullopt},
      {"", {"en-US"}, std::nullopt},
      {"en-US", {}, std::nullopt},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Supported) + " <- " + (C.Candidates.empty() ? "" : C.Candidates[0]));
    std::vector<const CHAR8 *> List(C.Candidates.begin(), C.Candidates.end());
    List.push_back(nullptr);
    EXPECT_EQ(TakeTag(MatchBestLanguageList(C.Supported, FALSE, List.data())), C.Chosen);
  }
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(LanguageMatchTest, TheVariadicFormTakesItsCandidatesInOrder) {
  EXPECT_EQ(TakeTag(MatchBestLanguage(kSupported, FALSE, "", "sv-SE", kSupported, nullptr)), "sv-SV");
  EXPECT_EQ(TakeTag(MatchBestLanguage(kSupported, FALSE, "nl-NL", "sv-SE", kSupported, nullptr)), "nl-BE");
  EXPECT_EQ(TakeTag(MatchBestLanguage(kSupported, FALSE, "nb-NO", "", kSupported, nullptr)), "en-US");
  // A NULL ends the candidates.
  EXPECT_EQ(TakeTag(MatchBestLanguage(kSupported, FALSE, "nb-NO", nullptr, "de-DE", nullptr)), std::nullopt);
}

TEST_F(LanguageMatchTest, NothingIsReturnedWithoutMemoryOrForIso639Codes) {
  platform.FailAllocation(1);
  EXPECT_EQ(TakeTag(MatchBestLanguage(kSupported, FALSE, "fr-FR", nullptr)), std::nullopt);
  EXPECT_TRUE(platform.pool.FailureHit());
  EXPECT_EQ(TakeTag(MatchBestLanguage("eng;fra", TRUE, "fra", nullptr)), std::nullopt);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

// A string protocol that fills exactly the size it reports, without a terminator.
EFI_STATUS EFIAPI UnterminatedLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages,
                                        UINTN *Size) {
  if (*Size < 5) {
    *Size = 5;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, "en-US", 5);
  *Size = 5;
  return EFI_SUCCESS;
}

class PlatformLangTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.hii.Install();
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    Handle = AddMessagePackages(&MESSAGE_PACKAGE_LIST_GUID, nullptr, MessagePackageData, nullptr);
    ASSERT_NE(Handle, nullptr);
  }
  void TearDown() override {
    if (Handle != nullptr) HiiDatabase->RemovePackageList(HiiDatabase, Handle);
    PlatformTest::TearDown();
  }
  void SetPlatformLang(const std::string &Value, bool Terminated = true) {
    Bytes Data(Value.begin(), Value.end());
    if (Terminated) Data.push_back(0);
    platform.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Data);
  }
  // The language the last GetString asked for.
  std::string LastLanguage() {
    const std::string Args = platform.CallArgs("HiiString.GetString").back();
    return Args.substr(0, Args.find(' '));
  }
  EFI_HII_HANDLE Handle = nullptr;
};

TEST_F(PlatformLangTest, PicksThePackageForThePlatformLanguage) {
  struct Case {
    std::optional<std::string> PlatformLang;
    const char *Language;
    std::u16string Name;  // id 1, unique to each package
  } Cases[] = {
      {"fr-FR", "fr-FR", u"Français"},
      {"ja-JP", "ja-JA", u"にほんご"},
      {"sv-SE", "sv-SV", u"Svenska"},
      {"da-DK", "da-DA", u"Dansk"},
      {"nl-NL", "nl-BE", u"Nederlands"},
      {"pt-BR", "pt-PT", u"Português"},
      {"zh-TW", "zh-TW", u"繁体中文"},
      {"zh-HK", "zh-CN", u"简体中文"},
      // Bokmål is not "no": nothing matches, and the first package is taken.
      {"nb-NO", "en-US", u"English"},
      {"de-DE;fr-FR", "de-DE", u"Deutsch"},
      {std::nullopt, "en-US", u"English"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.PlatformLang.value_or("(absent)"));
    if (C.PlatformLang)
      SetPlatformLang(*C.PlatformLang);
    else
      platform.variables.Erase(u"PlatformLang", EFI_GLOBAL_VARIABLE);

    EXPECT_EQ(Take(GetMessageText(Handle, STR_LANGUAGE_NAME)), C.Name);
    EXPECT_EQ(LastLanguage(), C.Language);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

TEST_F(PlatformLangTest, AnUnterminatedValueIsReadWithinItsBytes) {
  // Two bytes and no terminator: reading on would run into whatever follows.
  SetPlatformLang("de", false);
  EXPECT_EQ(Take(GetMessageText(Handle, STR_SECURE_BOOT_TITLE)), u"Sicheres Booten");
  EXPECT_EQ(LastLanguage(), "de-DE");
}

TEST_F(PlatformLangTest, AnExplicitLanguageComesBeforePlatformLang) {
  SetPlatformLang("de-DE");
  EXPECT_EQ(Take(GetPackageString(Handle, STR_SECURE_BOOT_TITLE, "it-IT")), u"Avvio sicuro");
  EXPECT_EQ(Take(GetPackageString(Handle, STR_SECURE_BOOT_TITLE, "xx-XX")), u"Sicheres Booten");
}

TEST_F(PlatformLangTest, AnIdTheChosenLanguageLacksFallsBackToEnglish) {
  // de-DE without id 7; en-US complete.
  const Bytes German = hostfw::StringPackageArray(
      "de-DE", {u"Deutsch", u"Sicheres Booten", u"3", u"4", u"5", u"Nicht authentifiziert."});
  const Bytes English = hostfw::StringPackageArray(
      "en-US", {u"English", u"Secure boot", u"3", u"4", u"5", u"Not authenticated.", u"Press enter."});
  // Beside the fixture's list: a list GUID is taken once per handle.
  constexpr EFI_GUID PartialList = MakeGuid("6E1D4A27-93B0-4C5F-8A12-D7F04B3E9C61");
  EFI_HII_HANDLE Partial = AddMessagePackages(&PartialList, nullptr, German.data(), English.data(), nullptr);
  ASSERT_NE(Partial, nullptr);
  SetPlatformLang("de-DE");

  EXPECT_EQ(Take(GetPackageString(Partial, STR_PRESS_ENTER_NEXT_DEVICE, nullptr)), std::nullopt);
  EXPECT_EQ(Take(GetMessageText(Partial, STR_PRESS_ENTER_NEXT_DEVICE)), u"Press enter.");
  EXPECT_EQ(Take(GetMessageText(Partial, STR_IMAGE_NOT_AUTHENTICATED)), u"Nicht authentifiziert.");
  EXPECT_EQ(platform.CallArgs("HiiString.GetString"),
            (std::vector<std::string>{"de-DE 7", "de-DE 7", "en-US 7", "en-US 7", "de-DE 6", "de-DE 6"}));
  HiiDatabase->RemovePackageList(HiiDatabase, Partial);
}

TEST_F(PlatformLangTest, AFailedAllocationGivesNoTextAndKeepsNothing) {
  SetPlatformLang("fr-FR");
  for (UINTN Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.FailAllocation(Nth);
    std::optional<std::u16string> Text = Take(GetPackageString(Handle, STR_SECURE_BOOT_TITLE, nullptr));
    if (!platform.pool.FailureHit()) {
      EXPECT_EQ(Text, u"Démarrage sécurisé");
      EXPECT_GT(Nth, 4u);
      break;
    }
    // Without PlatformLang's value the first package is taken instead.
    if (Text) EXPECT_EQ(Text, u"Secure boot");
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

TEST_F(PlatformLangTest, AFailedHiiCallGivesNoTextAndKeepsNothing) {
  SetPlatformLang("fr-FR");
  for (const char *Call : {"HiiString.GetLanguages", "HiiString.GetString"})
    for (size_t Nth : {1, 2}) {
      SCOPED_TRACE(std::string(Call) + " " + std::to_string(Nth));
      platform.FailCall(Call, Nth, EFI_DEVICE_ERROR);
      EXPECT_EQ(Take(GetPackageString(Handle, STR_SECURE_BOOT_TITLE, nullptr)), std::nullopt);
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    }
}

TEST_F(PlatformLangTest, WithoutTheStringProtocolNothingIsListed) {
  HiiString = nullptr;
  EXPECT_EQ(ListPackageLanguages(Handle), nullptr);
  EXPECT_EQ(GetMessageText(Handle, STR_SECURE_BOOT_TITLE), nullptr);
  EXPECT_EQ(platform.CallCount("HiiString.GetLanguages"), 0u);
}

TEST_F(PlatformLangTest, ListsTheLanguagesAsTheDatabaseReportsThem) {
  EXPECT_EQ(TakeTag(ListPackageLanguages(Handle)), kSupported);
  EXPECT_EQ(platform.CallArgs("HiiString.GetLanguages").size(), 2u);
  // A handle the database does not know.
  EXPECT_EQ(TakeTag(ListPackageLanguages(&Handle)), std::nullopt);
}

TEST_F(PlatformLangTest, ALanguageListWithoutTerminatorEndsAtItsSize) {
  platform.hii.String.GetLanguages = UnterminatedLanguages;
  EXPECT_EQ(TakeTag(ListPackageLanguages(Handle)), "en-US");
}

}  // namespace
