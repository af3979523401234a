/*
 * A stream buffer that lets standard iostreams talk over a TCP or TLS socket. Small writes gather
 * in the put area and leave on sync, when the area is full or on close; reads are served from the
 * input area, which underflow refills. Large transfers bypass both areas and go directly between
 * the socket and the caller's memory. open picks the socket type and starts with empty areas.
 */
#include "SocketBuffer.h"

#include <cstring>

#include "TCPSocket.h"
#include "TLSSocket.h"

namespace velora {

SocketBuffer::SocketBuffer() {
  setg(inputArea, inputArea, inputArea);
  resetPutArea();
}

SocketBuffer::~SocketBuffer() {
  close();
  socket.reset();
}

void SocketBuffer::resetPutArea() { setp(outputArea, outputArea + BUFFER_SIZE); }

int SocketBuffer::open(const std::string& host, int port, bool isSSL) {
  // Closing first sends output still buffered for the old connection.
  if (socket) close();
  if (isSSL) {
    socket = std::make_unique<TLSSocket>();
  } else {
    socket = std::make_unique<TCPSocket>();
  }
  setg(inputArea, inputArea, inputArea);
  resetPutArea();
  // The deadline and abort handle are passed on before opening, so the socket already has them
  // while it connects.
  socket->setDeadline(deadline);
  socket->setAbort(abortHandle);
  return socket->open(host, static_cast<uint16_t>(port));
}

void SocketBuffer::close() {
  if (!socket) return;
  if (socket->isOpen()) {
    // Flush while the socket can still send.
    sync();
    socket->close();
    socket.reset();
  }
}

SocketBuffer::int_type SocketBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  int got = socket ? socket->read(reinterpret_cast<uint8_t*>(inputArea), BUFFER_SIZE) : 0;
  // End of stream and read errors both end up here and look the same to the stream.
  if (got < 1) {
    setg(inputArea, inputArea, inputArea);
    return traits_type::eof();
  }
  setg(inputArea, inputArea, inputArea + got);
  return traits_type::to_int_type(inputArea[0]);
}

std::streamsize SocketBuffer::xsgetn(char_type* dst, std::streamsize n) {
  std::streamsize buffered = egptr() - gptr();
  if (buffered >= n) {
    memcpy(dst, gptr(), static_cast<size_t>(n));
    gbump(static_cast<int>(n));
    return n;
  }
  if (buffered > 0) memcpy(dst, gptr(), static_cast<size_t>(buffered));
  // The buffered bytes have been copied out, so the area is marked empty before reading past it.
  setg(inputArea, inputArea, inputArea);
  std::streamsize delivered = buffered;
  // The rest goes straight from the socket into the caller's memory.
  while (delivered < n && socket) {
    int got = socket->read(reinterpret_cast<uint8_t*>(dst + delivered), static_cast<size_t>(n - delivered));
    if (got < 1) break;
    delivered += got;
  }
  return delivered;
}

std::streamsize SocketBuffer::xsputn(const char_type* src, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    memcpy(pptr(), src, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // Earlier buffered bytes must go out first, or the direct writes below would overtake them.
  if (sync() != 0) return 0;
  std::streamsize accepted = 0;
  while (n - accepted > static_cast<std::streamsize>(BUFFER_SIZE)) {
    int sent = socket ? socket->write(reinterpret_cast<const uint8_t*>(src + accepted),
                                      static_cast<size_t>(n - accepted))
                      : 0;
    if (sent < 1) return accepted;
    accepted += sent;
  }
  // At most BUFFER_SIZE bytes remain, and sync has emptied the put area, so they fit.
  std::streamsize rest = n - accepted;
  memcpy(pptr(), src + accepted, static_cast<size_t>(rest));
  pbump(static_cast<int>(rest));
  return n;
}

SocketBuffer::int_type SocketBuffer::overflow(int_type c) {
  if (sync() != 0) return traits_type::eof();
  // A call without a character is just a flush; 0 means success, as only eof signals failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int SocketBuffer::sync() {
  const char* next = pbase();
  const char* end = pptr();
  while (next < end) {
    int sent = socket ? socket->write(reinterpret_cast<const uint8_t*>(next), static_cast<size_t>(end - next)) : 0;
    // After a failed write the put area is emptied too, so the unsent bytes are not tried again.
    if (sent < 1) {
      resetPutArea();
      return -1;
    }
    // The socket may take only part of the data; the loop continues with the rest.
    next += sent;
  }
  resetPutArea();
  return 0;
}

}  // namespace velora
