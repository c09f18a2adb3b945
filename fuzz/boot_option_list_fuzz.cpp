// BootOrder, BootNext and the Boot#### variables as an operating system may
// leave them: a free number is one neither list uses and no stored option
// holds, listed or not, and reading the list
// deletes and unlists exactly the options whose variable is missing or
// invalid, never one that is valid.
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"
#include "hostfw/text.h"
#include "loadopt/boot_options.h"
#include "loadopt/load_option_variable.h"
#include "uefi/guids.h"

namespace {

using hostfw::Bytes;

std::u16string BootName(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
  return std::u16string(reinterpret_cast<const char16_t *>(Name));
}

// A well-formed option of the kind the firmware's boot manager stores.
Bytes StoredOption(UINT16 Number) {
  Bytes B = {1, 0, 0, 0};
  const Bytes Path = hostfw::Path({hostfw::PciNode(0, UINT8(Number))});
  B.push_back(UINT8(Path.size()));
  B.push_back(0);
  const Bytes Description = hostfw::U16Bytes(u"Option");
  B.insert(B.end(), Description.begin(), Description.end());
  B.insert(B.end(), Path.begin(), Path.end());
  return B;
}

std::vector<UINT16> Entries(const std::optional<Bytes> &Order) {
  std::vector<UINT16> Out;
  if (!Order) return Out;
  for (size_t i = 0; i + 1 < Order->size(); i += 2) Out.push_back(UINT16((*Order)[i] | (*Order)[i + 1] << 8));
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Present = In.U8();
  const Bytes Order = In.Chunk();
  const Bytes Next = In.Chunk();
  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  if (Present & 1) Fuzz.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Order);
  if (Present & 2) Fuzz.SetVariable(u"BootNext", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Next);
  // Options of small numbers, so that the lists can name them: well formed,
  // or bytes of the input's choosing.
  while (!In.Empty()) {
    const UINT16 Number = In.U8() % 16;
    const Bytes Value = In.Bool() ? StoredOption(Number) : In.Chunk();
    Fuzz.SetVariable(BootName(Number), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Value);
  }

  UINT16 Free = 0;
  const EFI_STATUS FreeStatus = GetFreeBootOptionNumber(&Free);
  fuzz::Require(FreeStatus == EFI_SUCCESS, "a short list always leaves a number free");
  const std::vector<UINT16> Before = Entries(Platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE));
  std::vector<bool> Used(0x10001, false);
  for (UINT16 E : Before) Used[E] = true;
  const auto NextValue = Platform.GetVariable(u"BootNext", EFI_GLOBAL_VARIABLE);
  if (NextValue && NextValue->size() >= 2) Used[(*NextValue)[0] | (*NextValue)[1] << 8] = true;
  fuzz::Require(!Used[Free], "the free number is in neither list");
  fuzz::Require(!Platform.variables.Exists(BootName(Free), EFI_GLOBAL_VARIABLE), "the free number holds no option");
  for (UINT16 n = 0; n < Free; ++n)
    fuzz::Require(Used[n] || Platform.variables.Exists(BootName(n), EFI_GLOBAL_VARIABLE),
                  "the free number is the lowest");

  // What a reading of the list must keep: every listed option whose bytes are valid.
  std::map<UINT16, Bytes> Valid;
  std::vector<UINT16> Kept;
  for (UINT16 E : Before) {
    const auto Value = Platform.GetVariable(BootName(E), EFI_GLOBAL_VARIABLE);
    if (Value && IsValidLoadOptionVariable(Value->empty() ? nullptr : Value->data(), Value->size())) {
      Valid[E] = *Value;
      Kept.push_back(E);
    }
  }
  const auto OrderBefore = Platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE);

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
  fuzz::Require(Count == Kept.size(), "one record per valid listed option");
  fuzz::Require((Options == nullptr) == (Count == 0), "records exactly when there are some");
  for (UINTN i = 0; i < Count; ++i) fuzz::Require(Options[i].OptionNumber == Kept[i], "records in BootOrder order");
  if (Options != nullptr) FreeLoadOptions(Options, Count);

  for (const auto &[Number, Value] : Valid)
    fuzz::Require(Platform.GetVariable(BootName(Number), EFI_GLOBAL_VARIABLE) == Value, "valid options stay stored");
  const auto OrderAfter = Platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE);
  if (Kept.size() == Before.size()) {
    fuzz::Require(OrderAfter == OrderBefore, "nothing to prune leaves BootOrder alone");
  } else {
    // Unlisted exactly the invalid entries; an odd last byte goes, as the
    // firmware refuses a BootOrder of odd size.
    fuzz::Require(Entries(OrderAfter) == Kept, "BootOrder keeps the valid entries in order");
    fuzz::Require(!OrderAfter || OrderAfter->size() % 2 == 0, "a pruned BootOrder is whole entries");
  }
  return 0;
}
