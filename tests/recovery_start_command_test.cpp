// RecoveryStart.efi's arguments and the path it loads the driver from when no
// driver is resident.
#include <gtest/gtest.h>

#include <string>

#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "start/start_command.h"
#include "start/start_launch.h"
#include "uefi/status.h"

namespace {

using hostfw::Bytes;

// Checks how load option bytes become a START_COMMAND, and how the driver's device path is derived
// from the path of the running image. The first group of tests passes raw option bytes through
// Parse and compares the command and the dry run flag. The second builds a full path from a device
// path and an image path, then compares it byte for byte or expects a refusal with a size of 0.
// The tests share constants but no changing state, so their order does not matter.
class StartCommandTest : public hostfw::PlatformTest {};

// An empty Bytes is passed as a null pointer with size 0, the form of an image started without
// options. DryRun may stay null when a test does not ask for the flag.
START_COMMAND Parse(const Bytes &Options, BOOLEAN *DryRun = nullptr) {
  return ParseStartCommand(Options.empty() ? nullptr : Options.data(), UINT32(Options.size()), DryRun);
}

TEST_F(StartCommandTest, ReadsTheCommandAsAShellOrABootOptionPassesIt) {
  struct Case {
    std::u16string Text;
    // Handed to U16Bytes. Both settings occur in the table, because the parser has to stop at a
    // terminator and equally at the end of the bytes.
    bool Terminator;
    START_COMMAND Expected;
  } Cases[] = {
      {u"install", true, START_COMMAND_INSTALL},
      {u"uninstall", false, START_COMMAND_UNINSTALL},
      {u"INSTALL", true, START_COMMAND_INSTALL},
      {u"fs0:\\EFI\\RecoveryLaunch\\RecoveryStart.efi install", true, START_COMMAND_INSTALL},
      {u"RecoveryStart.efi  uninstall ", true, START_COMMAND_UNINSTALL},
      {u"RecoveryStart.efi", true, START_COMMAND_LAUNCH},
      {u"   ", true, START_COMMAND_LAUNCH},
      {u"RecoveryStart.efi instal", true, START_COMMAND_INVALID},
      {u"RecoveryStart.efi install now", true, START_COMMAND_INVALID},
      {u"install uninstall", true, START_COMMAND_INVALID},
      // Text after the terminator is not an argument.
      {std::u16string(u"install") + u'\0' + u"junk", false, START_COMMAND_INSTALL},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Parse(hostfw::U16Bytes(C.Text, C.Terminator)), C.Expected) << hostfw::Narrow(C.Text);
}

TEST_F(StartCommandTest, ADryRunIsAskedForAfterInstallOrUninstallOnly) {
  struct Case {
    std::u16string Text;
    START_COMMAND Expected;
    BOOLEAN DryRun;
  } Cases[] = {
      {u"RecoveryStart.efi install --dry-run", START_COMMAND_INSTALL, TRUE},
      {u"uninstall --DRY-RUN", START_COMMAND_UNINSTALL, TRUE},
      {u"RecoveryStart.efi status", START_COMMAND_STATUS, FALSE},
      {u"status", START_COMMAND_STATUS, FALSE},
      {u"RecoveryStart.efi status --dry-run", START_COMMAND_INVALID, FALSE},
      {u"RecoveryStart.efi --dry-run", START_COMMAND_INVALID, FALSE},
      {u"RecoveryStart.efi --dry-run install", START_COMMAND_INVALID, FALSE},
      {u"install", START_COMMAND_INSTALL, FALSE},
  };
  for (const Case &C : Cases) {
    // Neither TRUE nor FALSE, so the comparison below fails if the parser leaves the flag
    // unwritten, also for the rows that end in START_COMMAND_INVALID.
    BOOLEAN DryRun = 2;
    EXPECT_EQ(Parse(hostfw::U16Bytes(C.Text), &DryRun), C.Expected) << hostfw::Narrow(C.Text);
    EXPECT_EQ(DryRun, C.DryRun) << hostfw::Narrow(C.Text);
  }
}

TEST_F(StartCommandTest, BinaryLoadOptionsAreAPlainStart) {
  // What boot managers put in their own options: a GUID, an odd byte count.
  EXPECT_EQ(Parse({}), START_COMMAND_LAUNCH);
  EXPECT_EQ(Parse({0x61, 0x00, 0x62}), START_COMMAND_LAUNCH);
  // Sixteen bytes are a whole number of UTF-16 units, so an odd length cannot be what marks this
  // as binary.
  EXPECT_EQ(Parse({0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D, 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2}),
            START_COMMAND_LAUNCH);
  Bytes WithTab = hostfw::U16Bytes(u"install");
  // Replaces the low byte of 'i' and leaves its high byte 0, giving a tab followed by "nstall".
  // The result has to be a plain start, not an invalid command.
  WithTab[0] = '\t';
  EXPECT_EQ(Parse(WithTab), START_COMMAND_LAUNCH);
}

class SiblingPathTest : public hostfw::PlatformTest {
 protected:
  const Bytes Device = hostfw::Path({hostfw::PciNode(0, 4), hostfw::GptPartitionNode(1, 2048, 65536)});
  // The device path without its 4-byte End node, ready for file nodes to be appended. It is
  // computed from Device, so it must stay declared after it.
  const Bytes DeviceNodes = Bytes(Device.begin(), Device.end() - 4);

