// The head finder on any bytes (a track's first bytes come from the content network): the
// length it returns lies within them and within the longest head accepted.
#include "FuzzSupport.h"
#include "ogg_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = ogg_head_length(data, size);
  if (length > size || length > OGG_HEAD_MAX) __builtin_trap();
  fuzzsupport::keep(length);
  return 0;
}
