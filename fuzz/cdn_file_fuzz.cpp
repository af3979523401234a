// What the content network sends back on the one connection of a content file: the head and
// tail range answers, then chunk answers, read to the end with a seek back and forth; every
// answer is checked before its body is used, and no read may go past a buffer.
#include "CDNAudioFile.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::ServingLoopback* server = new fuzzsupport::ServingLoopback();
  server->serve(data, size);
  size_t seen = 0;
  {
    velora::CDNAudioFile file(server->url() + "/audio/00?token=t", std::vector<uint8_t>(16, 0x5a));
    if (file.openStream()) {
      uint8_t buffer[1024];
      for (int i = 0; i < 256; i++) {
        if (i == 64) file.seek(file.getSize() / 2);
        if (i == 128) file.seek(0);
        size_t got = file.readBytes(buffer, sizeof(buffer));
        seen += got;
        if (got == 0 && i != 64 && i != 128) break;
      }
    }
    velora::CDNAudioFile::ContentRange range;
    std::string header(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
    if (velora::CDNAudioFile::parseContentRange(header, &range)) seen += range.total;
  }
  server->finish();
  fuzzsupport::keep(seen);
  return 0;
}
