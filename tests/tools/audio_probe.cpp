// A scripted client of the audio loading side for the integration tests: reads one command
// per line on standard input and drives a real CDNAudioFile against the content network.
// Log lines go to standard output; results go to standard error as whole lines starting
// with "@ ".
//
//   bundle <path>                 load the trusted-root bundle
//   set <key> <value>             change a setting (content_iv, ...)
//   open <url> <key hex>          new CDNAudioFile; @ open <0|1> size=<logical size>
//   seek <position>               @ seek <position>
//   read <count> <path>           reads up to count bytes in steps of 1024 (stops at the first
//                                 short step) and appends them to path;
//                                 @ read <delivered> pos=<position>
//   quit
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CDNAudioFile.h"
#include "Logger.h"
#include "Settings.h"
#include "X509Bundle.h"

namespace {

void result(const std::string& line) {
  std::string out = "@ " + line + "\n";
  ssize_t ignored = write(2, out.data(), out.size());
  (void)ignored;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  velora::setDefaultLogger(true, true, false);
  std::unique_ptr<velora::CDNAudioFile> file;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "bundle") {
      std::string path;
      in >> path;
      std::ifstream f(path, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      velora::X509Bundle::init(data.data(), data.size());
      result("bundle " + std::to_string(data.size()));
    } else if (cmd == "set") {
      std::string key, value, error;
      in >> key >> value;
      result("set " + std::to_string(velora::Settings::global().set(key, value, &error) ? 1 : 0) + " " + error);
    } else if (cmd == "open") {
      std::string url, key;
      in >> url >> key;
      file = std::make_unique<velora::CDNAudioFile>(url, fromHex(key));
      bool ok = file->openStream();
      result("open " + std::to_string(ok ? 1 : 0) + " size=" + std::to_string(file->getSize()));
    } else if (cmd == "seek" && file) {
      size_t position = 0;
      in >> position;
      file->seek(position);
      result("seek " + std::to_string(position));
    } else if (cmd == "read" && file) {
      size_t count = 0;
      std::string path;
      in >> count >> path;
      std::ofstream out(path, std::ios::binary | std::ios::app);
      std::vector<uint8_t> buffer(1024);
      size_t delivered = 0;
      while (delivered < count) {
        size_t step = std::min<size_t>(1024, count - delivered);
        size_t got = file->readBytes(buffer.data(), step);
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
        delivered += got;
        if (got < step) break;
      }
      out.flush();
      result("read " + std::to_string(delivered) + " pos=" + std::to_string(file->getPosition()));
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      result("unknown " + cmd);
    }
  }
  file.reset();
  result("bye");
  return 0;
}
