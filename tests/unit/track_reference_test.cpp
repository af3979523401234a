#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NanoPBHelper.h"
#include "TrackReference.h"
#include "spirc.pb.h"

using velora::TrackReference;
using Bytes = std::vector<uint8_t>;

namespace {

// Minimal wire writer for elements our own encoder would never produce.
struct Wire {
  Bytes out;
  void varint(uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(b | (v ? 0x80 : 0));
    } while (v);
  }
  Wire& num(uint32_t field, uint64_t v) {
    varint(field << 3);
    varint(v);
    return *this;
  }
  Wire& str(uint32_t field, const std::string& s) {
    varint((field << 3) | 2);
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Wire& sub(uint32_t field, const Wire& w) { return str(field, std::string(w.out.begin(), w.out.end())); }
};

TrackReference fromUri(const std::string& uri) {
  TrackReference ref;
  ref.uri = uri;
  ref.decodeURI();
  return ref;
}

// Encodes a State carrying `list` as its track list.
Bytes encodeState(std::vector<TrackReference>& list) {
  State state = State_init_zero;
  state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
  state.track.arg = &list;
  return pbEncode(State_fields, &state);
}

// Decodes the track list of an encoded State; `ok` is the decoder's result.
std::vector<TrackReference> decodeState(const Bytes& bytes, bool* ok) {
  std::vector<TrackReference> list;
  State state = State_init_zero;
  state.track.funcs.decode = &TrackReference::pbDecodeTrackList;
  state.track.arg = &list;
  testing::internal::CaptureStdout();
  *ok = pbDecode(State_fields, &state, bytes);
  testing::internal::GetCapturedStdout();
  pb_release(State_fields, &state);
  return list;
}

}  // namespace

TEST(TrackReference, DecodeUriTable) {
  struct Case {
    std::string uri;
    Bytes gid;
    int32_t type;
  };
  const std::vector<Case> cases = {
      {"spotify:track:10", {0x3E}, TrackReference::TRACK},
      {"10", {0x3E}, TrackReference::TRACK},  // no ':' decodes the whole text
      {"spotify:track:", {0x00}, TrackReference::TRACK},
      {"", {0x00}, TrackReference::TRACK},
      {"spotify:track:Z", {61}, TrackReference::TRACK},
      {"spotify:track:1-", {0x3E}, TrackReference::TRACK},  // '-' counts as digit 0
      {"spotify:track:-1", {0x01}, TrackReference::TRACK},  // shortest form, no leading zero
      {"spotify:track:zz", {0x08, 0x9D}, TrackReference::TRACK},  // 35*62+35 = 2205
      {"spotify:episode:10", {0x3E}, TrackReference::EPISODE},
      {"a:episode:b:10", {0x3E}, TrackReference::EPISODE},
      {"spotify:track:episode", {0xBE, 0x8B, 0x36, 0x04, 0x34}, TrackReference::TRACK},
  };
  for (const Case& c : cases) {
    TrackReference ref = fromUri(c.uri);
    EXPECT_EQ(ref.gid, c.gid) << c.uri;
    EXPECT_EQ(ref.type, c.type) << c.uri;
  }

  // A real 22-character id gives its 16-byte gid.
  TrackReference real = fromUri("spotify:track:6rqhFgbbKwnb9MLmUQDhG6");
  EXPECT_EQ(real.gid, (Bytes{0xd3, 0xac, 0xa7, 0xe4, 0x3e, 0x3b, 0x45, 0x2c, 0xbf, 0xa9, 0xdd, 0xd2,
                             0xea, 0xb9, 0x49, 0x7e}));

  // An existing gid is kept, and type is never set back to TRACK.
  TrackReference kept;
  kept.gid = {0xAA, 0xBB};
  kept.uri = "spotify:track:10";
  kept.type = TrackReference::EPISODE;
  kept.decodeURI();
  EXPECT_EQ(kept.gid, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(kept.type, TrackReference::EPISODE);
}

TEST(TrackReference, EqualityComparesGidAndUriOnly) {
  TrackReference a = fromUri("spotify:track:10");
  TrackReference b = a;
  b.context = "spotify:playlist:x";
  b.queued = {1, 1};
  b.type = TrackReference::EPISODE;
  EXPECT_TRUE(a == b);

  TrackReference c = a;
  c.gid = {0x3F};
  EXPECT_FALSE(a == c);
  TrackReference d = a;
  d.uri = "spotify:track:11";
  EXPECT_FALSE(a == d);
}

TEST(TrackReference, ListRoundTripKeepsEveryField) {
  std::vector<TrackReference> list(3);
  list[0] = fromUri("spotify:track:6rqhFgbbKwnb9MLmUQDhG6");
  list[0].context = "spotify:playlist:abc";
  list[1] = fromUri("spotify:episode:10");
  list[1].queued = {1, 1};
  list[2].gid = {0x01, 0x02};  // no uri, no context: only gid and queued are written

  bool ok = false;
  std::vector<TrackReference> back = decodeState(encodeState(list), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(back[i], list[i]) << i;
    EXPECT_EQ(back[i].context, list[i].context) << i;
    EXPECT_EQ(back[i].queued, list[i].queued) << i;
  }

  // Element 2 is exactly {gid, queued=false}.
  Wire expected;
  expected.str(1, "\x01\x02").num(3, 0);
  std::vector<TrackReference> only2{list[2]};
  Wire state;
  state.sub(27, expected);
  EXPECT_EQ(encodeState(only2), state.out);

  // An empty list writes nothing.
  std::vector<TrackReference> empty;
  EXPECT_TRUE(encodeState(empty).empty());
}

TEST(TrackReference, DecodesElementsOfOtherSenders) {
  // Element without field 3, element without gid and uri, element whose gid disagrees with
  // its uri, element with an unknown field.
  Wire noQueued, bare, gidAndUri, unknown;
  noQueued.str(2, "spotify:track:10");
  gidAndUri.str(1, std::string("\x07", 1)).str(2, "spotify:track:10");
  unknown.num(9, 5).str(2, "spotify:track:11");
  Wire state;
  state.sub(27, noQueued).sub(27, bare).sub(27, gidAndUri).sub(27, unknown);

  bool ok = false;
  std::vector<TrackReference> list = decodeState(state.out, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].gid, Bytes{0x3E});
  EXPECT_EQ(list[0].queued, (std::array<uint8_t, 2>{{1, 0}}));
  EXPECT_EQ(list[1].gid, Bytes{0x00});
  EXPECT_EQ(list[2].gid, Bytes{0x07});
  EXPECT_EQ(list[3].gid, Bytes{0x3F});

  // Re-encoded, the element without field 3 carries it present and false.
  std::vector<TrackReference> first{list[0]};
  Wire expected;
  expected.str(1, "\x3E").str(2, "spotify:track:10").num(3, 0);
  Wire expectedState;
  expectedState.sub(27, expected);
  EXPECT_EQ(encodeState(first), expectedState.out);
}

TEST(TrackReference, MalformedElementFailsTheDecode) {
  Wire good, truncated;
  good.str(2, "spotify:track:10");
  truncated.out = {0x12, 0x05, 'a', 'b'};  // uri claims 5 bytes, 2 follow
  Wire state;
  state.sub(27, good).sub(27, truncated);
  bool ok = true;
  std::vector<TrackReference> list = decodeState(state.out, &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(list.size(), 2u);  // the broken element stays with what was read
  EXPECT_EQ(list[0].gid, Bytes{0x3E});
  EXPECT_TRUE(list[1].uri.empty());
}
