// The memory type arrays of the HOB and the configuration table, which other
// firmware builds, and the stored variable: the update reads each array within
// its own bytes, writes back the HOB's entries with only their counts
// changed, and resets only for a change of counts that were stored before.
#include <vector>

#include "boot/memory_type_information.h"
#include "core/memory.h"
#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/hob_builder.h"
#include "uefi/guids.h"

namespace {

constexpr EFI_BOOT_MODE BOOT_MODES[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_WITH_DEFAULT_SETTINGS,
                                        BOOT_IN_RECOVERY_MODE, BOOT_WITH_MINIMAL_CONFIGURATION};
// The configuration table has no size of its own: it ends at its end entry,
// and the driver reads at most 16 entries of it. Beyond the input's bytes the
// table is closed by end entries.
constexpr size_t TABLE_READ_LIMIT = 16 * sizeof(MEMORY_TYPE_ENTRY);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Flags = In.U8();
  const EFI_BOOT_MODE Mode = BOOT_MODES[In.U8() % 4];
  const std::vector<uint8_t> Previous = In.Chunk();
  std::vector<uint8_t> Current = In.Rest();
  while (Current.size() < TABLE_READ_LIMIT) {
    const UINT8 End[8] = {UINT8(MEMORY_TYPE_INFORMATION_END), 0, 0, 0, 0, 0, 0, 0};
    Current.insert(Current.end(), End, End + 8);
  }
  const bool Stored = Flags & 1;
  const BOOLEAN BootCategory = (Flags & 2) != 0;

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  Platform.InstallHobList(hostfw::HobListBuilder().Phit(Mode).GuidHob(MEMORY_TYPE_INFORMATION_GUID, Previous));
  Platform.AddConfigurationTable(MEMORY_TYPE_INFORMATION_GUID, Platform.handles.Own(Current));
  Platform.SetPcdBool(629, Flags & 4);
  Platform.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, Flags & 8);
  const std::vector<uint8_t> Old = {1, 2, 3, 4, 5, 6, 7, 8};
  if (Stored) Fuzz.SetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID, 3, Old);

  bool Reset = false;
  try {
    UpdateMemoryTypeInformation(BootCategory);
  } catch (const hostfw::PlatformReset &) {
    Reset = true;
  }
  const auto Written = Platform.GetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID);
  if (Mode == BOOT_IN_RECOVERY_MODE)
    fuzz::Require(Platform.CallCount("GetVariable") + Platform.CallCount("SetVariable") == 0, "recovery: no access");
  fuzz::Require(!Reset || (Stored && BootCategory && Mode != BOOT_WITH_DEFAULT_SETTINGS), "reset only for a change");
  if (!Written || (Stored && *Written == Old)) return 0;

  // The HOB's array (zero-padded to whole HOB bytes), with counts adjusted.
  std::vector<uint8_t> Hob = Previous;
  Hob.resize((Previous.size() + 7) / 8 * 8, 0);
  fuzz::Require(Written->size() == Hob.size(), "the variable has the HOB's size");
  for (size_t At = 0; At + 8 <= Hob.size(); At += 8) {
    fuzz::Require(ReadLe32(Written->data() + At) == ReadLe32(Hob.data() + At), "types are kept");
    const UINT32 Pages = ReadLe32(Written->data() + At + 4);
    fuzz::Require(Pages == ReadLe32(Hob.data() + At + 4) || Pages < 0xFF00, "stored counts stay below 0xFF00");
    if (ReadLe32(Hob.data() + At) == MEMORY_TYPE_INFORMATION_END) {
      fuzz::Require(MemCompare(Written->data() + At, Hob.data() + At, Hob.size() - At) == 0, "nothing after the end");
      break;
    }
  }
  return 0;
}
