// Built with SSE allowed, as the compiler treats ordinary code when nobody
// forbids it: records cleared and copied through vector registers, the very
// thing that faulted in the driver where the firmware leaves SSE off. The
// image checker must find what this image holds.
struct Record {
  unsigned long long Words[8];
};

extern "C" unsigned long long __attribute__((ms_abi)) AppEntry(void *ImageHandle, void *SystemTable) {
  Record *Table = static_cast<Record *>(SystemTable);
  Record Saved = Table[1];
  Table[1] = Record{};
  Table[0] = Saved;
  return Table[0].Words[3];
}
