#pragma once

// Declarations of the HTTP head parser exported by libh2o-evloop (picohttpparser); Debian
// ships the functions only inside that library, without a header of their own.

#include <cstddef>

extern "C" {

struct phr_header {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Parses a response head in buf[0, len). Returns the head length when complete, -2 while
// incomplete, -1 on a parse error. *num_headers is the capacity on entry, the count on return.
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg,
                       size_t* msg_len, struct phr_header* headers, size_t* num_headers, size_t last_len);
}
