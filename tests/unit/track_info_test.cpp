/*
 * Checks the choices made from decoded metadata before playback: whether a country may play a
 * track, which alternative replaces it, which audio file is taken, and what a TrackInfo holds
 * afterwards. The records are built by hand and hold bare pointers into the Texts and Blocks
 * holders, so a holder has to outlive the records filled from it. The TrackInfo tests also change
 * the process-wide image_url setting, which has to be set before loading because the image address
 * is built from it, and put the defaults back at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Settings.h"
#include "TrackDataUtils.h"
#include "TrackInfo.h"
#include "testutil.h"

using velora::TrackDataUtils;
using velora::TrackInfo;

namespace {

using testutil::Blocks;
using testutil::Texts;

// An empty list is still a list: t("") gives a pointer to an empty text, while nullptr means that
// the entry has no such list.
Restriction allowed(Texts& t, const char* list) { return Restriction{t(list), nullptr}; }
Restriction forbidden(Texts& t, const char* list) { return Restriction{nullptr, t(list)}; }

}  // namespace

// A list is a run of two-letter codes without separators, so "SEDEFI" reads as SE, DE and FI. The
// first entry that has either list settles the answer and later ones are not consulted.
TEST(Restrictions, FirstEntryWithAListDecides) {
  Texts t;
  struct Case {
    const char* name;
    std::vector<Restriction> rules;
    const char* country;
    bool restricted;
  };
  // In "ABC" only AB is a whole pair: BC starts at an odd offset and the C left over is compared
  // with nothing. An empty country equals no pair, so an allowed list restricts it and a forbidden
  // list does not.
  const Case cases[] = {
      {"allowed list holds the country", {allowed(t, "SEDEFI")}, "DE", false},
      {"allowed list lacks the country", {allowed(t, "SEDEFI")}, "US", true},
      {"empty allowed list restricts everyone", {allowed(t, "")}, "DE", true},
      {"forbidden list holds the country", {forbidden(t, "USCA")}, "CA", true},
      {"forbidden list lacks the country", {forbidden(t, "USCA")}, "GB", false},
      {"empty forbidden list restricts nobody", {forbidden(t, "")}, "GB", false},
      {"entry without lists is skipped", {Restriction{nullptr, nullptr}, forbidden(t, "GB")}, "GB", true},
      {"first entry decides", {forbidden(t, "FR"), allowed(t, "SE")}, "SE", false},
      {"no entries", {}, "SE", false},
      {"odd list: only whole pairs compared (CX)", {forbidden(t, "ABC")}, "CX", false},
      {"odd list: pairs start at even offsets (BC)", {forbidden(t, "ABC")}, "BC", false},
      {"odd list still matches its whole pairs", {forbidden(t, "ABC")}, "AB", true},
      {"case-sensitive", {forbidden(t, "DE")}, "de", false},
      {"unknown country: allowed list restricts", {allowed(t, "DE")}, "", true},
      {"unknown country: forbidden list does not", {forbidden(t, "DE")}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrackDataUtils::doRestrictionsApply(c.rules.data(), static_cast<int>(c.rules.size()), c.country),
              c.restricted)
        << c.name;
  }
}

TEST(Restrictions, PlayableVersionIsTheTrackOrItsFirstPlayableAlternative) {
  Texts t;
  Restriction deOnly = allowed(t, "DE");
  Restriction notDe = forbidden(t, "DE");
  Track alternatives[3] = {};
  alternatives[0].restriction = &notDe;  // restricted in DE
  alternatives[0].restriction_count = 1;
  alternatives[1].restriction = &deOnly;  // playable in DE
  alternatives[1].restriction_count = 1;
  // alternatives[2] has no restriction at all: playable, but comes after the first playable one.
  Track track = {};
  track.restriction = &notDe;
  track.restriction_count = 1;
  track.alternative = alternatives;
  track.alternative_count = 3;

  // The third alternative is playable as well, so this result shows that array order decides.
  EXPECT_EQ(TrackDataUtils::choosePlayableTrack(&track, "DE"), &alternatives[1]);
  // The track's own rule forbids only DE, so for SE the track itself is returned although it has
  // alternatives.
  EXPECT_EQ(TrackDataUtils::choosePlayableTrack(&track, "SE"), &track);
  track.alternative_count = 1;
  // With the count cut to 1, only the alternative forbidden in DE is left to look at, and the
  // answer is null.
  EXPECT_EQ(TrackDataUtils::choosePlayableTrack(&track, "DE"), nullptr);
  track.alternative_count = 0;
  track.alternative = nullptr;
  EXPECT_EQ(TrackDataUtils::choosePlayableTrack(&track, "DE"), nullptr);
}

// The last argument of chooseFile, 1 here, is the preferred format. It wins wherever it stands:
// formats 0, 2, 1 give index 2. Without it the first format 0 is taken, and other formats are
// never a substitute.
TEST(FileChoice, PreferredFormatElseFirstFormatZero) {
  struct Case {
    const char* name;
    std::vector<uint32_t> formats;
    int expectedIndex;  // -1: no file
  };
  const Case cases[] = {
      {"preferred format wins over an earlier format 0", {0, 2, 1}, 2},
      {"no preferred and no format 0", {2, 3}, -1},
      {"format 0 is the fallback", {2, 0}, 1},
      {"first format 0 of several", {0, 0}, 0},
      {"no files", {}, -1},
  };
  for (const auto& c : cases) {
    std::vector<AudioFile> files;
    for (uint32_t f : c.formats) files.push_back(AudioFile{nullptr, true, f});
    const AudioFile* got = TrackDataUtils::chooseFile(files.data(), static_cast<int>(files.size()), 1);
    if (c.expectedIndex < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      // Comparing addresses tells two files of the same format apart, as in the case with two
      // zeros.
      EXPECT_EQ(got, files.data() + c.expectedIndex) << c.name;
    }
  }
}

TEST(TrackInfo, FromATrack) {
  ASSERT_TRUE(velora::Settings::global().set("image_url", "https://img.test:8443"));
  Texts t;
  Blocks b;
  Artist artists[2] = {{b({1}), t("First Artist")}, {b({2}), t("Second Artist")}};
  Image images[1] = {{b({0xAB, 0x01})}};
  Track track = {};
  track.name = t("Song");
  track.artist = artists;
  track.artist_count = 2;
  track.has_album = true;
  track.album.name = t("Album");
  track.album.has_cover_group = true;
  track.album.cover_group.image = images;
  track.album.cover_group.image_count = 1;
  track.has_number = true;
  track.number = 3;
  track.has_disc_number = true;
  track.disc_number = 2;
  track.has_duration = true;
  track.duration = 4000;

  TrackInfo info;
  // Each id byte becomes two lower-case hex digits, so 0x00 keeps both its zeros and the id reads
  // "00fe". The image id ab01 in the address is written the same way.
  info.loadPbTrack(&track, {0x00, 0xFE});
  EXPECT_EQ(info.name, "Song");
  // Of several artists only the first is kept.
  EXPECT_EQ(info.artist, "First Artist");
  EXPECT_EQ(info.album, "Album");
  EXPECT_EQ(info.imageUrl, "https://img.test:8443/image/ab01");
  EXPECT_EQ(info.trackId, "00fe");
  EXPECT_EQ(info.number, 3);
  EXPECT_EQ(info.discNumber, 2);
  EXPECT_EQ(info.duration, 4000);

  // Without album, numbers or artists: album and image stay empty, numbers are 0.
  Track bare = {};
  bare.name = t("Bare");
  TrackInfo fresh;
  fresh.loadPbTrack(&bare, {0x01});
  EXPECT_EQ(fresh.album, "");
  EXPECT_EQ(fresh.imageUrl, "");
  EXPECT_EQ(fresh.artist, "");
  EXPECT_EQ(fresh.number, 0);
  EXPECT_EQ(fresh.discNumber, 0);

  // A cover group without images gives no URL; an absent name gives an empty one.
  Track noImage = {};
  // The group is marked present but has a count of 0 and a null image pointer, so the count must
  // be checked before the first image is read.
  noImage.has_album = true;
  noImage.album.has_cover_group = true;
  TrackInfo other;
  other.loadPbTrack(&noImage, {});
  EXPECT_EQ(other.imageUrl, "");
  EXPECT_EQ(other.name, "");
  velora::Settings::global().resetToDefaults();
}

TEST(TrackInfo, FromAnEpisode) {
  ASSERT_TRUE(velora::Settings::global().set("image_url", "https://img.test"));
  Texts t;
  Blocks b;
  Image images[1] = {{b({0x0C})}};
  // An episode points to its cover group, where an album embeds one behind a has_ flag, so here a
  // null pointer means that there is no cover.
  ImageGroup cover = {1, images};
  Episode episode = {};
  episode.name = t("Episode Seven");
  episode.has_number = true;
  episode.number = 7;
  episode.has_duration = true;
  episode.duration = 5000;
  episode.cover_group = &cover;

  TrackInfo info;
  // A leftover value from an earlier load: an episode has no disc number, so loading must set it
  // back to 0.
  info.discNumber = 9;
  info.loadPbEpisode(&episode, {0xEE});
  EXPECT_EQ(info.name, "Episode Seven");
  EXPECT_EQ(info.number, 7);
  EXPECT_EQ(info.discNumber, 0);
  EXPECT_EQ(info.duration, 5000);
  EXPECT_EQ(info.imageUrl, "https://img.test/image/0c");
  EXPECT_EQ(info.trackId, "ee");
  EXPECT_EQ(info.album, "");
  EXPECT_EQ(info.artist, "");

  Episode bare = {};
  TrackInfo none;
  none.loadPbEpisode(&bare, {0x01});
  // The zeroed episode has a null cover_group, which must give an empty address.
  EXPECT_EQ(none.imageUrl, "");
  EXPECT_EQ(none.number, 0);
  velora::Settings::global().resetToDefaults();
}
