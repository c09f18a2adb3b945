// Device path primitives over hand-built node bytes.
#include <gtest/gtest.h>

#include "devpath/device_path.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::EndInstance;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;
using hostfw::PathBytes;

// Builds device paths byte by byte and checks how the primitives validate, measure, copy, join and
// split them. Functions that return a path hand over a new pool buffer, which the tests pass
// through Take to compare and free; their inputs stay the property of the test. Joining and
// splitting rest on the same rule as the size tests: a path is a run of nodes with their own
// lengths, closed by a 4-byte end node, and a malformed one is refused with null or 0. Injected
// allocation failures cover the paths without memory.
class DevPathTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  // Takes ownership of a returned path, checks it is pool memory, frees it and
  // hands back its bytes.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *P) {
    // An ASSERT macro cannot be used in a function that returns a value, so the null case is
    // reported here and left by the next line.
    EXPECT_NE(P, nullptr);
    if (P == nullptr) return {};
    Bytes B = PathBytes(P);
    BootServices->FreePool(P);
    return B;
  }
  const Bytes Pci = hostfw::PciNode(0, 2);
  // The 4-byte node header and 6 bytes of data.
  const Bytes Ten = Node(0x01, 0x03, Bytes(6, 0xAA));  // a 10-byte node
};

TEST_F(DevPathTest, ValidityAndSize) {
  struct Case {
    const char *Name;
    Bytes Path;
    // 0 means no bound; any other value is the number of bytes that the path, end node included,
    // may take up.
    UINTN MaxSize;
    bool Valid;
  } Cases[] = {
      {"lone end, no bound", EndEntire(), 0, true},
      {"lone end, bound 4", EndEntire(), 4, true},
      {"lone end, bound 3", EndEntire(), 3, false},
      {"lone end, bound 1", EndEntire(), 1, false},
      {"14 bytes in 14", Path({Node(0x01, 0x03, Bytes(6, 0))}), 14, true},
      {"14 bytes in 13", Path({Node(0x01, 0x03, Bytes(6, 0))}), 13, false},
      {"first node length 3", Cat({Node(0x01, 0x03, {}, 3), EndEntire()}), 0, false},
      {"node length 0", Cat({Node(0x01, 0x03, {}, 0), EndEntire()}), 0, false},
      {"end entire of length 8", Cat({Node(0x7F, 0xFF, Bytes(4, 0))}), 0, false},
      {"file name terminated", Path({FileNode(u"\\EFI")}), 0, true},
      {"file name unterminated", Path({Node(0x04, 0x04, {'A', 0, 'B', 0})}), 0, false},
      {"file node of length 4", Path({Node(0x04, 0x04)}), 0, false},
      // Its last two bytes are zero but straddle the last character: the name
      // has no terminator of its own.
      {"file node of odd length", Path({Node(0x04, 0x04, {'A', 0, 'B', 0, 0})}), 0, false},
      {"instances walked over",
       Cat({Node(0x01, 0x03, Bytes(6, 0)), EndInstance(), Node(0x01, 0x03, Bytes(6, 0)), EndEntire()}), 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DevPathIsValid(AsPath(C.Path), C.MaxSize), C.Valid);
    // DevPathSize takes no bound, so only the unbounded rows can be compared. An invalid path has
    // size 0.
    if (C.MaxSize == 0) EXPECT_EQ(DevPathSize(AsPath(C.Path)), C.Valid ? C.Path.size() : 0u);
  }
  EXPECT_FALSE(DevPathIsValid(nullptr, 0));
  EXPECT_EQ(DevPathSize(nullptr), 0u);
}

TEST_F(DevPathTest, SizeStopsAtFirstEndEntire) {
  Bytes Trailing = Cat({Path({Ten}), Bytes{0xDE, 0xAD}});
  // 10 bytes of node and 4 of end node; the two bytes behind them are neither counted nor cloned.
  EXPECT_EQ(DevPathSize(AsPath(Trailing)), 14u);
  EXPECT_EQ(Take(DevPathClone(AsPath(Trailing))), Path({Ten}));
}

