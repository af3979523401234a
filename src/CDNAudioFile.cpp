#include "CDNAudioFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Logger.h"
#include "Settings.h"
#include "Utils.h"

namespace velora {

namespace {

std::vector<uint8_t> hexToBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Decimal digits only, at most UINT32_MAX.
bool parseNumber(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

// URLs of the content network carry a signature in their query: logs leave it out.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

CDNAudioFile::CDNAudioFile(const std::string& url, const std::vector<uint8_t>& audioKey)
    : headBuffer(headerChunkSize),
      chunkBuffer(chunkSize),
      iv(hexToBytes(setting("content_iv"))),
      crypto(std::make_unique<CryptoMbedTLS>()),
      url(url),
      audioKey(audioKey) {
  if (iv.size() != 16) iv.assign(16, 0);
}

CDNAudioFile::~CDNAudioFile() = default;

bool CDNAudioFile::parseContentRange(const std::string& value, ContentRange* out) {
  const std::string prefix = "bytes ";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  size_t dash = value.find('-', prefix.size());
  size_t slash = value.find('/', prefix.size());
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  ContentRange range;
  if (!parseNumber(value.substr(prefix.size(), dash - prefix.size()), &range.first) ||
      !parseNumber(value.substr(dash + 1, slash - dash - 1), &range.last) ||
      !parseNumber(value.substr(slash + 1), &range.total)) {
    return false;
  }
  if (range.last < range.first || range.last >= range.total) return false;
  *out = range;
  return true;
}

void CDNAudioFile::decrypt(uint8_t* data, size_t length, size_t offset) {
  std::vector<uint8_t> counter = bigNumAdd(iv, static_cast<int>(offset / 16));
  // The counter is a 128-bit number: a carry out of it wraps around.
  if (counter.size() > 16) counter.erase(counter.begin(), counter.end() - 16);
  if (!crypto->aesCTRXcrypt(audioKey, counter, data, length)) {
    VELORA_LOG(error, "velora", "Failed to decrypt %u bytes at %u", static_cast<unsigned>(length),
               static_cast<unsigned>(offset));
  }
}

void CDNAudioFile::abort() { abortHandle->abort(); }

void CDNAudioFile::dropConnection() {
  connectionUsable = false;
  chunkLength = 0;
  if (httpConnection) httpConnection->stream().rdbuf()->close();
}

bool CDNAudioFile::readBody(uint8_t* into, size_t length) {
  auto& stream = httpConnection->stream();
  stream.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(stream.gcount()) != length) {
    if (abortHandle->aborted()) {
      VELORA_LOG(info, "velora", "CDN read abandoned after %d of %u bytes", static_cast<int>(stream.gcount()),
                 static_cast<unsigned>(length));
    } else {
      VELORA_LOG(error, "velora", "CDN body cut short: %d of %u bytes", static_cast<int>(stream.gcount()),
                 static_cast<unsigned>(length));
    }
    dropConnection();
    return false;
  }
  return true;
}

size_t CDNAudioFile::requestRange(const std::vector<std::pair<std::string, std::string>>& headers, uint32_t first,
                                  size_t maxLength, bool suffix, uint32_t* firstOut) {
  if (abortHandle->aborted()) {
    VELORA_LOG(info, "velora", "CDN file abandoned, no request sent");
    dropConnection();
    return 0;
  }
  if (!httpConnection) {
    httpConnection = HTTPClient::get(url, headers, 0, abortHandle);
    if (!httpConnection) return 0;
    connectionUsable = true;
  } else {
    if (!connectionUsable) return 0;
    httpConnection->get(url, headers);
  }
  HTTPClient::Response& response = *httpConnection;
  const int status = response.statusCode();
  const int length = response.contentLength();
  ContentRange range;
  bool ok = status == 206 && parseContentRange(response.header("content-range"), &range);
  if (ok) {
    const size_t rangeLength = static_cast<size_t>(range.last - range.first) + 1;
    ok = length > 0 && static_cast<size_t>(length) == rangeLength && rangeLength <= maxLength &&
         (suffix || range.first == first) && (totalSize == 0 || range.total == totalSize);
  }
  if (!ok) {
    if (status == 0) {
      VELORA_LOG(error, "velora", "CDN request failed: no answer from %s", withoutQuery(url).c_str());
    } else {
      VELORA_LOG(error, "velora", "CDN answer refused: status %d, content-range \"%s\", length %d", status,
                 response.header("content-range").c_str(), length);
    }
    // Whatever body the refused answer carries is not read: the connection is out of step.
    dropConnection();
    return 0;
  }
  if (totalSize == 0) totalSize = range.total;
  *firstOut = range.first;
  return static_cast<size_t>(length);
}

bool CDNAudioFile::openStream() {
  VELORA_LOG(info, "velora", "Opening HTTP stream to %s", withoutQuery(url).c_str());
  httpConnection.reset();
  totalSize = 0;
  position = 0;
  size = 0;
  chunkStart = 0;
  chunkLength = 0;

  uint32_t first = 0;
  size_t got = requestRange({HTTPClient::RangeHeader::range(0, static_cast<int>(headerChunkSize) - 1)}, 0,
                            headerChunkSize, false, &first);
  if (got == 0) {
    VELORA_LOG(error, "velora", "Failed to open HTTP stream to CDN (possibly expired URL)");
    return false;
  }
  // A range answer shorter than the head is the whole file.
  if (got < headerChunkSize && got != totalSize) {
    VELORA_LOG(error, "velora", "CDN head answer of %u bytes for a file of %u", static_cast<unsigned>(got),
               totalSize);
    return false;
  }
  if (totalSize <= audioHeaderSize) {
    VELORA_LOG(error, "velora", "CDN file of %u bytes holds no audio", totalSize);
    return false;
  }
  if (!readBody(headBuffer.data(), got)) return false;
  headLength = static_cast<uint32_t>(got);
  size = totalSize - static_cast<uint32_t>(audioHeaderSize);
  decrypt(headBuffer.data(), headLength, 0);

  // The tail: at least footerSize bytes from a 16-byte boundary; the whole file when shorter.
  footerStart = totalSize > footerSize ? (totalSize - static_cast<uint32_t>(footerSize)) & ~15U : 0;
  const size_t tailLength = totalSize - footerStart;
  footerBuffer.assign(tailLength, 0);
  if (footerStart < headLength) {
    // The head already holds the start of the tail window; fetch only what follows it.
    std::copy(headBuffer.begin() + footerStart, headBuffer.begin() + headLength, footerBuffer.begin());
  }
  const uint32_t fetchFrom = std::max(footerStart, headLength);
  if (fetchFrom < totalSize) {
    const size_t wanted = totalSize - fetchFrom;
    got = requestRange({{"Range", "bytes=-" + std::to_string(wanted)}}, fetchFrom, wanted, true, &first);
    if (got != wanted || first != fetchFrom) {
      if (got != 0) dropConnection();
      VELORA_LOG(error, "velora", "Failed to fetch the end of the CDN file");
      return false;
    }
    uint8_t* into = footerBuffer.data() + (fetchFrom - footerStart);
    if (!readBody(into, wanted)) return false;
    decrypt(into, wanted, fetchFrom);
  }
  VELORA_LOG(info, "velora", "Header and footer bytes received");
  position = 0;
  chunkStart = 0;
  chunkLength = 0;
  return true;
}

bool CDNAudioFile::fetchChunk(uint32_t storedOffset) {
  uint32_t start = storedOffset & ~15U;
  if (enableRequestMargin && start > seekMargin) {
    enableRequestMargin = false;
    start = (storedOffset - static_cast<uint32_t>(seekMargin)) & ~15U;
  }
  chunkLength = 0;
  uint32_t first = 0;
  const int last = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(start) + chunkSize - 1, INT_MAX));
  size_t got = requestRange({HTTPClient::RangeHeader::range(static_cast<int>(start), last)}, start, chunkSize,
                            false, &first);
  if (got == 0) {
    VELORA_LOG(error, "velora", "CDN returned empty content, possible expired URL");
    return false;
  }
  if (!readBody(chunkBuffer.data(), got)) return false;
  decrypt(chunkBuffer.data(), got, start);
  chunkStart = start;
  chunkLength = static_cast<uint32_t>(got);
  return true;
}

