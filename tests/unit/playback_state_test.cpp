/*
 * Drives a PlaybackState through its calls and judges it mostly by the bytes it sends: a frame is
 * encoded, decoded again with nanopb and compared field by field. In the other direction, frames
 * built by the helpers or written out as bytes go through decodeRemoteFrame into remoteFrame and
 * remoteTracks, and syncWithRemote then carries their playback state over to the outgoing frame.
 * Outgoing track lists are attached to innerFrame as a callback and a raw pointer, so a test's
 * vector has to outlive the encodings that use it. The context's clock is shared with the tests,
 * which read it to put bounds on the timestamps they find.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Context.h"
#include "MercuryPacket.h"
#include "NanoPBHelper.h"
#include "PlaybackState.h"
#include "TrackReference.h"
#include "testutil.h"
#include "spirc.pb.h"

using velora::PlaybackState;
using velora::TrackReference;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kDeviceId = "0123456789abcdef0123456789abcdef01234567";

// The volume, name and device id set here are the values the first test expects to find in the
// encoded frames. The time provider is needed too, because the tests read the same clock that they
// compare the measured positions with.
std::shared_ptr<velora::Context> makeContext() {
  auto ctx = std::make_shared<velora::Context>();
  ctx->deviceId = kDeviceId;
  ctx->deviceName = "Velora_Speaker";
  ctx->volume = 32768;
  ctx->username = "listener";
  ctx->timeProvider = std::make_shared<velora::TimeProvider>();
  return ctx;
}

// A frame decoded with nanopb, with its track list; released on destruction.
struct Decoded {
  // Owns the strings and arrays nanopb allocates while decoding. Pass it by reference, as
  // sameState does: a copy would release the same memory a second time.
  Frame frame = Frame_init_zero;
  std::vector<TrackReference> tracks;
  bool ok = false;
  explicit Decoded(const Bytes& bytes) {
    // The callback and its target have to be in place before pbDecode, since nanopb calls it once
    // for each list element while it reads the frame.
    frame.state.track.funcs.decode = &TrackReference::pbDecodeTrackList;
    frame.state.track.arg = &tracks;
    ok = pbDecode(Frame_fields, &frame, bytes);
  }
  ~Decoded() { pb_release(Frame_fields, &frame); }
};

struct PlaybackStateTest : ::testing::Test {
  void SetUp() override { testutil::ensureLogger(); }
  // Declared before state because members are built in declaration order and state's initialiser
  // passes ctx on.
  std::shared_ptr<velora::Context> ctx = makeContext();
  std::shared_ptr<PlaybackState> state = std::make_shared<PlaybackState>(ctx);

  // Encodes with the log captured (every encoding logs a debug line).
  Bytes encode(MessageType typ = kMessageTypeNotify) {
    // Each call also uses up one sequence number, so an extra encode in a test shifts the seq_nr
    // of the frames after it.
    Bytes out;
    testutil::captureLog([&] { out = state->encodeCurrentFrame(typ); });
    return out;
  }
  void receive(Bytes bytes) {
    // The result is dropped here; tests that care whether a frame was accepted call
    // decodeRemoteFrame themselves.
    testutil::captureLog([&] { (void)state->decodeRemoteFrame(bytes); });
  }
};

// Builds a frame the way another device would, with our own encoder.
Bytes remoteFrame(const std::string& contextUri, uint32_t index, bool shuffle, bool repeat,
                  std::vector<TrackReference> tracks) {
  Frame f = Frame_init_zero;
  f.has_typ = true;
  f.typ = kMessageTypeLoad;
  f.has_state = true;
  // The encoder only reads the text, so the cast does no harm. The frame borrows the string's
  // buffer and must not be passed to pb_release, which would try to free it. An empty uri leaves
  // the pointer null, and the field is then not sent.
  if (!contextUri.empty()) f.state.context_uri = const_cast<char*>(contextUri.c_str());
  f.state.has_playing_track_index = true;
  f.state.playing_track_index = index;
  f.state.has_shuffle = true;
  f.state.shuffle = shuffle;
  f.state.has_repeat = true;
  f.state.repeat = repeat;
  f.state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
  // Points at this function's own copy of the list, which lives until pbEncode has returned.
  f.state.track.arg = &tracks;
  return pbEncode(Frame_fields, &f);
}

std::vector<TrackReference> refs(std::initializer_list<const char*> uris) {
  std::vector<TrackReference> out;
  for (const char* u : uris) {
    TrackReference r;
    r.uri = u;
    // Derives the gid from the uri: "spotify:track:3" gives the single byte 3, as the sync test
    // checks.
    r.decodeURI();
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST_F(PlaybackStateTest, FreshFramesCarryIdentityCapabilitiesAndInitialState) {
  // Three encodings in a row show that the sequence counter starts at 0 and grows by one per
  // frame, while everything else stays as it was at the start.
  for (uint32_t seq = 0; seq < 3; seq++) {
    Decoded d(encode(seq == 0 ? kMessageTypeHello : kMessageTypeNotify));
    ASSERT_TRUE(d.ok);
    const Frame& f = d.frame;
    EXPECT_EQ(f.seq_nr, seq);
    EXPECT_EQ(f.typ, seq == 0 ? 1u : 10u);
    EXPECT_EQ(f.version, 1u);
    EXPECT_STREQ(f.ident, kDeviceId.c_str());
    EXPECT_STREQ(f.protocol_version, "2.7.1");
    EXPECT_TRUE(f.has_timestamp);
    EXPECT_EQ(f.recipient_count, 0u);
    EXPECT_FALSE(f.has_position);
    EXPECT_FALSE(f.has_volume);

    const DeviceState& ds = f.device_state;
    EXPECT_STREQ(ds.sw_version, "1.0.0");
    // Presence and value are checked apart: a false or zero that is sent differs from a field that
    // is left out, and a plain comparison with 0 could not tell them apart.
    EXPECT_TRUE(ds.has_is_active && !ds.is_active);
    EXPECT_TRUE(ds.has_can_play && ds.can_play);
    EXPECT_TRUE(ds.has_volume);
    EXPECT_EQ(ds.volume, 32768u);
    EXPECT_STREQ(ds.name, "Velora_Speaker");
    // Left out until the device has been active for the first time; ModesActiveAndVolume checks
    // that it then appears.
    EXPECT_FALSE(ds.has_became_active_at);

    const ::State& s = f.state;
    EXPECT_EQ(s.context_uri, nullptr);
    EXPECT_FALSE(s.has_index);
    EXPECT_FALSE(s.has_playing_track_index);
    EXPECT_TRUE(s.has_position_ms && s.position_ms == 0);
    EXPECT_TRUE(s.has_status && s.status == 0);
    EXPECT_TRUE(s.has_position_measured_at && s.position_measured_at == 0);
    EXPECT_TRUE(s.has_shuffle && !s.shuffle);
    EXPECT_TRUE(s.has_repeat && !s.repeat);
    EXPECT_TRUE(d.tracks.empty());  // no list encoder installed
  }

  Decoded d(encode());
  const DeviceState& ds = d.frame.device_state;
  struct Cap {
    uint32_t typ;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
  };
  // Listed in the order they have on the wire, since the loop below compares by position. An entry
  // has either numbers or strings, and the empty side is compared too, so a stray value would be
  // noticed.
  const std::vector<Cap> expected = {
      {2, {1}, {}},  {4, {4}, {}},  {5, {1}, {}}, {6, {0}, {}}, {13, {1}, {}}, {7, {1}, {}}, {8, {64}, {}},
      {1, {}, {"album", "playlist", "search", "inbox", "toplist", "starred", "publishedstarred", "track"}},
  };
  ASSERT_EQ(ds.capabilities_count, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const Capability& c = ds.capabilities[i];
    EXPECT_EQ(c.typ, expected[i].typ) << i;
    EXPECT_EQ(std::vector<int64_t>(c.int_value, c.int_value + c.int_value_count), expected[i].ints) << i;
    std::vector<std::string> strings(c.string_value, c.string_value + c.string_value_count);
    EXPECT_EQ(strings, expected[i].strings) << i;
  }
}

TEST_F(PlaybackStateTest, PlayPauseKeepsThePositionBookkeeping) {
  // A pause before anything played: nothing has moved since the position of 0.
  EXPECT_TRUE(state->setPlaybackState(PlaybackState::State::PAUSED));
  Decoded initial(encode());
  EXPECT_EQ(initial.frame.state.status, 2u);
  EXPECT_EQ(initial.frame.state.position_ms, 0u);

  // Sets the base position. The change to PLAYING then stamps the time at which it held, and a
  // receiver works out the current position from the two together.
  state->updatePositionMs(10000);
  EXPECT_TRUE(state->setPlaybackState(PlaybackState::State::PLAYING));
  Decoded playing(encode());
  EXPECT_EQ(playing.frame.state.status, 1u);
  EXPECT_EQ(playing.frame.state.position_ms, 10000u);
  const uint64_t playingAt = playing.frame.state.position_measured_at;
  EXPECT_GT(playingAt, 0u);

  // Let synced time pass observably before pausing.
  while (static_cast<uint64_t>(ctx->timeProvider->getSyncedTimestamp()) <= playingAt) std::this_thread::yield();
  state->setPlaybackState(PlaybackState::State::PAUSED);
  Decoded paused(encode());
  const uint64_t pausedAt = paused.frame.state.position_measured_at;
  EXPECT_GT(pausedAt, playingAt);
  EXPECT_EQ(paused.frame.state.status, 2u);
  // The pause adds the time played to the base: if the pause is stamped 3 ms after the play, the
  // frame says 10003.
  EXPECT_EQ(paused.frame.state.position_ms, 10000u + (pausedAt - playingAt));  // frozen at the pause

  // A pause while paused, later, and a play while playing change nothing at all.
  auto later = [&](uint64_t after) {
    while (static_cast<uint64_t>(ctx->timeProvider->getSyncedTimestamp()) <= after) std::this_thread::yield();
  };
  auto sameState = [](const Decoded& a, const Decoded& b) {
    EXPECT_EQ(a.frame.state.status, b.frame.state.status);
    EXPECT_EQ(a.frame.state.position_ms, b.frame.state.position_ms);
    EXPECT_EQ(a.frame.state.position_measured_at, b.frame.state.position_measured_at);
  };
  // Waits until the clock has moved past the pause, since a wrongly renewed timestamp could
  // otherwise equal the old one and go unnoticed.
  later(pausedAt);
  EXPECT_FALSE(state->setPlaybackState(PlaybackState::State::PAUSED));
  sameState(Decoded(encode()), paused);

  EXPECT_TRUE(state->setPlaybackState(PlaybackState::State::PLAYING));
  Decoded resumed(encode());
  EXPECT_EQ(resumed.frame.state.status, 1u);
  // Resuming goes on from the frozen position; the time spent paused is not added to it.
  EXPECT_EQ(resumed.frame.state.position_ms, paused.frame.state.position_ms);
  later(resumed.frame.state.position_measured_at);
  EXPECT_FALSE(state->setPlaybackState(PlaybackState::State::PLAYING));
  sameState(Decoded(encode()), resumed);

  state->setPlaybackState(PlaybackState::State::STOPPED);  // changes nothing
  Decoded stopped(encode());
  EXPECT_EQ(stopped.frame.state.status, 1u);
  EXPECT_EQ(stopped.frame.state.position_ms, resumed.frame.state.position_ms);
  EXPECT_EQ(stopped.frame.state.position_measured_at, resumed.frame.state.position_measured_at);

  // Loading goes out with the same status number as a pause, 2, but the position starts again at
  // 0.
  state->setPlaybackState(PlaybackState::State::LOADING);
  Decoded loading(encode());
  EXPECT_EQ(loading.frame.state.status, 2u);
  EXPECT_EQ(loading.frame.state.position_ms, 0u);
}

TEST_F(PlaybackStateTest, ModesActiveAndVolume) {
  struct Case {
    PlaybackState::RepeatMode repeat;
    PlaybackState::ShuffleMode shuffle;
    bool repeatOnWire, shuffleOnWire;
  };
  // The wire has one flag for repeat, so ONE and ALL both go out as true. The shuffle value 7,
  // which is neither ON nor OFF, goes out as false.
  const Case cases[] = {
      {PlaybackState::RepeatMode::ONE, PlaybackState::ShuffleMode::ON, true, true},
      {PlaybackState::RepeatMode::ALL, static_cast<PlaybackState::ShuffleMode>(7), true, false},
      {PlaybackState::RepeatMode::OFF, PlaybackState::ShuffleMode::OFF, false, false},
  };
  for (const Case& c : cases) {
    std::string log = testutil::captureLog([&] {
      state->setRepeatMode(c.repeat);
      state->setShuffleMode(c.shuffle);
    });
    EXPECT_NE(log.find("Repeat mode set to: " + std::to_string(static_cast<int>(c.repeat))), std::string::npos);
    Decoded d(encode());
    EXPECT_EQ(d.frame.state.repeat, c.repeatOnWire);
    EXPECT_EQ(d.frame.state.shuffle, c.shuffleOnWire);
    // The exact mode survives only in this member, as the frame's flag can't tell ONE from ALL.
    EXPECT_EQ(state->repeatMode.load(), c.repeat);
  }

  state->setActive(true);
  EXPECT_TRUE(state->isActive());
  Decoded active(encode());
  EXPECT_TRUE(active.frame.device_state.is_active);
  ASSERT_TRUE(active.frame.device_state.has_became_active_at);
  const int64_t becameActive = active.frame.device_state.became_active_at;
  EXPECT_GT(becameActive, 0);
  state->setActive(false);
  Decoded inactive(encode());
  EXPECT_FALSE(inactive.frame.device_state.is_active);
  EXPECT_EQ(inactive.frame.device_state.became_active_at, becameActive);  // kept when cleared

  state->setVolume(65535);
  // The volume is written to the shared context as well as to the frame.
  EXPECT_EQ(ctx->volume.load(), 65535);
  Decoded loud(encode());
  EXPECT_EQ(loud.frame.device_state.volume, 65535u);
}

TEST_F(PlaybackStateTest, SyncWithRemoteCopiesStateButNotModes) {
  receive(remoteFrame("spotify:playlist:abc", 2, true, true, refs({"spotify:track:1", "spotify:track:2", "spotify:track:3"})));
  EXPECT_EQ(state->remoteTracks.size(), 3u);
  EXPECT_EQ(state->remoteTracks[2].gid, Bytes{3});
  state->syncWithRemote();
  Decoded d(encode());
  EXPECT_STREQ(d.frame.state.context_uri, "spotify:playlist:abc");
  EXPECT_TRUE(d.frame.state.has_playing_track_index);
  EXPECT_EQ(d.frame.state.playing_track_index, 2u);
  EXPECT_TRUE(d.frame.state.shuffle);
  EXPECT_TRUE(d.frame.state.repeat);
  // The frame repeats the sender's flags while our own mode members keep their values, so after a
  // sync the two may differ.
  EXPECT_EQ(state->repeatMode.load(), PlaybackState::RepeatMode::OFF);
  EXPECT_EQ(state->shuffleMode.load(), PlaybackState::ShuffleMode::OFF);

  // A state without context uri clears ours; an index beyond kMaxTrackIndex points
  // past the end of the list.
  receive(remoteFrame("", 40000, false, false, refs({"spotify:track:1", "spotify:track:2"})));
  std::string log = testutil::captureLog([&] { state->syncWithRemote(); });
  EXPECT_NE(log.find("Invalid playing_track_index 40000"), std::string::npos);
  Decoded cleared(encode());
  EXPECT_EQ(cleared.frame.state.context_uri, nullptr);
  // 2 is the length of the list just received, whose valid indexes are 0 and 1, so the stored
  // index selects no entry.
  EXPECT_EQ(cleared.frame.state.playing_track_index, 2u);

  // The limit itself is still accepted, even though the list sent with it is empty.
  receive(remoteFrame("c", PlaybackState::kMaxTrackIndex, false, false, {}));
  state->syncWithRemote();
  EXPECT_EQ(state->getPlayingTrackIndex(), PlaybackState::kMaxTrackIndex);
}

TEST_F(PlaybackStateTest, BrokenFrameKeepsWhatWasReadBeforeTheFault) {
  Bytes good = remoteFrame("spotify:playlist:abc", 1, false, false, refs({"spotify:track:1"}));
  // Received first so that leftovers would show: neither this frame's context uri nor its track
  // may still be there after the broken one.
  receive(good);
  // typ, then a state whose track list has a good element and a truncated one.
  Bytes broken = {0x28, 0x1A,                                      // typ 26
                  0x62, 0x10,                                      // state, 16 bytes
                  0x12, 0x03, 'c', 't', 'x',                       // context_uri "ctx"
                  0xDA, 0x01, 0x03, 0x12, 0x01, 'A',               // track {uri "A"}
                  0xDA, 0x01, 0x02, 0x12, 0x09};                   // track {uri: 9 bytes missing}
  bool result = false;
  std::string out = testutil::captureLog([&] { result = state->decodeRemoteFrame(broken); });
  // True although decoding failed: the result does not say that the whole frame was readable, so a
  // caller can't use it for that.
  EXPECT_TRUE(result);
  EXPECT_NE(out.find("Decode failed: "), std::string::npos);
  EXPECT_EQ(state->getRemoteTyp(), 26u);
  EXPECT_EQ(state->remoteFrame.state.context_uri, nullptr);  // texts are released
  // The truncated element counts as an entry too, so there are two, and only the first has its uri
  // checked.
  ASSERT_EQ(state->remoteTracks.size(), 2u);                 // entries read before the fault stay
  EXPECT_EQ(state->remoteTracks[0].uri, "A");

  // A frame without typ decodes as 1.
  receive(Bytes{0x20, 0x05});
  EXPECT_EQ(state->getRemoteTyp(), 1u);
  // The new frame has no list, and the two entries from the broken frame are gone: the list is
  // cleared, not added to.
  EXPECT_TRUE(state->remoteTracks.empty());
}

TEST_F(PlaybackStateTest, OutgoingFrameCarriesTheInstalledTrackList) {
  std::vector<TrackReference> list = refs({"spotify:track:6rqhFgbbKwnb9MLmUQDhG6", "spotify:episode:10"});
  list[0].context = "spotify:album:x";
  state->innerFrame.state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
  // Only the address is stored, so changes to list made before the next encode would show up in
  // the frame.
  state->innerFrame.state.track.arg = &list;
  Decoded d(encode());
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.tracks.size(), 2u);
  EXPECT_EQ(d.tracks[0], list[0]);
  EXPECT_EQ(d.tracks[0].context, "spotify:album:x");
  EXPECT_EQ(d.tracks[1], list[1]);
}

// Operations and encodings from several threads: every frame decodes, and the sequence
// numbers are handed out once each.
TEST_F(PlaybackStateTest, ConcurrentOperationsAndEncodingsStayConsistent) {
  std::vector<TrackReference> list = refs({"spotify:track:1", "spotify:track:2"});
  state->innerFrame.state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
  state->innerFrame.state.track.arg = &list;
  // Received once, before the threads start, so that their syncs all copy from the same remote
  // state.
  receive(remoteFrame("spotify:playlist:abc", 1, true, false, list));
  constexpr int kThreads = 4, kRounds = 100;
  // Sized up front, so that each thread appends to its own inner vector and needs no lock for it.
  std::vector<std::vector<Bytes>> frames(kThreads);
  testutil::captureLog([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop goes on changing its own t while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; i++) {
          state->updatePositionMs(i);
          state->setPlaybackState(i % 2 ? PlaybackState::State::PAUSED : PlaybackState::State::PLAYING);
          state->setRepeatMode(PlaybackState::RepeatMode::ALL);
          state->syncWithRemote();
          state->setActive(t % 2 == 0);
          state->setVolume(i);
          frames[t].push_back(state->encodeCurrentFrame(kMessageTypeNotify));
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  std::set<uint32_t> seqs;
  for (const auto& perThread : frames) {
    for (const Bytes& b : perThread) {
      Decoded d(b);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.tracks.size(), 2u);
      // Holds for the very first frames too, since a thread syncs before it encodes.
      EXPECT_STREQ(d.frame.state.context_uri, "spotify:playlist:abc");
      seqs.insert(d.frame.seq_nr);
    }
  }
  // 4 threads with 100 rounds give 400 frames. 400 different numbers with 399 as the highest can
  // only be 0 to 399, with no gap and no repeat.
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(*seqs.rbegin(), static_cast<uint32_t>(kThreads * kRounds - 1));
}

// Where the sender's playback is now: its position advanced by the time since it measured it.
TEST_F(PlaybackStateTest, RemotePositionIsAdvancedFromTheSendersMeasurement) {
  auto frameAt = [](uint32_t position, bool hasMeasuredAt, uint64_t measuredAt) {
    Frame f = Frame_init_zero;
    f.has_state = true;
    f.state.has_position_ms = true;
    f.state.position_ms = position;
    f.state.has_position_measured_at = hasMeasuredAt;
    f.state.position_measured_at = measuredAt;
    return pbEncode(Frame_fields, &f);
  };
  // Our own position bookkeeping must not take part.
  state->updatePositionMs(50000);

  // Pretends that the sender measured its position two seconds ago, so the answer must be at least
  // 1000 + 2000 = 3000.
  const uint64_t measured = static_cast<uint64_t>(ctx->timeProvider->getSyncedTimestamp()) - 2000;
  receive(frameAt(1000, true, measured));
  // The clock is read on both sides of the call, because the exact moment at which it reads the
  // time itself is unknown; the result must lie between the two bounds.
  const uint64_t before = ctx->timeProvider->getSyncedTimestamp();
  const uint32_t position = state->getRemotePositionNow();
  const uint64_t after = ctx->timeProvider->getSyncedTimestamp();
  EXPECT_GE(position, 1000 + (before - measured));
  EXPECT_LE(position, 1000 + (after - measured));

  // Without a measuring time there is nothing to advance from, so the position comes back as sent.
  receive(frameAt(1000, false, 0));
  EXPECT_EQ(state->getRemotePositionNow(), 1000u);
  // Ten minutes ahead of our clock. The elapsed time would be negative, which an unsigned
  // subtraction would turn into a huge jump, so the position has to stay as sent.
  receive(frameAt(1000, true, after + 600000));  // measured in the future
  EXPECT_EQ(state->getRemotePositionNow(), 1000u);
}

namespace {

// An entry as controllers send them: 16-byte gid, a track uri and the playlist it is from.
TrackReference playlistEntry(size_t i) {
  TrackReference ref;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ref.uri = "spotify:track:";
  // Starts from a value that depends on i and mixes it on for 22 digits, so the uris vary over the
  // list and have a constant length of 36 characters. Overflow of v just wraps, as it is unsigned.
  for (size_t k = 0, v = i * 7919 + 13; k < 22; k++, v = v * 31 + k) ref.uri += kDigits[v % 62];
  ref.gid.assign(16, 0);
  // Writes i into the last eight bytes, highest byte first: entry 300 ends in 1, 44. This makes
  // the gid different for each entry, so a window shifted by one can't pass the comparison.
  for (size_t k = 0; k < 8; k++) ref.gid[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  ref.context = "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M";
  return ref;
}

// A frame of type typ whose track list holds `count` copies of one encoded element.
Bytes frameWithElements(MessageType typ, size_t count, const Bytes& element) {
  // Elements are raw bytes rather than TrackReference objects, so a test can also build lists that
  // the normal encoder would not produce, such as empty or oversized entries.
  struct Elements {
    size_t count;
    const Bytes* element;
  } elements{count, &element};
  Frame f = Frame_init_zero;
  f.has_typ = true;
  f.typ = typ;
  f.has_state = true;
  f.state.has_playing_track_index = true;
  f.state.playing_track_index = 0;
  // nanopb takes a plain function pointer, so the lambda captures nothing and gets its data
  // through arg.
  f.state.track.funcs.encode = [](pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* e = static_cast<const Elements*>(*arg);
    for (size_t i = 0; i < e->count; i++) {
      // The tag is written again before each element, as protobuf requires for repeated messages;
      // pb_encode_string then adds the length and the bytes.
      if (!pb_encode_tag_for_field(stream, field) ||
          !pb_encode_string(stream, e->element->data(), e->element->size())) {
        return false;
      }
    }
    return true;
  };
  f.state.track.arg = &elements;
  // The first pass only counts bytes and the second writes into a buffer of exactly that size. The
  // callback therefore runs more than once and must produce the same output each time.
  pb_ostream_t stream = PB_OSTREAM_SIZING;
  EXPECT_TRUE(pb_encode(&stream, Frame_fields, &f));
  Bytes out(stream.bytes_written);
  stream = pb_ostream_from_buffer(out.data(), out.size());
  EXPECT_TRUE(pb_encode(&stream, Frame_fields, &f));
  return out;
}

}  // namespace

// However long the queue's list, every frame fits one Mercury request next to the longest
// header, decodes, and its track[playing_track_index] is the current entry: the whole list
// while it fits, else a contiguous window around the current entry.
TEST_F(PlaybackStateTest, LongListsAreAnnouncedWithinOneMercuryRequest) {
  Header header = Header_init_zero;
  header.has_uri = true;
  pbPutString(std::string(255, 'u'), header.uri);
  header.has_method = true;
  pbPutString("SEND", header.method);
  const Bytes headerPart = pbEncode(Header_fields, &header);
  // The longest context uri allowed makes the rest of the frame as large as possible, leaving the
  // least room for tracks.
  receive(remoteFrame(std::string(PlaybackState::kMaxContextUriBytes, 'c'), 0, false, false, {}));
  state->syncWithRemote();

  struct Case {
    size_t size;
    size_t index;
  };
  // 100 entries fit whole. The longer lists have to be cut, with the current entry at the start,
  // in the middle and at the end, where the window can't extend to both sides.
  for (const Case c : {Case{100, 42}, Case{700, 0}, Case{700, 699}, Case{10000, 0}, Case{10000, 5000},
                       Case{10000, 9999}, Case{PlaybackState::kMaxTrackListEntries, 16000}}) {
    SCOPED_TRACE(testing::Message() << c.size << " entries, index " << c.index);
    std::vector<TrackReference> list;
    for (size_t i = 0; i < c.size; i++) list.push_back(playlistEntry(i));
    state->innerFrame.state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
    state->innerFrame.state.track.arg = &list;
    state->setPlayingTrackIndex(static_cast<uint32_t>(c.index));

    const Bytes frame = encode();
    ASSERT_FALSE(frame.empty());
    EXPECT_LE(frame.size(), PlaybackState::kMaxFrameBytes);
    const Bytes request = velora::MercuryPacket::buildRequest(1, {headerPart, frame});
    ASSERT_FALSE(request.empty());
    EXPECT_LE(request.size(), 0xFFFFu);

    Decoded d(frame);
    ASSERT_TRUE(d.ok);
    const uint32_t at = d.frame.state.playing_track_index;
    ASSERT_LT(at, d.tracks.size());
    // The index in the frame counts from the start of the window. If entry 5000 were sent at
    // position 200, the window would begin at list entry 4800. For the whole list of 100 the two
    // indexes are equal and this gives 0.
    const size_t begin = c.index - at;
    if (c.size == 100) {
      EXPECT_EQ(d.tracks.size(), c.size);
      EXPECT_EQ(begin, 0u);
    } else {
      // A lower bound, so that a window shrunk to a few entries would fit the size limit but still
      // fail here.
      EXPECT_GE(d.tracks.size(), 400u);
    }
    for (size_t k = 0; k < d.tracks.size(); k++) {
      ASSERT_EQ(d.tracks[k], list[begin + k]) << "window entry " << k;
    }
    // The device keeps the absolute index for itself.
    EXPECT_EQ(state->getPlayingTrackIndex(), c.index);
  }
  // The last list was destroyed at the end of its loop pass, so the frame must not keep pointing
  // at it.
  state->innerFrame.state.track.arg = nullptr;
}

// A received list over the limits is never held: the frame that would take it is refused
// (false) with one log line, while a notify with such a list is still read.
TEST_F(PlaybackStateTest, OverlongReceivedListsAreRefusedAndBounded) {
  const Bytes emptyElement;
  // Cut out of a frame from the real encoder, so that the cases at and just over the entry limit
  // use elements of realistic size and content.
  Bytes realElement;
  {
    std::vector<TrackReference> one{playlistEntry(1)};
    Bytes frame = remoteFrame("", 0, false, false, one);
    Decoded d(frame);
    ASSERT_EQ(d.tracks.size(), 1u);
    // The list is the frame's last field: its one element is the last bytes after the field's
    // two-byte tag and one-byte length.
    realElement.assign(frame.end() - static_cast<long>(TrackReference::encodedSize(one[0])) + 3, frame.end());
    ASSERT_EQ(realElement[0], 0x0A);  // the gid field
  }
  const Bytes hugeElement(PlaybackState::kMaxTrackRefBytes + 1, 0x00);  // field 0 bytes: skipped as junk
  struct Case {
    const char* what;
    size_t count;
    const Bytes* element;
    bool accepted;
  };
  // An empty entry still costs three bytes, two for the tag and one for the length, so 1 MiB holds
  // 1048576 / 3 = 349525 of them. The last two cases that use realElement sit on either side of
  // the entry limit.
  for (const Case c : {Case{"1 MiB of empty entries", (1u << 20) / 3, &emptyElement, false},
                       Case{"one entry over the limit", PlaybackState::kMaxTrackListEntries + 1, &realElement, false},
                       Case{"an entry over its size limit", 1, &hugeElement, false},
                       Case{"a list at the limit", PlaybackState::kMaxTrackListEntries, &realElement, true}}) {
    SCOPED_TRACE(c.what);
    for (MessageType typ : {kMessageTypeLoad, kMessageTypeNotify}) {
      Bytes frame = frameWithElements(typ, c.count, *c.element);
      bool result = true;
      const std::string log = testutil::captureLog([&] { result = state->decodeRemoteFrame(frame); });
      // A load needs its list and fails without it, while a notify returns true even if its list
      // was refused.
      EXPECT_EQ(result, c.accepted || typ == kMessageTypeNotify);
      // The members are read directly, so the lock is held for these checks. It is released at the
      // end of the pass, before the next frame is decoded.
      std::lock_guard<std::mutex> lock(state->stateMutex);
      // A refused list leaves nothing behind, not even the entries that came before the limit was
      // reached.
      EXPECT_EQ(state->remoteTracks.size(), c.accepted ? c.count : 0u);
      // The capacity shows what was really allocated. A growing vector may reserve more than it
      // holds, so up to twice the limit is allowed, but not room for all 349525 empty entries.
      EXPECT_LE(state->remoteTracks.capacity(), 2 * PlaybackState::kMaxTrackListEntries);
      // The type is still read when the list is refused.
      EXPECT_EQ(state->remoteFrame.typ, static_cast<uint32_t>(typ));
      const size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
      EXPECT_EQ(log.find("refused") != std::string::npos, !c.accepted) << log;
      if (!c.accepted) {
        // One line for the whole frame: a message per refused entry would flood the log in the 1
        // MiB case.
        EXPECT_EQ(lines, 1u) << log;
      }
    }
  }
}