  EFI_STATUS Build(const Bytes &ImagePath, Bytes *Out) {
    UINT8 Buffer[512];
    UINTN Size = 0;
    EFI_STATUS Status = BuildSiblingPath(hostfw::AsPath(Device), hostfw::AsPath(ImagePath), DRIVER_FILE_NAME, Buffer,
                                         sizeof(Buffer), &Size);
    // Copies as many bytes as Size reports, even after a failure. The refusal tests rely on this:
    // Out is empty only if BuildSiblingPath left Size at 0.
    Out->assign(Buffer, Buffer + Size);
    return Status;
  }
};

// Only the last file name changes. In the third row the nodes "\EFI" and "Tools\" are kept as they
// are, trailing separator included, and "Start.efi" alone is replaced.
TEST_F(SiblingPathTest, ReplacesTheImageFileNameWithTheDriverInTheSameFolder) {
  struct Case {
    Bytes ImagePath;
    Bytes Expected;
  } Cases[] = {
      {hostfw::Path({hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")}),
       hostfw::Path({DeviceNodes, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")})},
      {hostfw::Path({hostfw::FileNode(u"RecoveryStart.efi")}),
       hostfw::Path({DeviceNodes, hostfw::FileNode(u"RecoveryLaunch.efi")})},
      // Folders as nodes of their own, as some shells build them.
      {hostfw::Path({hostfw::FileNode(u"\\EFI"), hostfw::FileNode(u"Tools\\"), hostfw::FileNode(u"Start.efi")}),
       hostfw::Path({DeviceNodes, hostfw::FileNode(u"\\EFI"), hostfw::FileNode(u"Tools\\"),
                     hostfw::FileNode(u"RecoveryLaunch.efi")})},
  };
  for (const Case &C : Cases) {
    Bytes Out;
    EXPECT_EQ(Build(C.ImagePath, &Out), EFI_SUCCESS);
    EXPECT_EQ(Out, C.Expected);
  }
}

TEST_F(SiblingPathTest, RefusesImagePathsWithoutAFileName) {
  // A firmware volume file node: a media node like a file path, but it names its file by 16 bytes
  // instead of text, so there is no folder to take a sibling from.
  const Bytes FvFile = hostfw::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(16, 0x42));
  const Bytes Cases[] = {
      hostfw::EndEntire(),
      hostfw::Path({FvFile}),
      // A file name behind a node that is not a folder.
      hostfw::Path({FvFile, hostfw::FileNode(u"RecoveryStart.efi")}),
      // A node shorter than its header: the walk stops, nothing is built.
      hostfw::Cat({hostfw::Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}, 2), hostfw::EndEntire()}),
      // No End Entire within the bytes a path may hold.
      hostfw::Cat({hostfw::FileNode(std::u16string(600, u'a')), hostfw::FileNode(std::u16string(600, u'b'))}),
  };
  for (const Bytes &ImagePath : Cases) {
    Bytes Out;
    EXPECT_EQ(Build(ImagePath, &Out), EFI_UNSUPPORTED);
    EXPECT_TRUE(Out.empty());
  }
}

TEST_F(SiblingPathTest, ADevicePathWhoseEndIsLongerThanItsHeaderIsRefused) {
  // Dropping the 4 bytes of a normal End node would leave 2 stray bytes in
  // the middle of the built path.
  const Bytes LongEnd =
      hostfw::Cat({hostfw::PciNode(0, 4), hostfw::Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0, 0})});
  const Bytes ImagePath = hostfw::Path({hostfw::FileNode(u"RecoveryStart.efi")});
  UINT8 Buffer[256];
  // Starts at 1 so that the 0 expected below proves the refusal reset it.
  UINTN Size = 1;
  EXPECT_EQ(BuildSiblingPath(hostfw::AsPath(LongEnd), hostfw::AsPath(ImagePath), DRIVER_FILE_NAME, Buffer,
                             sizeof(Buffer), &Size),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Size, 0u);
}

TEST_F(SiblingPathTest, APathThatDoesNotFitIsRefused) {
  // Too small for the file name alone: "\EFI\RecoveryLaunch\RecoveryLaunch.efi" has 38 characters,
  // 76 bytes in UTF-16, before any device node is counted.
  UINT8 Buffer[64];
  UINTN Size = 1;
  Bytes ImagePath = hostfw::Path({hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")});
  EXPECT_EQ(BuildSiblingPath(hostfw::AsPath(Device), hostfw::AsPath(ImagePath), DRIVER_FILE_NAME, Buffer,
                             sizeof(Buffer), &Size),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 0u);
}

}  // namespace
