// Album-art file names and refused downloads. Downloads over HTTPS are tested against the
// simulator's image host (tests/integration/test_album_art.py).
#include <gtest/gtest.h>

#include <string>

#include "picture_download.h"

TEST(AlbumArt, FileNameIsABareNameInTheWorkingDirectory) {
  struct Case {
    const char* url;
    const char* given;
    const char* name;
  };
  // 154 characters, more than the 128-byte buffer below can hold, to show what happens to a name
  // that is too long.
  const std::string longSegment = std::string(150, 'x') + ".jpg";
  // The last "/" is searched for in the whole URL, query included, which is why
  // "x?next=/etc/passwd.txt" gives "passwd.txt". An empty given name counts as none, but one with
  // a "/" in it becomes "artwork" and does not fall back to the URL's name.
  const Case cases[] = {
      {"https://i.example/img/cover.jpg?size=300", nullptr, "cover.jpg"},
      {"https://i.example/image/ab67616d0000b273", nullptr, "artwork"},
      {"https://i.example/img/cover.", nullptr, "artwork"},  // no character after the dot
      {"https://i.example/img/", nullptr, "artwork"},
      {"cover.png", nullptr, "cover.png"},  // no "/" at all: the whole URL
      {"https://i.example/img/..", nullptr, "artwork"},
      {"https://i.example/img/a..b.png", nullptr, "artwork"},
      {"https://i.example/x?next=/etc/passwd.txt", nullptr, "passwd.txt"},  // still a bare name
      {"https://i.example/img/cover.jpg", "album.png", "album.png"},
      {"https://i.example/img/cover.jpg", "", "cover.jpg"},
      {"https://i.example/img/cover.jpg", "../outside.png", "artwork"},
      {"https://i.example/img/cover.jpg", "sub/dir.png", "artwork"},
      {"https://i.example/img/cover.jpg", "/etc/motd", "artwork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(" / ") + (c.given ? c.given : "null"));
    char out[128];
    picture_file_name(c.url, c.given, out, sizeof(out));
    EXPECT_STREQ(out, c.name);
  }
  char out[128];
  picture_file_name(("https://i.example/" + longSegment).c_str(), nullptr, out, sizeof(out));
  // 127 characters plus the terminating zero fill the buffer, so the cut name is all "x" and has
  // lost its ".jpg".
  EXPECT_EQ(std::string(out), longSegment.substr(0, 127));
}

TEST(AlbumArt, EmptyUrlStartsNoDownload) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(picture_download_start(""), -1);
  EXPECT_EQ(picture_download_start(nullptr), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Error: URL empty\nError: URL empty\n");
  // The capture has ended by now, so only the return value is checked here.
  EXPECT_EQ(picture_download(nullptr, "artwork"), -1);
}
