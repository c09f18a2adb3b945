/*
 * Lays out a one-section PE file in memory: headers padded to the file alignment, then the payload
 * padded likewise. BuildPeImage first derives the offsets and sizes from the format and payload
 * length, then allocates a zeroed buffer and writes fields into it through Writer. Fields it
 * doesn't write, such as the data directory entries, therefore read as zero.
 */
#include "hostfw/pe_builder.h"

#include <cstddef>

namespace hostfw {
namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kDataDirectories = 16;

// Rounds up to a multiple of Alignment: with 0x200, 1 becomes 0x200, 0x200 stays and 0 stays 0.
uint32_t AlignUp(uint32_t Value, uint32_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

class Writer {
 public:
  explicit Writer(std::vector<uint8_t> &Bytes) : Bytes(Bytes) {}
  // Stores the low Width bytes of Value in little-endian order, growing the buffer with zeros if
  // needed; 0x5A4D with width 2 gives 4D 5A, the letters MZ. Width may be at most 8, the size of
  // Value.
  void Put(std::size_t Offset, uint64_t Value, int Width) {
    if (Bytes.size() < Offset + Width) Bytes.resize(Offset + Width);
    for (int i = 0; i < Width; ++i) Bytes[Offset + i] = uint8_t(Value >> (8 * i));
  }

 private:
  std::vector<uint8_t> &Bytes;
};

}  // namespace

std::vector<uint8_t> BuildPeImage(const PeImageSpec &Params) {
  // Any magic other than PE32 gets the PE32+ layout, yet is written as given, so a test can build
  // an image with an unknown magic.
  const bool Plus = Params.Magic != kPe32Magic;
  // The fixed part is 112 or 96 bytes, followed by 8 bytes per directory: 240 in PE32+, 224 in
  // PE32.
  const uint32_t OptionalSize = (Plus ? 112 : 96) + 8 * kDataDirectories;
  const std::size_t Coff = kPeHeaderOffset + 4;
  const std::size_t Optional = Coff + 20;
  const std::size_t SectionTable = Optional + OptionalSize;
  // The 40 bytes are the single section header. In PE32+ the table starts at 0x188 and ends at
  // 0x1B0, so the headers take 0x200.
  const uint32_t HeadersSize = AlignUp(uint32_t(SectionTable + 40), kFileAlignment);
  const uint32_t RawSize = AlignUp(uint32_t(Params.Payload.size()), kFileAlignment);
  const uint32_t TextRva = kSectionAlignment;
  // Memory size uses the section alignment, not the file's: a one-byte payload gives 0x2000 here
  // but a RawSize of 0x200.
  const uint32_t ImageSize = TextRva + AlignUp(uint32_t(Params.Payload.size()), kSectionAlignment);

  std::vector<uint8_t> Image(HeadersSize + RawSize, 0);
  Writer W(Image);
  // MS-DOS header: only the signature and e_lfanew matter to a PE loader.
  W.Put(0, 0x5A4D, 2);
  W.Put(0x3C, kPeHeaderOffset, 4);
  W.Put(kPeHeaderOffset, 0x00004550, 4);

  // COFF header.
  W.Put(Coff + 0, Params.Machine, 2);
  W.Put(Coff + 2, 1, 2);  // NumberOfSections
  W.Put(Coff + 16, OptionalSize, 2);
  W.Put(Coff + 18, Plus ? 0x0022 : 0x0102, 2);  // executable; large-address aware or 32-bit

  // Optional header; the fields up to ImageBase differ between the formats.
  W.Put(Optional + 0, Params.Magic, 2);
  W.Put(Optional + 4, RawSize, 4);  // SizeOfCode
  // Execution starts at the first payload byte; the default payload is a lone x86 return
  // instruction.
  W.Put(Optional + 16, TextRva, 4);  // AddressOfEntryPoint
  W.Put(Optional + 20, TextRva, 4);  // BaseOfCode
  // The 8-byte ImageBase of PE32+ also takes the place of BaseOfData, so both branches end at
  // offset 32 and the fields up to the stack sizes share their offsets.
  if (Plus) {
    W.Put(Optional + 24, 0x140000000ull, 8);
  } else {
    W.Put(Optional + 24, TextRva, 4);  // BaseOfData
    W.Put(Optional + 28, 0x10000000u, 4);
  }
  W.Put(Optional + 32, kSectionAlignment, 4);
  W.Put(Optional + 36, kFileAlignment, 4);
  W.Put(Optional + 56, ImageSize, 4);
  W.Put(Optional + 60, HeadersSize, 4);
  W.Put(Optional + 68, Params.Subsystem, 2);
  const std::size_t Stack = Optional + 72;  // four stack/heap sizes, pointer-wide
  const int Wide = Plus ? 8 : 4;
  W.Put(Stack + 0 * Wide, 0x100000, Wide);
  W.Put(Stack + 1 * Wide, 0x1000, Wide);
  W.Put(Stack + 2 * Wide, 0x100000, Wide);
  W.Put(Stack + 3 * Wide, 0x1000, Wide);
  // The count lands at offset 108 in PE32+ and 92 in PE32, right before the directories.
  W.Put(Stack + 4 * Wide + 4, kDataDirectories, 4);  // after LoaderFlags

  // One section holding the payload.
  const uint8_t Name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
  for (int i = 0; i < 8; ++i) Image[SectionTable + i] = Name[i];
  W.Put(SectionTable + 8, Params.Payload.size(), 4);  // VirtualSize
  W.Put(SectionTable + 12, TextRva, 4);
  W.Put(SectionTable + 16, RawSize, 4);
  W.Put(SectionTable + 20, HeadersSize, 4);  // PointerToRawData
  W.Put(SectionTable + 36, 0x60000020u, 4);  // code, execute, read
  // The payload sits at HeadersSize in the file but at TextRva once loaded; the section header
  // above ties the two together.
  for (std::size_t i = 0; i < Params.Payload.size(); ++i) Image[HeadersSize + i] = Params.Payload[i];
  return Image;
}

}  // namespace hostfw
