// The message texts and the string packages the compiler builds from them.
// The texts of ids 1, 2, 6 and 7 in every language and the English texts of
// ids 3 to 5 are the product's fixed wording, kept character for character;
// the other languages' texts of ids 3 to 5 are our own translations.
#include "messages/message_package.h"

namespace {

// In package order. The tags are stored as they stand, unusual regions
// included ("ja-JA", "sv-SV", "da-DA", "no-NO", "nl-BE"): language matching
// reaches those through their first subtag.
constexpr MESSAGE_LANGUAGE MessageLanguages[] = {
    {"en-US",
     {u"English",
      u"Secure boot",
      u"Please type in and enter the below number for authorization.",
      u"A request has been made to change this system's secure boot configuration",
      u"which may affect the secure boot keys and/or may disable secure boot.",
      u"Selected boot image did not authenticate.",
      u"Please press enter to attempt boot to next device."}},
    {"da-DA",
     {u"Dansk",
      u"Sikker start",
      u"Skriv nummeret nedenfor, og tryk på Enter for at godkende.",
      u"Der er anmodet om at ændre systemets konfiguration af sikker start,",
      u"hvilket kan påvirke nøglerne til sikker start og/eller slå sikker start fra.",
      u"Det valgte opstartsbillede blev ikke godkendt.",
      u"Tryk på Enter for at forsøge at starte op til næste enhed."}},
    {"de-DE",
     {u"Deutsch",
      u"Sicheres Booten",
      u"Geben Sie zur Autorisierung die unten angezeigte Nummer ein und drücken Sie die Eingabetaste.",
      u"Es wurde eine Änderung der Konfiguration für sicheres Booten dieses Systems angefordert,",
      u"die die Schlüssel für sicheres Booten ändern und/oder sicheres Booten deaktivieren kann.",
      u"Das ausgewählte Bootbild wurde nicht authentifiziert.",
      u"Drücken Sie bitte die Eingabetaste, um zu versuchen, das nächste Gerät zu booten."}},
    {"es-ES",
     {u"Español",
      u"Arranque seguro",
      u"Escriba el número siguiente y pulse INTRO para autorizar la operación.",
      u"Se ha solicitado cambiar la configuración de arranque seguro de este sistema,",
      u"lo que puede afectar a las claves de arranque seguro y/o desactivar el arranque seguro.",
      u"La imagen de arranque seleccionada no se autenticó.",
      u"Pulse INTRO para intentar el arranque en el siguiente dispositivo."}},
    {"fi-FI",
     {u"Suomi",
      u"Secure Boot",
      u"Anna valtuutusta varten alla oleva numero ja paina Enter.",
      u"Järjestelmän Secure Boot -asetuksiin on pyydetty muutosta,",
      u"mikä voi vaikuttaa Secure Boot -avaimiin ja/tai poistaa Secure Bootin käytöstä.",
      u"Valittua käynnistyskuvaa ei todennettu.",
      u"Siirry seuraavan laitteen käynnistysyritykseen painamalla Enter."}},
    {"fr-FR",
     {u"Français",
      u"Démarrage sécurisé",
      u"Veuillez saisir le numéro ci-dessous, puis appuyer sur Entrée pour autoriser l'opération.",
      u"Une demande de modification de la configuration du démarrage sécurisé de ce système a été faite,",
      u"ce qui peut modifier les clés du démarrage sécurisé et/ou désactiver le démarrage sécurisé.",
      u"L'image de démarrage sélectionnée ne s'est pas authentifiée.",
      u"Veuillez appuyer sur Entrée pour essayer de démarrer le périphérique suivant."}},
    {"it-IT",
     {u"Italiano",
      u"Avvio sicuro",
      u"Digitare il numero riportato sotto e premere Invio per autorizzare.",
      u"È stata richiesta una modifica della configurazione di avvio sicuro di questo sistema,",
      u"che potrebbe influire sulle chiavi di avvio sicuro e/o disattivare l'avvio sicuro.",
      u"L'immagine di avvio selezionata non è stata autenticata.",
      u"Premere Invio per tentare l'avvio dal dispositivo successivo."}},
    {"ja-JA",
     {u"にほんご",
      u"セキュア ブート",
      u"認証のため、下の番号を入力して[Enter]キーを押してください。",
      u"このシステムのセキュア ブート構成を変更する要求がありました。",
      u"これにより、セキュア ブートのキーが変更されたり、セキュア ブートが無効になったりする可能性があります。",
      u"選択されたブート イメージは認証できませんでした。",
      u"[Enter]キーを押して、次のデバイスの起動を試みてください。"}},
    {"nl-BE",
     {u"Nederlands",
      u"Secure Boot",
      u"Typ het onderstaande nummer en druk op enter om te autoriseren.",
      u"Er is gevraagd de Secure Boot-configuratie van dit systeem te wijzigen,",
      u"waardoor de Secure Boot-sleutels kunnen veranderen en/of Secure Boot kan worden uitgeschakeld.",
      u"Geselecteerde opstartimage kan niet worden geverifieerd.",
      u"Druk op enter om te proberen op te starten vanaf het volgende apparaat."}},
    {"no-NO",
     {u"Norsk",
      u"Sikker oppstart",
      u"Skriv inn tallet nedenfor og trykk på enter for å godkjenne.",
      u"Det er bedt om en endring av systemets konfigurasjon for sikker oppstart,",
      u"noe som kan påvirke nøklene for sikker oppstart og/eller slå av sikker oppstart.",
      u"Valgt oppstartsbilde ble ikke godkjent.",
      u"Trykk på enter for å forsøke oppstart på neste enhet."}},
    {"pt-PT",
     {u"Português",
      u"Arranque seguro",
      u"Escreva o número abaixo e prima Enter para autorizar.",
      u"Foi pedida uma alteração à configuração de arranque seguro deste sistema,",
      u"o que pode afetar as chaves de arranque seguro e/ou desativar o arranque seguro.",
      u"A imagem de arranque selecionada não autenticou.",
      u"Prima Enter para tentar arrancar para o dispositivo seguinte."}},
    {"sv-SV",
     {u"Svenska",
      u"Säker start",
      u"Skriv in numret nedan och tryck på retur för att auktorisera.",
      u"En begäran har gjorts om att ändra systemets konfiguration för säker start,",
      u"vilket kan påverka nycklarna för säker start och/eller inaktivera säker start.",
      u"Vald startbild kunde inte autentiseras.",
      u"Tryck på retur för att försöka starta nästa enhet."}},
    {"zh-CN",
     {u"简体中文",
      u"安全引导",
      u"请输入下面的数字并按 Enter 键进行授权。",
      u"已收到更改此系统安全引导配置的请求，",
      u"这可能会影响安全引导密钥和/或禁用安全引导。",
      u"选定的启动映像未进行验证。",
      u"请按 Enter 键尝试引导至下一个设备。"}},
    {"zh-TW",
     {u"繁体中文",
      u"安全開機",
      u"請輸入下方的數字並按下 enter 以進行授權。",
      u"已收到變更此系統安全開機設定的要求，",
      u"這可能會影響安全開機金鑰和/或停用安全開機。",
      u"未驗證選取的開機映像。",
      u"請按下 enter 以嘗試開機至下一個裝置。"}},
    {"ru-RU",
     {u"Русский",
      u"Безопасная загрузка",
      u"Для подтверждения введите число, указанное ниже, и нажмите ВВОД.",
      u"Поступил запрос на изменение конфигурации безопасной загрузки этой системы,",
      u"что может повлиять на ключи безопасной загрузки и/или отключить безопасную загрузку.",
      u"Выбранный загрузочный образ не прошел проверку подлинности.",
      u"Нажмите ВВОД, чтобы выполнить попытку загрузки со следующего устройства."}},
};

// The size is worked out before the bytes because it is part of the array's type. It is the 4-byte
// length field plus, for each language, header, tag, text blocks and end byte. A text of 7
// characters such as "English" takes 1 + 2 * (7 + 1) = 17 bytes: block type, characters,
// terminator. A surrogate in a text or a space or ';' in a tag stops the build here.
constexpr UINTN MessagePackageDataSize = PackageArraySize(MessageLanguages);
// The builder writes into a zeroed array of exactly this size and checks its final position
// against it, so the sizing and writing passes must agree. Being constexpr, the bytes need no
// start-up code and stay valid for as long as the driver is loaded.
constexpr CONST_BYTES<MessagePackageDataSize> MessagePackageBytes =
    BuildPackageArray<MessagePackageDataSize>(MessageLanguages);

// Every tag has five letters, so every header is 46 fixed bytes, the tag and
// its terminator.
constexpr UINT32 HEADER_SIZE = 52;
// Counts the terminator, as in "en-US" plus a zero byte. A longer or shorter tag changes its
// package's header size and fails the layout check, so this and HEADER_SIZE change together, and
// only if all tags share the new length.
constexpr UINTN TAG_BYTES = 6;

// Reads a little-endian number of up to 4 bytes; more would push the high ones out of the UINT32.
constexpr UINT32 Le(const UINT8 *P, UINTN Bytes) {
  UINT32 V = 0;
  // The test sees i before the decrement and the body after it, so the unsigned index runs from
  // Bytes - 1 down to 0. Bytes 34 00 00 00 (hex) give 0x34, which is 52.
  for (UINTN i = Bytes; i-- > 0;) V = (V << 8) | P[i];
  return V;
}

// Walks the built array by its own length fields and checks each package's
// header and terminator block against the table it came from.
constexpr bool PackagesAreLaidOut() {
  const UINT8 *Bytes = MessagePackageBytes.Bytes;
  // The stored length counts its own 4 bytes; AddMessagePackageList subtracts them again when it
  // adds up the packages.
  if (Le(Bytes, 4) != MessagePackageDataSize) return false;
  UINTN At = PACKAGE_ARRAY_LENGTH_SIZE;
  for (const MESSAGE_LANGUAGE &Language : MessageLanguages) {
    const UINT8 *Package = Bytes + At;
    // The length has only 24 bits. The fourth byte is the package type, and reading it too would
    // add the type to the length.
    const UINTN Length = Le(Package, 3);
    // Comes before the other reads, so that every later offset, up to Package[Length - 1], is
    // known to lie inside the array.
    if (Length != StringPackageSize(Language) || At + Length > MessagePackageDataSize) return false;
    if (Package[offsetof(EFI_HII_PACKAGE_HEADER, Type)] != EFI_HII_PACKAGE_STRINGS) return false;
    // Must precede the tag comparison: a tag shorter than five letters fails here, before
    // Language.Tag is read past its terminator.
    if (Le(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), 4) != HEADER_SIZE) return false;
    // Equal to HdrSize because the first text block follows the tag directly. In the en-US package
    // it starts at array offset 4 + 52 = 56, and the "Secure boot" block at 56 + 17 = 73.
    if (Le(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), 4) != HEADER_SIZE) return false;
    // The builder steps over this field without writing it, so its zeros come from the array's
    // initialization.
    for (UINTN i = 0; i < sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow); ++i)
      if (Package[offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) + i] != 0) return false;
    if (Le(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 2) != STR_LANGUAGE_NAME) return false;
    // Six bytes, so the terminator is compared as well.
    for (UINTN i = 0; i < TAG_BYTES; ++i)
      if (Package[SIZE_OF_EFI_HII_STRING_PACKAGE_HDR + i] != UINT8(Language.Tag[i])) return false;
    // Length includes the end block, which makes that block the package's last byte. Between the
    // two ends the texts themselves are not compared.
    if (Package[HEADER_SIZE] != EFI_HII_SIBT_STRING_UCS2 || Package[Length - 1] != EFI_HII_SIBT_END) return false;
    At += Length;
  }
  // The last package has to end exactly where the array does; bytes left over would mean that the
  // lengths and the table disagree.
  return At == MessagePackageDataSize;
}

// Adding or removing a language means changing this number, and the count given in
// messages/message_package.h.
static_assert(sizeof MessageLanguages / sizeof MessageLanguages[0] == 15);
// The walk runs only in the compiler; a false result stops the build and nothing of it is needed
// at run time.
static_assert(PackagesAreLaidOut());
// The package list the HII database is handed holds the packages, its
// 20-byte header and the 4-byte end package, and its length field is a UINT32.
static_assert(MessagePackageDataSize - PACKAGE_ARRAY_LENGTH_SIZE + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4 <
              (1ull << 32));

}  // namespace

// The array is local to this source, so other code reaches it through this pointer alone and
// learns its size from the first four bytes. The extern declaration in the header gives the const
// pointer external linkage, which it would not have by default.
const UINT8 *const MessagePackageData = MessagePackageBytes.Bytes;
