#include "start/start_messages.h"

#include "core/memory.h"
#include "core/pool.h"
#include "messages/language_match.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {
struct START_LANGUAGE {
  const CHAR8 *Tag;
  const CHAR16 *Texts[START_MESSAGE_COUNT];
};

// The driver's package tags, in its order, so the same PlatformLang picks
// the same language in the prompt and here.
constexpr START_LANGUAGE StartLanguages[] = {
    {"en-US", {u"No recovery environment was found.", u"The recovery environment could not be started."}},
    {"da-DA", {u"Der blev ikke fundet noget gendannelsesmiljø.", u"Gendannelsesmiljøet kunne ikke startes."}},
    {"de-DE",
     {u"Es wurde keine Wiederherstellungsumgebung gefunden.",
      u"Die Wiederherstellungsumgebung konnte nicht gestartet werden."}},
    {"es-ES",
     {u"No se encontró ningún entorno de recuperación.", u"No se pudo iniciar el entorno de recuperación."}},
    {"fi-FI", {u"Palautusympäristöä ei löytynyt.", u"Palautusympäristöä ei voitu käynnistää."}},
    {"fr-FR",
     {u"Aucun environnement de récupération n'a été trouvé.",
      u"L'environnement de récupération n'a pas pu être démarré."}},
    {"it-IT", {u"Nessun ambiente di ripristino trovato.", u"Impossibile avviare l'ambiente di ripristino."}},
    {"ja-JA", {u"回復環境が見つかりませんでした。", u"回復環境を起動できませんでした。"}},
    {"nl-BE", {u"Er is geen herstelomgeving gevonden.", u"De herstelomgeving kan niet worden gestart."}},
    {"no-NO", {u"Fant ikke noe gjenopprettingsmiljø.", u"Gjenopprettingsmiljøet kunne ikke startes."}},
    {"pt-PT",
     {u"Não foi encontrado nenhum ambiente de recuperação.", u"Não foi possível iniciar o ambiente de recuperação."}},
    {"sv-SV", {u"Ingen återställningsmiljö hittades.", u"Det gick inte att starta återställningsmiljön."}},
    {"zh-CN", {u"未找到恢复环境。", u"无法启动恢复环境。"}},
    {"zh-TW", {u"找不到復原環境。", u"無法啟動復原環境。"}},
    {"ru-RU", {u"Среда восстановления не найдена.", u"Не удалось запустить среду восстановления."}},
};
constexpr UINTN kLanguages = sizeof(StartLanguages) / sizeof(StartLanguages[0]);
static_assert(kLanguages == 15);

// "en-US;da-DA;...", the list the matching walks, built at compile time.
constexpr UINTN kTagLength = 5;
struct SUPPORTED_LIST {
  CHAR8 Text[kLanguages * (kTagLength + 1)];
};
constexpr SUPPORTED_LIST BuildSupported() {
  SUPPORTED_LIST List{};
  UINTN At = 0;
  for (UINTN i = 0; i < kLanguages; ++i) {
    for (UINTN c = 0; c < kTagLength; ++c) List.Text[At++] = StartLanguages[i].Tag[c];
    List.Text[At++] = i + 1 < kLanguages ? ';' : 0;
  }
  return List;
}
constexpr SUPPORTED_LIST Supported = BuildSupported();

// Longer values are no language tag a firmware sets.
constexpr UINTN kMaxPlatformLang = 64;
}  // namespace

const CHAR16 *StartMessageText(const CHAR8 *PlatformLang, START_MESSAGE Message) {
  if (Message >= START_MESSAGE_COUNT) Message = START_MESSAGE_FAILED;
  PoolPtr<CHAR8> Chosen(
      MatchBestLanguage(Supported.Text, FALSE, PlatformLang != nullptr ? PlatformLang : "", "en-US", nullptr));
  for (UINTN i = 0; Chosen && i < kLanguages; ++i)
    if (AStrNCompare(Chosen.Get(), StartLanguages[i].Tag, kTagLength + 1) == 0) return StartLanguages[i].Texts[Message];
  return StartLanguages[0].Texts[Message];
}

const CHAR16 *StartMessageForPlatform(EFI_RUNTIME_SERVICES *Runtime, START_MESSAGE Message) {
  // The value need not end in a terminator: one byte more than it may hold.
  CHAR8 Lang[kMaxPlatformLang + 1] = {};
  UINTN Size = kMaxPlatformLang;
  if (EFI_ERROR(Runtime->GetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Lang)) ||
      Size > kMaxPlatformLang)
    Size = 0;
  Lang[Size] = 0;
  return StartMessageText(Lang, Message);
}