TEST_F(DevPathTest, CloneRefusesMalformedAndSurvivesExhaustedPool) {
  Bytes Bad = Cat({Node(0x01, 0x03, {}, 2), EndEntire()});
  EXPECT_EQ(DevPathClone(AsPath(Bad)), nullptr);
  platform.FailAllocation(1);
  EXPECT_EQ(DevPathClone(AsPath(Path({Ten}))), nullptr);
}

TEST_F(DevPathTest, Concat) {
  const Bytes A = Path({Pci});
  const Bytes B = Path({FileNode(u"x")});
  // Two missing paths still give a valid one, the end node alone, so null is left to mean failure.
  EXPECT_EQ(Take(DevPathConcat(nullptr, nullptr)), EndEntire());
  EXPECT_EQ(Take(DevPathConcat(AsPath(A), nullptr)), A);
  EXPECT_EQ(Take(DevPathConcat(nullptr, AsPath(B))), B);
  Bytes Joined = Take(DevPathConcat(AsPath(A), AsPath(B)));
  EXPECT_EQ(Joined, Path({Pci, FileNode(u"x")}));
  // The end node of the first path is dropped, since a walk would stop there and never see the
  // second.
  EXPECT_EQ(Joined.size(), A.size() + B.size() - 4);
  Bytes Bad = Cat({Node(0x01, 0x03, {}, 1), EndEntire()});
  EXPECT_EQ(DevPathConcat(AsPath(A), AsPath(Bad)), nullptr);
  EXPECT_EQ(DevPathConcat(AsPath(Bad), AsPath(A)), nullptr);
}

TEST_F(DevPathTest, AddNode) {
  const Bytes A = Path({Pci});
  // Ten is a bare node with no end node behind it; the function supplies the end itself.
  EXPECT_EQ(Take(DevPathAddNode(AsPath(A), AsPath(Ten))), Path({Pci, Ten}));
  EXPECT_EQ(Take(DevPathAddNode(nullptr, AsPath(Ten))), Path({Ten}));
  EXPECT_EQ(Take(DevPathAddNode(AsPath(A), nullptr)), A);
  EXPECT_EQ(Take(DevPathAddNode(nullptr, nullptr)), EndEntire());
  // A length of 3 is less than the node header, so the node is refused before it is copied.
  Bytes Short = Node(0x01, 0x03, {}, 3);
  EXPECT_EQ(DevPathAddNode(AsPath(A), AsPath(Short)), nullptr);
  // The temporary node buffer is released when the join fails for want of pool.
  platform.FailAllocation(2);
  EXPECT_EQ(DevPathAddNode(AsPath(A), AsPath(Ten)), nullptr);
}

TEST_F(DevPathTest, InstancesAddAndTakeBack) {
  const Bytes First = Path({Pci});
  const Bytes Second = Path({Ten, FileNode(u"b")});
  // With nothing to add there is no result, unlike a missing source, which gives a copy of the new
  // instance.
  EXPECT_EQ(DevPathAddInstance(AsPath(First), nullptr), nullptr);
  EXPECT_EQ(Take(DevPathAddInstance(nullptr, AsPath(Second))), Second);

  EFI_DEVICE_PATH_PROTOCOL *Multi = DevPathAddInstance(AsPath(First), AsPath(Second));
  ASSERT_NE(Multi, nullptr);
  const Bytes Expected = Cat({Pci, EndInstance(), Ten, FileNode(u"b"), EndEntire()});
  EXPECT_EQ(PathBytes(Multi), Expected);
  // No bytes are saved here: the first end node turns into an end-instance node of the same 4
  // bytes.
  EXPECT_EQ(DevPathSize(Multi), First.size() + Second.size());

  const EFI_DEVICE_PATH_PROTOCOL *Cursor = Multi;
  UINTN Size = 99;
  // The copy ends with an end-entire node in place of the end-instance one, so it is a complete
  // path by itself.
  EXPECT_EQ(Take(DevPathTakeInstance(&Cursor, &Size)), First);
  EXPECT_EQ(Size, First.size());
  ASSERT_NE(Cursor, nullptr);
  EXPECT_EQ(Take(DevPathTakeInstance(&Cursor, &Size)), Second);
  EXPECT_EQ(Size, Second.size());
  // A null cursor after the last instance ends a loop over them; one more call returns null with
  // size 0.
  EXPECT_EQ(Cursor, nullptr);
  EXPECT_EQ(DevPathTakeInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(PathBytes(Multi), Expected);  // the source is not changed
  BootServices->FreePool(Multi);
}

TEST_F(DevPathTest, TakeInstanceFailures) {
  UINTN Size = 7;
  EXPECT_EQ(DevPathTakeInstance(nullptr, &Size), nullptr);
  EXPECT_EQ(Size, 0u);

  Bytes Bad = Cat({Node(0x01, 0x03, {}, 2), EndEntire()});
  const EFI_DEVICE_PATH_PROTOCOL *Cursor = AsPath(Bad);
  Size = 7;
  EXPECT_EQ(DevPathTakeInstance(&Cursor, &Size), nullptr);
  // A malformed path leaves the cursor and the size untouched, so the caller can tell it from the
  // end of the instances.
  EXPECT_EQ(Cursor, AsPath(Bad));
  EXPECT_EQ(Size, 7u);

  // Out of pool: no copy, but the cursor still moves on.
  Bytes Two = Cat({Pci, EndInstance(), Ten, EndEntire()});
  Cursor = AsPath(Two);
  platform.FailAllocation(1);
  EXPECT_EQ(DevPathTakeInstance(&Cursor, &Size), nullptr);
  // Past the PCI node and the 4-byte end-instance node, at the start of the second instance. A
  // caller that loops until the cursor is null therefore still finishes.
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(Cursor), Two.data() + Pci.size() + 4);
  EXPECT_EQ(Size, Pci.size() + 4);
}

