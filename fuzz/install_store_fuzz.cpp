// "RecoveryStart.efi install" and "uninstall" on a variable store planted from
// the input: options, lists, F11 bindings and an install record of any bytes,
// under the names the installer reads. Whatever the store holds, a refused
// install writes nothing, a dry run writes nothing and plans what the install
// then does, an install changes only what it lists and never the boot lists,
// a second install writes nothing, and on a store nobody installed on before,
// uninstall gives back exactly the store the install found.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/byte_services.h"
#include "hostfw/path_builder.h"
#include "hostfw/text.h"
#include "start/install_options.h"
#include "start/install_record.h"
#include "start/key_binding.h"
#include "start/option_numbers.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {

using Snapshot = std::vector<std::tuple<std::u16string, std::string, UINT32, std::vector<UINT8>>>;

Snapshot Store(const hostfw::Platform &Platform) {
  Snapshot S;
  for (const hostfw::Variable &V : Platform.variables.All())
    S.emplace_back(V.Name, hostfw::GuidText(V.Guid), V.Attributes, V.Data);
  std::sort(S.begin(), S.end());
  return S;
}

// The names the installer reads, and one that only looks like an option.
const char16_t *const kNames[] = {u"Boot0000",   u"Boot0001",  u"Boot0002",   u"Boot0003",   u"Boot0002X",
                                  u"BootOrder",  u"BootNext",  u"DriverOrder", u"Driver0000", u"Driver0001",
                                  u"Key0000",    u"Key0001",   u"Key0002",    INSTALL_RECORD_NAME};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
constexpr size_t kMaxPlanted = 16;

std::vector<std::string> Changes(const INSTALL_RESULT &R) {
  std::vector<std::string> Out;
  for (UINTN i = 0; i < R.ChangeCount; ++i)
    Out.push_back(std::to_string(R.Changes[i].Kind) + hostfw::Narrow(R.Changes[i].Name));
  return Out;
}

bool Listed(const Snapshot &S, const std::u16string &Name) {
  for (const auto &V : S)
    if (std::get<0>(V) == Name) return true;
  return false;
}

