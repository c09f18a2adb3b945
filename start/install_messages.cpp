#include "start/install_messages.h"

#include "start/console.h"
#include "start/option_numbers.h"
#include "uefi/status.h"

namespace {
// One message, built up and printed at once.
struct LINE {
  CHAR16 Text[640];
  UINTN Length;
};

VOID Add(LINE *Line, const CHAR16 *Text) {
  for (UINTN i = 0; Text[i] != 0 && Line->Length + 1 < sizeof(Line->Text) / sizeof(CHAR16); ++i)
    Line->Text[Line->Length++] = Text[i];
  Line->Text[Line->Length] = 0;
}

VOID AddStatus(LINE *Line, EFI_STATUS Status) {
  CHAR16 Hex[] = u" (status 0x0000000000000000)";
  for (UINTN i = 0; i < 16; ++i) Hex[11 + i] = u"0123456789abcdef"[(Status >> (60 - 4 * i)) & 0xF];
  Add(Line, Hex);
}

VOID AddOption(LINE *Line, const CHAR16 *Prefix, UINT16 Number) {
  CHAR16 Name[OPTION_NAME_CHARS];
  FormatOptionName(Prefix, Number, Name);
  Add(Line, Name);
}

BOOLEAN SameText(const CHAR16 *A, const CHAR16 *B) {
  UINTN i = 0;
  for (; A[i] != 0 && A[i] == B[i]; ++i) {
  }
  return A[i] == B[i];
}

VOID Print(EFI_SYSTEM_TABLE *SystemTable, LINE *Line) {
  Add(Line, u"\r\n");
  ConsolePrint(SystemTable, Line->Text);
  Line->Length = 0;
  Line->Text[0] = 0;
}

// "Created: A, B. Updated: C. Deleted: D." over the changes of one kind each.
VOID AddChanges(LINE *Line, const INSTALL_RESULT &Result, BOOLEAN DryRun) {
  const struct {
    VARIABLE_CHANGE_KIND Kind;
    const CHAR16 *Done;
    const CHAR16 *Planned;
  } Kinds[] = {{VARIABLE_CREATED, u"Created: ", u"Would create: "},
               {VARIABLE_UPDATED, u"Updated: ", u"Would update: "},
               {VARIABLE_DELETED, u"Deleted: ", u"Would delete: "}};
  BOOLEAN First = TRUE;
  for (const auto &K : Kinds) {
    UINTN Listed = 0;
    for (UINTN i = 0; i < Result.ChangeCount; ++i) {
      if (Result.Changes[i].Kind != K.Kind) continue;
      if (Listed++ == 0) {
        if (!First) Add(Line, u" ");
        Add(Line, DryRun ? K.Planned : K.Done);
        First = FALSE;
      } else {
        Add(Line, u", ");
      }
      Add(Line, Result.Changes[i].Name);
    }
    if (Listed != 0) Add(Line, u".");
  }
}

VOID AddRefusal(LINE *Line, const INSTALL_PROBLEM &P) {
  switch (P.Refusal) {
    case REFUSED_PATH_TOO_LONG:
      Add(Line, u"the paths of its files are too long for a boot option.");
      break;
    case REFUSED_UNREADABLE:
      Add(Line, P.Variable);
      Add(Line, u" exists but could not be read");
      AddStatus(Line, P.Status);
      Add(Line, u".");
      break;
    case REFUSED_NAMES_UNLISTED:
      Add(Line, u"the firmware's variable names could not be listed");
      AddStatus(Line, P.Status);
      Add(Line, u".");
      break;
    case REFUSED_ODD_DRIVER_ORDER:
      Add(Line, u"DriverOrder is not a list of option numbers (its size is odd).");
      break;
    case REFUSED_DRIVER_ORDER_FULL:
      Add(Line, u"DriverOrder already lists 2048 drivers or more.");
      break;
    case REFUSED_NO_FREE_NUMBER:
      Add(Line, u"no ");
      Add(Line, P.Variable[0] != 0 ? P.Variable : u"option");
      Add(Line, u" number is free.");
      break;
    case REFUSED_F11_BOUND:
      Add(Line, u"F11 is already bound by ");
      Add(Line, P.Variable);
      Add(Line, u" to ");
      AddOption(Line, u"Boot", P.Target);
      Add(Line, u". Remove that binding in the firmware's setup first.");
      break;
    case REFUSED_FOREIGN_RECORD:
      Add(Line, P.Variable);
      Add(Line, u" exists but is not an install record of RecoveryStart.efi.");
      break;
    case REFUSED_OTHER_FILES:
      Add(Line, P.Variable);
      Add(Line, u" of an earlier install points at other files; run uninstall first.");
      break;
    case REFUSED_NO_FILES:
      Add(Line, u"there is no install record, and an earlier install is recognised only while "
                u"\\EFI\\RecoveryLaunch\\ holds RecoveryLaunch.efi and RecoveryStart.efi.");
      break;
    case REFUSED_WRITE_FAILED:
      Add(Line, u"writing ");
      Add(Line, P.Variable);
      Add(Line, u" failed");
      AddStatus(Line, P.Status);
      Add(Line, P.PutBack ? u"; what was written before it was put back."
                          : u"; putting back what was written before it failed too (see \"status\").");
      break;
    case REFUSED_NOTHING:
      break;
  }
}
}  // namespace