TEST_F(DevPathTest, ForFileWithoutHandle) {
  Bytes P = Take(DevPathForFile(nullptr, u"\\EFI\\BOOT\\BOOTX64.EFI"));
  // 21 characters and the terminator take 44 bytes, the node header 4 and the end node 4.
  ASSERT_EQ(P.size(), 52u);
  EXPECT_EQ(P, Path({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  EXPECT_EQ(P[2], 48);
  // A null name is treated as an empty one and still gives a file node.
  EXPECT_EQ(Take(DevPathForFile(nullptr, nullptr)), Path({FileNode(u"")}));
}

TEST_F(DevPathTest, ForFileOnAVolume) {
  const Bytes Volume = Path({hostfw::AcpiRootNode(), Pci, hostfw::GptPartitionNode(1, 2048, 4096)});
  EFI_HANDLE Handle = platform.AddHandle(Volume);
  Bytes P = Take(DevPathForFile(Handle, u"EFI\\Microsoft\\Boot\\bootmgfw.efi"));
  EXPECT_EQ(P, Path({hostfw::AcpiRootNode(), Pci, hostfw::GptPartitionNode(1, 2048, 4096),
                     FileNode(u"EFI\\Microsoft\\Boot\\bootmgfw.efi")}));
  // 68-byte file node: the 4-byte header and 64 bytes of name with terminator.
  EXPECT_EQ(P[P.size() - 4 - 68 + 2], 68);

  EFI_HANDLE Bare = platform.AddHandle();
  // A handle without a device path is no error: the result is the same as with no handle.
  EXPECT_EQ(Take(DevPathForFile(Bare, u"a")), Path({FileNode(u"a")}));
  EXPECT_EQ(DevPathOfHandle(Bare), nullptr);
  EXPECT_EQ(PathBytes(DevPathOfHandle(Handle)), Volume);
}

TEST_F(DevPathTest, ForFileRefusesNameTooLongForOneNode) {
  // With its 4-byte header the node would need 65536 bytes, one more than the 16-bit length field
  // can hold.
  std::u16string Fits(32765, u'n');  // 65532 bytes with terminator: Length 65536 would not fit
  EXPECT_EQ(DevPathForFile(nullptr, Fits.c_str()), nullptr);
  // One character less gives 65530 bytes of name and a node of 65534. Name bytes come in pairs, so
  // this is the longest that fits.
  std::u16string Largest(32764, u'n');
  Bytes P = Take(DevPathForFile(nullptr, Largest.c_str()));
  EXPECT_EQ(P.size(), 65530u + 4 + 4);
}

}  // namespace