// The global list Name names Number.
bool ListNames(const Snapshot &S, const std::u16string &Name, uint16_t Number) {
  for (const auto &V : S) {
    if (std::get<0>(V) != Name || std::get<1>(V) != hostfw::GuidText(EFI_GLOBAL_VARIABLE)) continue;
    const std::vector<UINT8> &List = std::get<3>(V);
    for (size_t i = 0; i + 2 <= List.size(); i += 2)
      if (uint16_t(List[i] | List[i + 1] << 8) == Number) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &P = Fuzz.platform;

  const hostfw::Bytes Esp = hostfw::GptPartitionNode(1, 2048, 65536);
  const hostfw::Bytes DriverPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")});
  const hostfw::Bytes StartPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")});
  const INSTALL_PATHS Paths = {hostfw::AsPath(DriverPath), DriverPath.size(), hostfw::AsPath(StartPath),
                               StartPath.size()};
  static OPTION_BYTES OurDriver, OurBoot;
  BuildLoadOption(DRIVER_OPTION_DESCRIPTION, Paths.Driver, Paths.DriverSize, &OurDriver);
  BuildLoadOption(SYSTEM_RECOVERY_DESCRIPTION, Paths.Start, Paths.StartSize, &OurBoot);

  const uint8_t Flags = In.U8();
  const BOOLEAN Resident = Flags & 1;
  const bool DryRunFirst = Flags & 2;
  for (size_t n = 0; n < kMaxPlanted && !In.Empty(); ++n) {
    const char16_t *Name = kNames[In.U8() % kNameCount];
    const uint8_t Kind = In.U8() % 5;
    const std::vector<uint8_t> Chunk = In.Chunk();
    std::vector<uint8_t> Value;
    switch (Kind) {
      case 0:  // the bytes as given
        Value = Chunk;
        break;
      case 1:  // our Driver#### or Boot####, and whatever follows
      case 2: {
        const OPTION_BYTES &Ours = Kind == 1 ? OurDriver : OurBoot;
        Value.assign(Ours.Data, Ours.Data + Ours.Size);
        Value.insert(Value.end(), Chunk.begin(), Chunk.end());
        break;
      }
      default: {  // F11 alone, to the number given, with our option's CRC or the CRC given
        UINT8 Key[F11_KEY_OPTION_SIZE];
        const uint16_t Target = Chunk.size() >= 2 ? uint16_t(Chunk[0] | Chunk[1] << 8) : 0;
        uint32_t Crc = hostfw::Crc32(OurBoot.Data, OurBoot.Size);
        if (Kind == 4 && Chunk.size() >= 6)
          Crc = uint32_t(Chunk[2] | Chunk[3] << 8 | Chunk[4] << 16 | uint32_t(Chunk[5]) << 24);
        BuildF11KeyOption(Crc, Target, Key);
        Value.assign(Key, Key + sizeof(Key));
        break;
      }
    }
    const bool Record = std::u16string_view(Name) == INSTALL_RECORD_NAME;
    Fuzz.SetVariable(Name, Record ? DRIVER_CALLER_ID : EFI_GLOBAL_VARIABLE,
                     Record ? INSTALL_RECORD_ATTRIBUTES : hostfw::kNvBsRt, Value);
  }

  const INSTALL_SERVICES Services = {P.SystemTable()->BootServices, P.SystemTable()->RuntimeServices};
  const Snapshot Before = Store(P);
  const bool RecordBefore = P.GetVariable(INSTALL_RECORD_NAME, DRIVER_CALLER_ID).has_value();
  static INSTALL_RESULT Planned, Installed, Again, Uninstalled;

  EFI_STATUS DryStatus = EFI_SUCCESS;
  if (DryRunFirst) {
    DryStatus = InstallRecoveryStart(Services, Paths, Resident, TRUE, &Planned);
    fuzz::Require(Store(P) == Before, "a dry run writes nothing");
  }
  const EFI_STATUS Status = InstallRecoveryStart(Services, Paths, Resident, FALSE, &Installed);
  if (DryRunFirst) {
    fuzz::Require(DryStatus == Status, "the dry run answers as the install does");
    fuzz::Require(EFI_ERROR(Status) || Changes(Planned) == Changes(Installed), "the dry run plans what is written");
  }
  const Snapshot After = Store(P);
  if (EFI_ERROR(Status)) {
    fuzz::Require(After == Before, "a refused install writes nothing");
    fuzz::Require(Installed.Problem.Refusal != REFUSED_NOTHING, "a refusal says why");
    return 0;
  }

  // Only what it lists changed, and never the lists the firmware boots by.
  std::vector<std::u16string> Touched;
  for (UINTN i = 0; i < Installed.ChangeCount; ++i) {
    const std::u16string Name(Installed.Changes[i].Name);
    Touched.push_back(Name);
    if (Installed.Changes[i].Kind != VARIABLE_CREATED) continue;
    fuzz::Require(!Listed(Before, Name), "created only what was absent");
    // A number a list names is taken, even when its variable is gone.
    UINT16 Number;
    if (ParseOptionName(Name.c_str(), u"Boot", &Number))
      fuzz::Require(!ListNames(Before, u"BootOrder", Number) && !ListNames(Before, u"BootNext", Number),
                    "a new Boot#### is at a number BootOrder and BootNext do not name");
    if (ParseOptionName(Name.c_str(), u"Driver", &Number))
      fuzz::Require(!ListNames(Before, u"DriverOrder", Number),
                    "a new Driver#### is at a number DriverOrder does not name");
  }
  for (const auto &V : Before)
    if (std::find(Touched.begin(), Touched.end(), std::get<0>(V)) == Touched.end())
      fuzz::Require(std::find(After.begin(), After.end(), V) != After.end(), "an unlisted variable is unchanged");
  fuzz::Require(std::find(Touched.begin(), Touched.end(), u"BootOrder") == Touched.end() &&
                    std::find(Touched.begin(), Touched.end(), u"BootNext") == Touched.end(),
                "BootOrder and BootNext are never written");

  // F11 leads to System Recovery: one binding of F11 alone, whose target
  // holds exactly our option and the CRC the firmware checks; and, unless
  // the driver is resident, DriverOrder lists a Driver#### of exactly ours.
  UINTN F11Keys = 0;
  bool Reaches = false, DriverLoads = Resident;
  for (const auto &V : After) {
    const std::u16string &Name = std::get<0>(V);
    const std::vector<UINT8> &Value = std::get<3>(V);
    UINT16 Number, Target;
    if (std::get<1>(V) != hostfw::GuidText(EFI_GLOBAL_VARIABLE)) continue;
    if (ParseOptionName(Name.c_str(), u"Key", &Number) && KeyOptionBindsF11(Value.data(), Value.size(), &Target)) {
      ++F11Keys;
      UINT16 Digits;
      for (const auto &T : After)
        if (ParseOptionName(std::get<0>(T).c_str(), u"Boot", &Digits) && Digits == Target &&
            std::get<3>(T) == std::vector<UINT8>(OurBoot.Data, OurBoot.Data + OurBoot.Size) &&
            hostfw::Crc32(OurBoot.Data, OurBoot.Size) ==
                uint32_t(Value[4] | Value[5] << 8 | Value[6] << 16 | uint32_t(Value[7]) << 24))
          Reaches = true;
    }
    if (ParseOptionName(Name.c_str(), u"Driver", &Number) && ListNames(After, u"DriverOrder", Number) &&
        Value == std::vector<UINT8>(OurDriver.Data, OurDriver.Data + OurDriver.Size))
      DriverLoads = true;
  }
  fuzz::Require(F11Keys == 1 && Reaches, "after an install F11 alone is bound once, to exactly our option");
  fuzz::Require(DriverLoads, "after an install the driver loads at every start");

  fuzz::Require(!EFI_ERROR(InstallRecoveryStart(Services, Paths, Resident, FALSE, &Again)) && Again.ChangeCount == 0 &&
                    Store(P) == After,
                "a second install writes nothing");

  if (RecordBefore || Installed.EarlierInstall) return 0;
  fuzz::Require(!EFI_ERROR(UninstallRecoveryStart(Services, &Paths, FALSE, &Uninstalled)),
                "what was just installed uninstalls");
  fuzz::Require(Store(P) == Before, "uninstall gives back the store the install found");
  return 0;
}
