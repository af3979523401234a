#pragma once

#include <iostream>
#include <string>

#include "SocketBuffer.h"

namespace velora {

// Bidirectional character stream over a SocketBuffer: requests are written with stream
// insertion and flush, responses read with getline, read and gcount.
class SocketStream : public std::iostream {
 public:
  SocketStream() : std::iostream(nullptr) { std::iostream::rdbuf(&socketBuf); }
  ~SocketStream() override { socketBuf.close(); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Opens the connection; a non-zero result (also returned) sets the fail bit. The stream
  // state is cleared first, so a stream can be reopened after a failure.
  int open(const std::string& host, int port, bool isSSL) {
    clear();
    int result = socketBuf.open(host, port, isSSL);
    if (result != 0) setstate(std::ios_base::failbit);
    return result;
  }

  SocketBuffer* rdbuf() { return &socketBuf; }

 private:
  SocketBuffer socketBuf;
};

}  // namespace velora
