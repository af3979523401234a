// What an HTTP server sends back to the client, over a loopback TCP connection: the head
// parser, content length and range total, the body limit, a second answer on the same
// (kept-alive) connection and a body streamed in chunks as the content reader does.
#include "FuzzSupport.h"
#include "HTTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::ServingLoopback* server = new fuzzsupport::ServingLoopback();
  server->serve(data, size);

  size_t seen = 0;
  {
    const std::string url = server->url() + "/audio/00?token=t";
    auto response = velora::HTTPClient::get(url, {velora::HTTPClient::RangeHeader::range(0, 1023)});
    if (response) {
      seen += static_cast<size_t>(response->contentLength()) + static_cast<size_t>(response->totalLength());
      seen += response->header("content-type").size() + response->headers().size();
      seen += response->body().size();

      response->get(url, {velora::HTTPClient::RangeHeader::range(1024, 2047)});
      int left = response->contentLength();
      char chunk[512];
      // A body read in pieces from the stream, as long as the stream gives bytes.
      for (int i = 0; i < 64 && left > 0 && response->stream().good(); i++) {
        response->stream().read(chunk, std::min<int>(left, sizeof(chunk)));
        int got = static_cast<int>(response->stream().gcount());
        if (got <= 0) break;
        left -= got;
        seen += static_cast<size_t>(got);
      }
    }
  }
  server->finish();
  fuzzsupport::keep(seen);
  return 0;
}
