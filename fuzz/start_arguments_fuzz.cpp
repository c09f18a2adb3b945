// What RecoveryStart.efi reads from its starter: the load options (a shell's
// command line, a boot option's optional data, or any bytes a boot manager
// passes), its install record and Key#### bindings from the variable store,
// and its own loaded image's file path, from which it builds the path of the
// driver beside it.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "start/install_record.h"
#include "start/key_binding.h"
#include "start/start_command.h"
#include "start/start_launch.h"
#include "uefi/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  fuzz::FuzzPlatform Fuzz;
  // Exactly the bytes given, so a read past them is a sanitizer report.
  const std::vector<uint8_t> Options = In.Chunk();
  BOOLEAN DryRun = 2;
  const START_COMMAND Command =
      ParseStartCommand(Options.empty() ? nullptr : Options.data(), UINT32(Options.size()), &DryRun);
  fuzz::Require(Command <= START_COMMAND_INVALID, "a known command");
  fuzz::Require(DryRun == FALSE || (DryRun == TRUE && (Command == START_COMMAND_INSTALL ||
                                                      Command == START_COMMAND_UNINSTALL)),
                "a dry run only of install or uninstall");
  fuzz::Require(Command == ParseStartCommand(Options.empty() ? nullptr : Options.data(), UINT32(Options.size())),
                "the same bytes give the same command");

  // The install record and Key#### data come from the variable store, bytes
  // as arbitrary as these: every read stays within them, and a record read
  // is one that builds back to the same bytes.
  const std::vector<uint8_t> &Stored = Options;
  INSTALL_RECORD Record;
  if (ParseInstallRecord(Stored.data(), Stored.size(), &Record)) {
    std::vector<uint8_t> Again(INSTALL_RECORD_MAX_SIZE);
    UINTN AgainSize = 0;
    fuzz::Require(BuildInstallRecord(Record, Again.data(), Again.size(), &AgainSize) &&
                      std::vector<uint8_t>(Again.begin(), Again.begin() + AgainSize) == Stored,
                  "a parsed record builds back to its bytes");
  }
  UINT16 Target = 0;
  KeyOptionBindsF11(Stored.data(), Stored.size(), &Target);

  // Paths on handles come from the firmware and carry no size: the walk
  // reads at most MAX_START_PATH_SIZE bytes of them, whatever their nodes
  // say, and that is the room each gets here.
  std::vector<uint8_t> Device = In.Chunk();
  std::vector<uint8_t> Image = In.Rest();
  if (Device.empty() || Image.empty()) return 0;
  if (Device.size() < MAX_START_PATH_SIZE) Device.resize(MAX_START_PATH_SIZE);
  if (Image.size() < MAX_START_PATH_SIZE) Image.resize(MAX_START_PATH_SIZE);
  UINT8 Out[256];
  UINTN OutSize = 1;
  const EFI_STATUS Status =
      BuildSiblingPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Device.data()),
                       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Image.data()), DRIVER_FILE_NAME, Out,
                       sizeof(Out), &OutSize);
  if (EFI_ERROR(Status)) {
    fuzz::Require(OutSize == 0, "a refused path has no size");
    return 0;
  }
  fuzz::Require(OutSize <= sizeof(Out), "the path fits the buffer");
  fuzz::Require(StartPathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Out)) == OutSize,
                "the built path ends exactly at its size");
  return 0;
}
