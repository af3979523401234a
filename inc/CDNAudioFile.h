#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FennCrypto.h"
#include "HTTPClient.h"

namespace velora {

/**
 * One encrypted track file on the content network as a seekable byte source. The head and
 * the tail of the stored file are fetched once and kept; the middle is fetched in chunks with
 * range requests, all over one kept-alive connection, and decrypted with the track's key
 * (AES-128-CTR from the content_iv setting). Logical position 0 is the first byte after the
 * 167-byte header of the content format.
 *
 * Only successful range answers (206 with a Content-Range that covers what was asked and
 * names the same total every time) are used; anything else is a failed request. A body that
 * is not read to its end leaves the connection out of step, so it is closed and every later
 * request on it fails: the track player then opens a new file.
 *
 * Used by one thread at a time, except abort(), which any thread may call: it ends the
 * connection at once wherever the reader waits on it (SocketAbort), and every later request
 * fails without touching the network, so the reader gives the file up.
 */
class CDNAudioFile {
 public:
  // A parsed "bytes first-last/total" header.
  struct ContentRange {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t total = 0;
  };

  const size_t headerChunkSize = 8192;
  const size_t footerSize = 12288;
  const size_t seekMargin = 4096;
  const size_t chunkSize = 20480;
  const size_t audioHeaderSize = 167;

  CDNAudioFile(const std::string& url, const std::vector<uint8_t>& audioKey);
  ~CDNAudioFile();
  CDNAudioFile(const CDNAudioFile&) = delete;
  CDNAudioFile& operator=(const CDNAudioFile&) = delete;

  // Fetches the head and the tail. False when either request fails (for example an expired
  // URL) or the file is too short to hold the content header.
  [[nodiscard]] bool openStream();
  // Up to count bytes at the logical position; the number delivered (0 at the end or when
  // no byte could be fetched).
  size_t readBytes(uint8_t* buffer, size_t count);
  // Sets the logical position; the next chunk fetch starts seekMargin bytes earlier.
  void seek(size_t position);
  size_t getPosition() const { return position; }
  size_t getSize() const { return size; }
  // Any thread: the file is abandoned. A read or an open waiting for the content server
  // returns at once (0 bytes, false), and so does every later one.
  void abort();
  bool aborted() { return abortHandle->aborted(); }
  // Decrypts in place length bytes that start at stored-file offset (a multiple of 16).
  void decrypt(uint8_t* data, size_t length, size_t offset);

  // Parses a Content-Range value "bytes first-last/total"; false for anything else
  // (including "*" for the total, last < first or last >= total).
  [[nodiscard]] static bool parseContentRange(const std::string& value, ContentRange* out);

 private:
  // Sends a range request on the kept connection (or opens it) and checks the answer head:
  // 206, a Content-Range starting at `first` whose length equals the body length, is at most
  // maxLength and whose total agrees with the known total. The body length, or 0 on failure.
  size_t requestRange(const std::vector<std::pair<std::string, std::string>>& headers, uint32_t first,
                      size_t maxLength, bool suffix, uint32_t* firstOut);
  // Reads exactly length body bytes; on a short body the connection is closed.
  bool readBody(uint8_t* into, size_t length);
  void dropConnection();
  bool fetchChunk(uint32_t storedOffset);

  std::vector<uint8_t> headBuffer;
  std::vector<uint8_t> footerBuffer;
  std::vector<uint8_t> chunkBuffer;
  std::vector<uint8_t> iv;
  std::unique_ptr<CryptoMbedTLS> crypto;
  std::unique_ptr<HTTPClient::Response> httpConnection;
  // Shared with the connections of this file; the one member other threads use (abort()).
  std::shared_ptr<SocketAbort> abortHandle = std::make_shared<SocketAbort>();
  bool connectionUsable = false;

  uint32_t position = 0;
  uint32_t size = 0;
  uint32_t totalSize = 0;    // stored size, header included
  uint32_t headLength = 0;   // valid bytes of headBuffer (less than 8192 only for tiny files)
  uint32_t footerStart = 0;  // stored offset of footerBuffer's first byte
  uint32_t chunkStart = 0;
  uint32_t chunkLength = 0;
  bool enableRequestMargin = false;
  std::string url;
  std::vector<uint8_t> audioKey;
};

}  // namespace velora
