// Which language RecoveryStart.efi tells the user in when recovery does not
// start: PlatformLang matched as the driver matches it, English otherwise.
#include <gtest/gtest.h>

#include <string>

#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "start/start_messages.h"
#include "uefi/guids.h"

namespace {

class StartMessagesTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(StartMessagesTest, PlatformLangChoosesTheLanguageAsTheDriverWouldAndEnglishOtherwise) {
  struct Case {
    const char *PlatformLang;
    std::u16string NotFound;
    std::u16string Failed;
  } Cases[] = {
      {"en-US", u"No recovery environment was found.", u"The recovery environment could not be started."},
      {"de-DE", u"Es wurde keine Wiederherstellungsumgebung gefunden.",
       u"Die Wiederherstellungsumgebung konnte nicht gestartet werden."},
      // Another region of a known language comes down to its first subtag.
      {"fr-CA", u"Aucun environnement de récupération n'a été trouvé.",
       u"L'environnement de récupération n'a pas pu être démarré."},
      {"ja-JP", u"回復環境が見つかりませんでした。", u"回復環境を起動できませんでした。"},
      {"zh-TW", u"找不到復原環境。", u"無法啟動復原環境。"},
      {"zh-HK", u"未找到恢复环境。", u"无法启动恢复环境。"},
      {"ru", u"Среда восстановления не найдена.", u"Не удалось запустить среду восстановления."},
      // Matching is case-sensitive, as the driver's; unknown and empty tags are English.
      {"DE-de", u"No recovery environment was found.", u"The recovery environment could not be started."},
      {"ko-KR", u"No recovery environment was found.", u"The recovery environment could not be started."},
      {"", u"No recovery environment was found.", u"The recovery environment could not be started."},
      {nullptr, u"No recovery environment was found.", u"The recovery environment could not be started."},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.PlatformLang != nullptr ? C.PlatformLang : "(none)");
    EXPECT_EQ(std::u16string(StartMessageText(C.PlatformLang, START_MESSAGE_NOT_FOUND)), C.NotFound);
    EXPECT_EQ(std::u16string(StartMessageText(C.PlatformLang, START_MESSAGE_FAILED)), C.Failed);
  }
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(StartMessagesTest, PlatformLangIsReadFromTheStoreWithinItsBytes) {
  auto Failed = [&] {
    return std::u16string(StartMessageForPlatform(platform.SystemTable()->RuntimeServices, START_MESSAGE_FAILED));
  };
  EXPECT_EQ(Failed(), u"The recovery environment could not be started.") << "no PlatformLang";
  // Without a terminator: the tag is its bytes, nothing after them.
  platform.PlaceUncheckedVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {'s', 'v', '-', 'S', 'E'});
  EXPECT_EQ(Failed(), u"Det gick inte att starta återställningsmiljön.");
  platform.PlaceUncheckedVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {'d', 'a', 0});
  EXPECT_EQ(Failed(), u"Gendannelsesmiljøet kunne ikke startes.");
  // A value longer than any tag is not read as one.
  hostfw::Bytes Long(200, 'x');
  Long[0] = 'f', Long[1] = 'r';
  platform.PlaceUncheckedVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Long);
  EXPECT_EQ(Failed(), u"The recovery environment could not be started.");
}

}  // namespace