size_t CDNAudioFile::readBytes(uint8_t* buffer, size_t count) {
  if (buffer == nullptr || count == 0) return 0;
  if (count != 1024) VELORA_LOG(info, "velora", "bytes != 1024, bytes: %d", static_cast<int>(count));
  if (totalSize == 0) return 0;  // not open
  if (position >= size) {
    VELORA_LOG(info, "velora", "HIT EOF! pos=%u >= total=%u", position, size);
    return 0;
  }
  if (count > size - position) {
    VELORA_LOG(info, "velora", "Truncate read: pos=%u + bytes=%u > total=%u, truncate to %u", position,
               static_cast<unsigned>(count), size, size - position);
    count = size - position;
  }

  size_t delivered = 0;
  while (count > 0) {
    const uint32_t p = position + static_cast<uint32_t>(audioHeaderSize);
    const uint8_t* from = nullptr;
    size_t take = 0;
    if (p < headLength && p + count <= headLength) {
      from = headBuffer.data() + p;
      take = count;
    } else if (p >= footerStart) {
      const size_t offset = p - footerStart;
      if (offset >= footerBuffer.size()) {
        VELORA_LOG(error, "velora", "Footer offset out of bounds: %u >= %u", static_cast<unsigned>(offset),
                   static_cast<unsigned>(footerBuffer.size()));
        break;
      }
      from = footerBuffer.data() + offset;
      take = std::min<size_t>(count, totalSize - p);
    } else {
      if (chunkLength == 0 || p < chunkStart || p - chunkStart >= chunkLength) {
        if (!fetchChunk(p)) break;
        if (p < chunkStart || p - chunkStart >= chunkLength) {
          // A valid answer that does not reach the wanted offset (a short range).
          VELORA_LOG(error, "velora", "CDN chunk at %u does not reach offset %u", chunkStart, p);
          chunkLength = 0;
          break;
        }
      }
      from = chunkBuffer.data() + (p - chunkStart);
      take = std::min<size_t>(count, chunkStart + chunkLength - p);
    }
    std::memcpy(buffer + delivered, from, take);
    delivered += take;
    position += static_cast<uint32_t>(take);
    count -= take;
  }
  return delivered;
}

void CDNAudioFile::seek(size_t newPosition) {
  position = static_cast<uint32_t>(std::min<size_t>(newPosition, UINT32_MAX));
  enableRequestMargin = true;
}

}  // namespace velora
