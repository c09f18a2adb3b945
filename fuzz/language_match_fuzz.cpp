// Language lists and PlatformLang as the HII database and an operating system
// hand them over: the choice is the first supported entry the first usable
// wish matches (shortened subtag by subtag), and a PlatformLang without a
// terminator is never read past its bytes.
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "messages/language_match.h"
#include "messages/message_package.h"
#include "messages/message_text.h"
#include "uefi/guids.h"
#include "uefi/protocols/hii_database.h"

namespace {

std::string Text(const std::vector<uint8_t> &B) {
  std::string S(B.begin(), B.end());
  return S.substr(0, S.find('\0'));
}

std::vector<std::string> Entries(const std::string &List) {
  std::vector<std::string> Out;
  size_t At = 0;
  while (At <= List.size()) {
    const size_t End = List.find(';', At) == std::string::npos ? List.size() : List.find(';', At);
    if (End > At) Out.push_back(List.substr(At, End - At));
    At = End + 1;
  }
  return Out;
}

// The choice as the rule states it.
std::string Expected(const std::string &Supported, const std::vector<std::string> &Candidates, bool &Found) {
  const std::vector<std::string> List = Entries(Supported);
  for (const std::string &Candidate : Candidates) {
    const std::string Tag = Candidate.substr(0, Candidate.find(';'));
    for (size_t Length = Tag.size(); Length > 0;) {
      for (const std::string &Entry : List)
        if (Entry.size() >= Length && Entry.compare(0, Length, Tag, 0, Length) == 0) {
          Found = true;
          return Entry;
        }
      const size_t Dash = Tag.rfind('-', Length - 1);
      Length = Dash == std::string::npos ? 0 : Dash;
    }
  }
  Found = false;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const std::string Supported = Text(In.Chunk());
  const std::string Wish = Text(In.Chunk());
  const std::vector<uint8_t> PlatformLang = In.Rest();

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  {
    const std::string Lang = Text(PlatformLang);
    bool Found = false;
    const std::string Want = Expected(Supported, {Wish, Lang, Supported}, Found);
    PoolPtr<CHAR8> Chosen(MatchBestLanguage(Supported.c_str(), FALSE, Wish.c_str(), Lang.c_str(), Supported.c_str(),
                                            nullptr));
    fuzz::Require((Chosen.Get() != nullptr) == Found, "a choice exactly when some wish matches");
    if (Chosen) fuzz::Require(Want == Chosen.Get(), "the first entry the first usable wish matches");
  }

  // The prompt's texts, in whatever PlatformLang holds, bytes as stored.
  Platform.hii.Install();
  Platform.StartDriver();
  Fuzz.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, PlatformLang);
  EFI_HII_HANDLE Handle = AddMessagePackages(&MESSAGE_PACKAGE_LIST_GUID, nullptr, MessagePackageData);
  fuzz::Require(Handle != nullptr, "the packages are added");
  for (EFI_STRING_ID Id : {EFI_STRING_ID(2), EFI_STRING_ID(6), EFI_STRING_ID(7)}) {
    PoolPtr<CHAR16> String(GetMessageText(Handle, Id));
    fuzz::Require(String.Get() != nullptr, "every prompt text is found in some language");
  }
  HiiDatabase->RemovePackageList(HiiDatabase, Handle);
  return 0;
}
