// The current-track record: truncation of its texts, the position kept across a track change,
// and an uninitialised record left alone.
#include <gtest/gtest.h>

#include <string>

#include "spotify_data.h"

// A text longer than its field is stored as its longest fitting start, 127, 511 or 31 characters,
// and the length beside it counts what was stored. A name of 200 characters therefore reads back
// as its first 127 with name_len 127.
TEST(CurrentTrackRecord, TextsAreCutToTheirFields) {
  struct Case {
    const char* name;
    size_t nameLen, urlLen, formatLen;  // lengths given
    size_t nameStored, urlStored, formatStored;
  };
  const Case cases[] = {
      {"short texts", 5, 30, 6, 5, 30, 6},
      {"exactly the field sizes", 127, 511, 31, 127, 511, 31},
      {"longer than the fields", 200, 600, 40, 127, 511, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spotify_c_data_t rec;
    spotify_c_data_init(&rec);
    std::string name(c.nameLen, 'n'), url(c.urlLen, 'u'), format(c.formatLen, 'f');
    spotify_c_data_set_current_track(&rec, name.c_str(), "Artist", nullptr, 4000, url.c_str(), 44100, 2, 1,
                                     format.c_str());
    EXPECT_EQ(rec.name_len, c.nameStored);
    // Building a string from the field reads up to its first zero byte, so this also shows that a
    // text filling the field is still terminated.
    EXPECT_EQ(std::string(rec.name), name.substr(0, c.nameStored));
    EXPECT_EQ(rec.image_url_len, c.urlStored);
    EXPECT_EQ(std::string(rec.image_url), url.substr(0, c.urlStored));
    EXPECT_EQ(rec.format_len, c.formatStored);
    EXPECT_EQ(std::string(rec.format), format.substr(0, c.formatStored));
    EXPECT_EQ(std::string(rec.artist), "Artist");
    EXPECT_EQ(rec.artist_len, 6);
    EXPECT_EQ(std::string(rec.album), "");  // a null text stays empty
    EXPECT_EQ(rec.album_len, 0);
    EXPECT_EQ(rec.duration_ms, 4000);
    EXPECT_EQ(rec.sample_rate, 44100);
    EXPECT_EQ(rec.channels, 2);
    EXPECT_EQ(rec.play_status, 1);
  }
}

// When the 127-byte limit falls inside a character, the whole character is dropped. After 126
// letters a two-byte character would take bytes 127 and 128, so 126 bytes are stored; after 125
// letters it ends at byte 127 and stays.
TEST(CurrentTrackRecord, LongUtf8TextsAreCutBeforeASplitCharacter) {
  struct Case {
    const char* name;
    std::string text;
    size_t stored;
  };
  const std::string two = "\xC3\x9F", three = "\xE9\x9F\xB3", four = "\xF0\x9F\x8E\xB5";
  std::string fits;
  for (int i = 0; i < 42; ++i) fits += three;  // 126 bytes
  // With 124 letters before it, three of the four bytes of the last kind of character would still
  // fit, yet all are dropped and 124 remain. Plain ASCII has no such boundary and fills all 127
  // bytes.
  const Case cases[] = {
      {"a two-byte character over the end", std::string(126, 'a') + two + "tail", 126},
      {"a two-byte character ending at byte 127", std::string(125, 'a') + two + "tail", 127},
      {"a three-byte character over the end", fits + three, 126},
      {"a four-byte character one byte in", std::string(126, 'a') + four, 126},
      {"a four-byte character three bytes in", std::string(124, 'a') + four + "x", 124},
      {"ASCII longer than the field", std::string(200, 'a'), 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spotify_c_data_t rec;
    spotify_c_data_init(&rec);
    // One text goes into name, artist and album, so each case checks the cut in all three fields.
    spotify_c_data_set_current_track(&rec, c.text.c_str(), c.text.c_str(), c.text.c_str(), 0, nullptr, 0, 0, 0,
                                     nullptr);
    EXPECT_EQ(rec.name_len, c.stored);
    EXPECT_EQ(std::string(rec.name), c.text.substr(0, c.stored));
    EXPECT_EQ(rec.artist_len, c.stored);
    EXPECT_EQ(rec.album_len, c.stored);
  }
}

TEST(CurrentTrackRecord, NewTrackKeepsThePositionAndDropsTheOldTexts) {
  spotify_c_data_t rec;
  spotify_c_data_init(&rec);
  spotify_c_data_set_current_track(&rec, "First", "A", "Album", 1000, "url1", 44100, 2, 1, "MP3_320");
  // The setter takes no position, so the value is written straight into the record and must
  // survive the next call.
  rec.position_ms = 2345;  // as the decoder writes it
  spotify_c_data_set_current_track(&rec, "Second", nullptr, nullptr, 2000, nullptr, 48000, 1, 2, nullptr);
  EXPECT_EQ(rec.position_ms, 2345u);
  EXPECT_EQ(std::string(rec.name), "Second");
  // A null text empties its field instead of keeping the value of the track before.
  EXPECT_EQ(rec.artist_len, 0);
  EXPECT_EQ(std::string(rec.artist), "");
  EXPECT_EQ(std::string(rec.image_url), "");
  EXPECT_EQ(std::string(rec.format), "");
  EXPECT_EQ(rec.play_status, 2);
  // The getter hands back the record itself, not a copy.
  EXPECT_EQ(spotify_c_data_get_current_track(&rec), &rec);

  // Playback stopped: everything cleared but the record stays valid.
  spotify_c_data_clear(&rec);
  EXPECT_EQ(rec.valid, 1);
  EXPECT_EQ(rec.position_ms, 0u);
  EXPECT_EQ(std::string(rec.name), "");
}

TEST(CurrentTrackRecord, UninitialisedRecordIsLeftAlone) {
  // The braces zero every field, so valid is 0 here, whereas the other tests call init first.
  spotify_c_data_t rec{};
  spotify_c_data_set_current_track(&rec, "Name", "Artist", "Album", 1, "url", 2, 3, 1, "AAC_24");
  EXPECT_EQ(rec.name_len, 0);
  EXPECT_EQ(rec.name[0], '\0');
  EXPECT_EQ(rec.play_status, 0);
  EXPECT_EQ(spotify_c_data_get_current_track(&rec), nullptr);
  EXPECT_EQ(spotify_c_data_get_current_track(nullptr), nullptr);
  // Null records have no result to compare; these two calls pass by returning.
  spotify_c_data_init(nullptr);
  spotify_c_data_set_current_track(nullptr, "x", "y", "z", 0, "u", 0, 0, 0, "f");
}