VOID ReportInstallOutcome(EFI_SYSTEM_TABLE *SystemTable, START_COMMAND Command, BOOLEAN DryRun, EFI_STATUS Status,
                          const INSTALL_RESULT &Result) {
  LINE Line{};
  BOOLEAN Install = Command == START_COMMAND_INSTALL;
  if (EFI_ERROR(Status)) {
    Add(&Line, Install ? u"RecoveryLaunch not installed: " : u"RecoveryLaunch not uninstalled: ");
    if (Result.Problem.Refusal == REFUSED_NOTHING) {
      Add(&Line, u"a firmware service failed");
      AddStatus(&Line, Status);
      Add(&Line, u".");
    } else {
      AddRefusal(&Line, Result.Problem);
    }
    if (Result.Problem.Refusal != REFUSED_WRITE_FAILED) Add(&Line, Install ? u" Nothing was written." : u" Nothing was removed.");
    Print(SystemTable, &Line);
    return;
  }
  if (DryRun) Add(&Line, u"Dry run, nothing is written. ");
  if (Result.ChangeCount == 0) {
    Add(&Line, Install ? u"RecoveryLaunch was already installed." : u"RecoveryLaunch was not installed.");
  } else if (Install) {
    BOOLEAN RecordOnly = Result.ChangeCount == 1 && SameText(Result.Changes[0].Name, INSTALL_RECORD_NAME);
    if (Result.EarlierInstall && RecordOnly)
      Add(&Line, u"RecoveryLaunch was already installed, by an earlier RecoveryStart.efi.");
    else
      Add(&Line, DryRun ? u"Install would bind F11 at start-up to System Recovery."
                        : u"RecoveryLaunch installed: F11 at start-up opens System Recovery.");
  } else {
    Add(&Line, DryRun ? u"Uninstall would remove what install added." : u"RecoveryLaunch uninstalled.");
    if (Result.EarlierInstall) Add(&Line, u" (Installed by an earlier RecoveryStart.efi, recognised by its F11 key.)");
  }
  Print(SystemTable, &Line);
  if (Result.ChangeCount != 0) {
    AddChanges(&Line, Result, DryRun);
    Print(SystemTable, &Line);
  }
  if (Result.KeptCount != 0) {
    Add(&Line, u"Left alone, changed since install: ");
    for (UINTN i = 0; i < Result.KeptCount; ++i) {
      if (i != 0) Add(&Line, u", ");
      Add(&Line, Result.Kept[i].Name);
    }
    Add(&Line, u".");
    Print(SystemTable, &Line);
  }
}

VOID ReportInstallState(EFI_SYSTEM_TABLE *SystemTable, EFI_STATUS Status, const INSTALL_STATE &State,
                        BOOLEAN DriverResident) {
  LINE Line{};
  if (EFI_ERROR(Status)) {
    Add(&Line, u"RecoveryLaunch status unknown: ");
    if (State.Problem.Refusal == REFUSED_NOTHING) {
      Add(&Line, u"a firmware service failed");
      AddStatus(&Line, Status);
      Add(&Line, u".");
    } else {
      AddRefusal(&Line, State.Problem);
    }
    Print(SystemTable, &Line);
    return;
  }
  BOOLEAN Any = FALSE;
  for (UINTN i = 0; i < State.ItemCount; ++i) Any = Any || State.Items[i].Intact;
  if (!Any) {
    Add(&Line, u"RecoveryLaunch is not installed.");
  } else {
    Add(&Line, State.EarlierInstall ? u"RecoveryLaunch is installed, by an earlier RecoveryStart.efi: "
                                    : u"RecoveryLaunch is installed: ");
    BOOLEAN First = TRUE;
    for (UINTN i = 0; i < State.ItemCount; ++i) {
      if (!State.Items[i].Intact) continue;
      if (!First) Add(&Line, u", ");
      First = FALSE;
      Add(&Line, State.Items[i].Name);
      if (State.Items[i].Kind == INSTALL_ITEM_ORDER_ENTRY) Add(&Line, u" entry");
    }
    Add(&Line, u".");
  }
  Print(SystemTable, &Line);
  UINTN Changed = 0;
  for (UINTN i = 0; i < State.ItemCount; ++i) {
    if (State.Items[i].Intact) continue;
    Add(&Line, Changed++ == 0 ? u"Recorded but changed or gone since install (uninstall leaves them): " : u", ");
    Add(&Line, State.Items[i].Name);
  }
  if (Changed != 0) {
    Add(&Line, u".");
    Print(SystemTable, &Line);
  }
  if (State.F11Count == 0) Add(&Line, u"No Key#### binds F11.");
  for (UINTN i = 0; i < State.F11Count; ++i) {
    if (i != 0) Add(&Line, u" ");
    Add(&Line, u"F11 is bound by ");
    AddOption(&Line, u"Key", State.F11[i].Key);
    Add(&Line, u" to ");
    AddOption(&Line, u"Boot", State.F11[i].Target);
    Add(&Line, State.F11[i].Ours ? u" (installed by RecoveryStart.efi)." : u" (not installed by RecoveryStart.efi).");
  }
  Print(SystemTable, &Line);
  Add(&Line, DriverResident ? u"The RecoveryLaunch driver is loaded." : u"The RecoveryLaunch driver is not loaded.");
  Print(SystemTable, &Line);
}
