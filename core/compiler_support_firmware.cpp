// The compiler may emit calls to these for struct copies and zeroing even in a
// freestanding image; nothing else provides them there.
#include <stddef.h>

extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length) {
  unsigned char *d = static_cast<unsigned char *>(Destination);
  const unsigned char *s = static_cast<const unsigned char *>(Source);
  while (Length--) *d++ = *s++;
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  unsigned char *b = static_cast<unsigned char *>(Buffer);
  while (Length--) *b++ = static_cast<unsigned char>(Value);
  return Buffer;
}
}
