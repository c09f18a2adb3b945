// The built-in string packages as the HII database reads them, and the
// package list AddMessagePackages hands over.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "messages/message_package.h"
#include "messages/message_text.h"
#include "uefi/protocols/hii_database.h"

namespace {

using hostfw::HiiPackageList;

// A list GUID that differs from the driver's own, so the test with several arrays shows that the
// caller's GUID reaches the database. The same value doubles as the protocol installed on that
// test's device handle.
constexpr EFI_GUID kOtherList = MakeGuid("5D1A0C33-0000-4000-8000-000000000001");

// Ids 1, 2, 6 and 7 of every language and the English ids 3 to 5, as the
// product shows them.
struct ExpectedLanguage {
  // Serves both as the language asked for in GetPackageString and as the text each package's
  // Language must equal.
  const char *Tag;
  std::u16string Name, Title, NotAuthenticated, PressEnter;
};
// The order matters: the first test compares entry i with string package i, so a new row belongs
// at its package's position in the array. The literal counts 15 and 16 and the last index 15 in
// the tests depend on the number of rows too.
const ExpectedLanguage kLanguages[] = {
    {"en-US", u"English", u"Secure boot", u"Selected boot image did not authenticate.",
     u"Please press enter to attempt boot to next device."},
    {"da-DA", u"Dansk", u"Sikker start", u"Det valgte opstartsbillede blev ikke godkendt.",
     u"Tryk på Enter for at forsøge at starte op til næste enhed."},
    {"de-DE", u"Deutsch", u"Sicheres Booten", u"Das ausgewählte Bootbild wurde nicht authentifiziert.",
     u"Drücken Sie bitte die Eingabetaste, um zu versuchen, das nächste Gerät zu booten."},
    {"es-ES", u"Español", u"Arranque seguro", u"La imagen de arranque seleccionada no se autenticó.",
     u"Pulse INTRO para intentar el arranque en el siguiente dispositivo."},
    {"fi-FI", u"Suomi", u"Secure Boot", u"Valittua käynnistyskuvaa ei todennettu.",
     u"Siirry seuraavan laitteen käynnistysyritykseen painamalla Enter."},
    {"fr-FR", u"Français", u"Démarrage sécurisé", u"L'image de démarrage sélectionnée ne s'est pas authentifiée.",
     u"Veuillez appuyer sur Entrée pour essayer de démarrer le périphérique suivant."},
    {"it-IT", u"Italiano", u"Avvio sicuro", u"L'immagine di avvio selezionata non è stata autenticata.",
     u"Premere Invio per tentare l'avvio dal dispositivo successivo."},
    {"ja-JA", u"にほんご", u"セキュア ブート", u"選択されたブート イメージは認証できませんでした。",
     u"[Enter]キーを押して、次のデバイスの起動を試みてください。"},
    {"nl-BE", u"Nederlands", u"Secure Boot", u"Geselecteerde opstartimage kan niet worden geverifieerd.",
     u"Druk op enter om te proberen op te starten vanaf het volgende apparaat."},
    {"no-NO", u"Norsk", u"Sikker oppstart", u"Valgt oppstartsbilde ble ikke godkjent.",
     u"Trykk på enter for å forsøke oppstart på neste enhet."},
    {"pt-PT", u"Português", u"Arranque seguro", u"A imagem de arranque selecionada não autenticou.",
     u"Prima Enter para tentar arrancar para o dispositivo seguinte."},
    {"sv-SV", u"Svenska", u"Säker start", u"Vald startbild kunde inte autentiseras.",
     u"Tryck på retur för att försöka starta nästa enhet."},
    {"zh-CN", u"简体中文", u"安全引导", u"选定的启动映像未进行验证。", u"请按 Enter 键尝试引导至下一个设备。"},
    {"zh-TW", u"繁体中文", u"安全開機", u"未驗證選取的開機映像。", u"請按下 enter 以嘗試開機至下一個裝置。"},
    {"ru-RU", u"Русский", u"Безопасная загрузка", u"Выбранный загрузочный образ не прошел проверку подлинности.",
     u"Нажмите ВВОД, чтобы выполнить попытку загрузки со следующего устройства."},
};
// Indexed by Id - STR_AUTHORIZATION_NUMBER, so id 3 reads entry 0 and id 5 reads entry 2.
const std::u16string kEnglishUnshown[] = {
    u"Please type in and enter the below number for authorization.",
    u"A request has been made to change this system's secure boot configuration",
    u"which may affect the secure boot keys and/or may disable secure boot.",
};

// Takes a text the driver returned: its characters, and the buffer freed.
std::optional<std::u16string> Take(EFI_STRING Text) {
  // A missing text becomes nullopt, which compares unequal to any expected string, an empty one
  // included. Building a u16string from a null pointer would be undefined.
  if (Text == nullptr) return std::nullopt;
  std::u16string Copy(Text);
  // The copy must be made before this, as the characters live in the buffer being freed.
  PoolFree(Text);
  return Copy;
}

// Each test starts with an HII database in place and a started driver, but with no list added: a
// test adds its own and removes it again through the handle it got.
class MessagePackageTest : public hostfw::PlatformTest {
 protected:
  // The database goes in before the driver starts, since the tests go on to use HiiDatabase as it
  // stands after the start. A failed assertion here keeps the test body from running.
  void SetUp() override {
    platform.hii.Install();
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
  }
  // The second argument is the driver handle, left null here. The last nullptr ends the variable
  // argument list and can't be dropped.
  EFI_HII_HANDLE AddDriverMessages() {
    return AddMessagePackages(&MESSAGE_PACKAGE_LIST_GUID, nullptr, MessagePackageData, nullptr);
  }
};

TEST_F(MessagePackageTest, TheListHoldsFifteenStringPackagesInOrder) {
  EFI_HII_HANDLE Handle = AddDriverMessages();
  ASSERT_NE(Handle, nullptr);
  const HiiPackageList *List = platform.hii.Find(Handle);
  ASSERT_NE(List, nullptr);

  EXPECT_TRUE(GuidEquals(List->Guid, MESSAGE_PACKAGE_LIST_GUID));
  EXPECT_EQ(platform.hii.Lists().back().DriverHandle, nullptr);
  // The packages without the array's length field, the list header and the end package.
  EXPECT_EQ(List->PackageLength, ReadLe32(MessagePackageData) - 4 + 20 + 4);
  // Fifteen string packages and one end package make 16 types. Comparing the whole vector also
  // catches an end package left between the strings.
  std::vector<UINT8> Types(15, EFI_HII_PACKAGE_STRINGS);
  Types.push_back(EFI_HII_PACKAGE_END);
  EXPECT_EQ(List->PackageTypes, Types);
  // Fatal on a mismatch, because the loop below indexes StringPackages by the rows of kLanguages.
  ASSERT_EQ(List->StringPackages.size(), std::size(kLanguages));
  for (size_t i = 0; i < std::size(kLanguages); ++i) {
    SCOPED_TRACE(kLanguages[i].Tag);
    const hostfw::HiiStringPackage &Package = List->StringPackages[i];
    EXPECT_EQ(Package.Language, kLanguages[i].Tag);
    // The fixed part of a string package header takes 46 bytes: 4 for the package header, 4 and 4
    // for the two offsets, 32 for the language window and 2 for the name id. A five-letter tag
    // with its terminator adds 6, giving 52.
    EXPECT_EQ(Package.HdrSize, 52u);
    // Equal to the header size, so the string blocks start right behind the language tag.
    EXPECT_EQ(Package.StringInfoOffset, 52u);
    EXPECT_EQ(Package.LanguageName, STR_LANGUAGE_NAME);
    EXPECT_EQ(Package.Strings.size(), 7u);
  }
  // The list buffer went back to the pool as soon as the database took it.
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_EQ(HiiDatabase->RemovePackageList(HiiDatabase, Handle), EFI_SUCCESS);
}

TEST_F(MessagePackageTest, EveryPackageRoundTripsEveryId) {
  EFI_HII_HANDLE Handle = AddDriverMessages();
  ASSERT_NE(Handle, nullptr);
  for (const ExpectedLanguage &Language : kLanguages) {
    SCOPED_TRACE(Language.Tag);
    std::vector<std::optional<std::u16string>> Texts;
    // String ids start at 1, so the text of id n lands in Texts[n - 1].
    for (EFI_STRING_ID Id = 1; Id <= 7; ++Id) {
      Texts.push_back(Take(GetPackageString(Handle, Id, Language.Tag)));
      // The last request must carry the same tag and id, for example "da-DA 4", so a text fetched
      // under another language would show up here.
      EXPECT_EQ(platform.CallArgs("HiiString.GetString").back(), std::string(Language.Tag) + " " + std::to_string(Id));
    }
    EXPECT_EQ(Texts[STR_LANGUAGE_NAME - 1], Language.Name);
    EXPECT_EQ(Texts[STR_SECURE_BOOT_TITLE - 1], Language.Title);
    EXPECT_EQ(Texts[STR_IMAGE_NOT_AUTHENTICATED - 1], Language.NotAuthenticated);
    EXPECT_EQ(Texts[STR_PRESS_ENTER_NEXT_DEVICE - 1], Language.PressEnter);
    // Ids 3 to 5: the English wording, or a translation of it that is its own.
    std::set<std::u16string> Unshown;
    for (EFI_STRING_ID Id = STR_AUTHORIZATION_NUMBER; Id <= STR_CONFIG_CHANGE_EFFECT; ++Id) {
      const std::optional<std::u16string> &Text = Texts[Id - 1];
      // Must be fatal, as the optional is dereferenced below.
      ASSERT_TRUE(Text.has_value()) << Id;
      const std::u16string &English = kEnglishUnshown[Id - STR_AUTHORIZATION_NUMBER];
      // The conversion to std::string makes this a comparison of characters; two const char
      // pointers would compare addresses.
      if (std::string(Language.Tag) == "en-US")
        EXPECT_EQ(*Text, English);
      else
        EXPECT_NE(*Text, English) << Id;
      EXPECT_GE(Text->size(), 10u) << Id;
      Unshown.insert(*Text);
    }
    // A set drops duplicates, so a size of 3 means that no two of these ids share a text.
    EXPECT_EQ(Unshown.size(), 3u);
  }
  // No package has an id past 7.
  EXPECT_EQ(GetPackageString(Handle, 8, "en-US"), nullptr);
  EXPECT_EQ(HiiDatabase->RemovePackageList(HiiDatabase, Handle), EFI_SUCCESS);
}

TEST_F(MessagePackageTest, SeveralArraysBecomeOneListInTheirOrder) {
  // One package with two strings, in the same form as the built-in array, with a length field in
  // front. It lives in a vector, so it doesn't count among the pool allocations checked below.
  const std::vector<UINT8> Extra = hostfw::StringPackageArray("xx-XX", {u"Extra", u"Title"});
  int DeviceStandIn = 0;
  EFI_HANDLE Device = platform.AddHandle();
  platform.InstallProtocol(Device, kOtherList, &DeviceStandIn);

  EFI_HII_HANDLE Handle = AddMessagePackages(&kOtherList, Device, Extra.data(), MessagePackageData, nullptr);

  ASSERT_NE(Handle, nullptr);
  const HiiPackageList *List = platform.hii.Find(Handle);
  ASSERT_NE(List, nullptr);
  EXPECT_TRUE(GuidEquals(List->Guid, kOtherList));
  EXPECT_EQ(platform.hii.Lists().back().DriverHandle, Device);
  // Each array loses its own 4-byte length field, while the 20-byte list header and the 4-byte end
  // package are counted once for the whole list.
  EXPECT_EQ(List->PackageLength, Extra.size() - 4 + ReadLe32(MessagePackageData) - 4 + 24);
  ASSERT_EQ(List->StringPackages.size(), 16u);
  // One extra package and 15 built-in ones: index 0 comes from the first array, and 1 and 15 are
  // the ends of the second.
  EXPECT_EQ(List->StringPackages[0].Language, "xx-XX");
  EXPECT_EQ(List->StringPackages[1].Language, "en-US");
  EXPECT_EQ(List->StringPackages[15].Language, "ru-RU");
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_EQ(HiiDatabase->RemovePackageList(HiiDatabase, Handle), EFI_SUCCESS);
}

TEST_F(MessagePackageTest, AddingFailsCleanly) {
  // Little-endian 4: the length field counts itself, so no package bytes follow.
  const UINT8 EmptyArray[] = {4, 0, 0, 0};
  // A length of 2 is less than the field's own 4 bytes, so taking 4 off it would wrap around as an
  // unsigned number. A good array follows it in the case below, and the call must still fail as a
  // whole.
  const UINT8 ShortLength[] = {2, 0, 0, 0};
  auto Nothing = [](hostfw::Platform &) {};
  struct Case {
    const char *Name;
    std::function<void(hostfw::Platform &)> Arrange;
    const UINT8 *First, *Second;
    // Tells failures found before the database is called from a refusal by the database itself.
    bool ReachesDatabase;
  } Cases[] = {
      {"no HII database", [](hostfw::Platform &) { HiiDatabase = nullptr; }, MessagePackageData, nullptr, false},
      // A NULL ends the arrays, whatever follows it.
      {"no array", Nothing, nullptr, MessagePackageData, false},
      {"no package in the arrays", Nothing, EmptyArray, nullptr, false},
      {"a length below its own field", Nothing, ShortLength, MessagePackageData, false},
      {"no memory for the list", [](hostfw::Platform &p) { p.FailAllocation(1); }, MessagePackageData, nullptr,
       false},
      {"the database refuses it",
       [](hostfw::Platform &p) { p.FailCall("HiiDatabase.NewPackageList", 1, EFI_OUT_OF_RESOURCES); },
       MessagePackageData, nullptr, true},
  };
  // Kept because the first case sets the global to null.
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Restored before Arrange runs, so one case's missing database can't make the next one fail
    // for the wrong reason.
    HiiDatabase = Database;
    // The count runs on across the cases, so each one is measured from its own start.
    const size_t Calls = platform.CallCount("HiiDatabase.NewPackageList");
    C.Arrange(platform);

    EXPECT_EQ(AddMessagePackages(&MESSAGE_PACKAGE_LIST_GUID, nullptr, C.First, C.Second, nullptr), nullptr);

    EXPECT_EQ(platform.CallCount("HiiDatabase.NewPackageList"), Calls + (C.ReachesDatabase ? 1 : 0));
    EXPECT_EQ(platform.hii.LiveCount(), 0u);
    // In the refused case the list buffer had already been built, so this shows it is freed on
    // that path as well.
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

}  // namespace
