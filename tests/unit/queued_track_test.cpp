/*
 * Drives single QueuedTrack objects through their loading states by hand, feeding them built
 * messages, made-up clock values and direct state changes in place of a server or real waiting.
 * The chain under test runs from a metadata answer, which picks the file, to an audio key and then
 * a content URL, with timeouts leading back to its start. Failure shows in two places, the FAILED
 * state and one give on loadedSemaphore. Messages are nanopb structs whose pointers lead into a
 * Records object, so that object has to outlive them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Context.h"
#include "QueuedTrack.h"
#include "Utils.h"
#include "NanoPBHelper.h"
#include "testutil.h"

namespace velora {

// A content URL and a count of failed resolutions as if earlier answers had left them.
struct QueuedTrackTestAccess {
  // Writes both fields under the track's own mutex and leaves the state alone, so a test that
  // needs a playable track still has to set READY itself.
  static void setUrl(QueuedTrack& track, std::string url, uint8_t failures) {
    MutexLock lock(track.mutex);
    track.cdnUrl = std::move(url);
    track.cdnUrlFailedCnt = failures;
  }
};

}  // namespace velora

using velora::Context;
using velora::QueuedTrack;
using velora::TrackReference;
using State = QueuedTrack::State;

namespace {

// The country code is what restrictions are matched against when metadata is parsed, so the
// default "DE" makes a list containing DE forbid the item.
std::shared_ptr<Context> makeContext(const std::string& country = "DE") {
  auto ctx = std::make_shared<Context>();
  ctx->timeProvider = std::make_shared<velora::TimeProvider>();
  ctx->setCountryCode(country);
  return ctx;
}

// The two-byte gid differs from the ids in the test messages, so an id read back after parsing can
// be told apart from the reference's own.
std::shared_ptr<QueuedTrack> makeTrack(std::shared_ptr<Context> ctx, int type = TrackReference::TRACK) {
  TrackReference ref;
  ref.gid = {0x11, 0x22};
  ref.type = type;
  return std::make_shared<QueuedTrack>(ref, ctx, 0);
}

// Owns the storage behind the raw pointers in the messages. The deques matter: adding at the end
// of a deque leaves earlier elements in place, so pointers handed out before stay valid, which a
// vector would not guarantee.
struct Records {
  testutil::Texts text;
  testutil::Blocks bytes;
  std::deque<std::vector<AudioFile>> fileLists;
  std::deque<Restriction> rules;

  // Takes data() only after the list is complete, because push_back may move the elements. The
  // length isn't returned, so the caller has to set the matching count field itself.
  AudioFile* files(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& list) {
    fileLists.emplace_back();
    for (const auto& f : list) fileLists.back().push_back(AudioFile{bytes(f.second), true, f.first});
    return fileLists.back().data();
  }
  // Countries are two-letter codes run together without a separator: "USDE" forbids US and DE.
  Restriction* forbidden(const char* countries) {
    rules.push_back(Restriction{nullptr, text(countries)});
    return &rules.back();
  }
};

}  // namespace

TEST(QueuedTrackTimeout, OnlyWaitingStatesTimeOutAfterMoreThan5000ms) {
  auto ctx = makeContext();
  auto track = makeTrack(ctx);
  for (State s : {State::QUEUED, State::KEY_NEEDED, State::URL_NEEDED, State::READY}) {
    track->setState(s);
    // 60000 ms is twelve times the limit, so a false result here comes from the state and not from
    // the elapsed time.
    EXPECT_FALSE(track->checkStateTimeout(track->getStateTimestamp() + 60000)) << static_cast<int>(s);
  }
  // Three time-outs in all, whatever the waiting state: the third fails the track and wakes
  // a player waiting on loadedSemaphore.
  const State waits[] = {State::METADATA_PENDING, State::KEY_PENDING, State::METADATA_PENDING};
  // The limit is exclusive: exactly 5000 ms still counts as waiting, 5001 ms does not. Retries add
  // up across the different waiting states, giving 1, 2 and 3; the first two put the track back to
  // QUEUED.
  for (int i = 0; i < 3; i++) {
    track->setState(waits[i]);
    track->loading = true;
    const uint64_t since = track->getStateTimestamp();
    EXPECT_FALSE(track->checkStateTimeout(since + 5000)) << i;
    EXPECT_EQ(track->getState(), waits[i]);
    EXPECT_TRUE(track->checkStateTimeout(since + 5001)) << i;
    EXPECT_FALSE(track->loading);
    EXPECT_EQ(track->getRetries(), i + 1);
    EXPECT_EQ(track->getState(), i < 2 ? State::QUEUED : State::FAILED);
  }
  // The first take succeeds and the second finds nothing, so the failure gave the semaphore
  // exactly once.
  EXPECT_EQ(track->loadedSemaphore->twait(0), 0);
  EXPECT_NE(track->loadedSemaphore->twait(0), 0);
}

TEST(QueuedTrackTimeout, SettingTheSameStateKeepsItsTimestamp) {
  auto track = makeTrack(makeContext());
  track->setState(State::METADATA_PENDING);
  // Backdates the wait so that the second setState would show if it restarted the clock. With 1000
  // kept, 6001 - 1000 = 5001 ms is just past the limit.
  track->stateTimestamp = 1000;
  track->setState(State::METADATA_PENDING);
  EXPECT_EQ(track->getStateTimestamp(), 1000u);
  EXPECT_TRUE(track->checkStateTimeout(6001));
}

// Each case builds one message, parses it with a fresh track and checks which file and which
// version were picked. With no playable version the track id stays empty, while a playable track
// that merely lacks a usable file still reports its id.
TEST(QueuedTrackParse, FileChoiceAndPlayableVersion) {
  Records r;
  struct Case {
    const char* name;
    std::vector<uint32_t> formats;
    bool restricted;          // the track itself is forbidden in DE
    int alternatives;         // alternatives: the first forbidden in DE, the second playable
    State expected;
    std::vector<uint8_t> expectedFile;
    std::vector<uint8_t> expectedTrackId;
  };
  const Case cases[] = {
      {"formats 0, 2, 1 take format 1", {0, 2, 1}, false, 0, State::KEY_NEEDED, {0xF2}, {0x01}},
      {"formats 2, 3 have no file", {2, 3}, false, 0, State::FAILED, {}, {0x01}},
      {"formats 2, 0 fall back to format 0", {2, 0}, false, 0, State::KEY_NEEDED, {0xF1}, {0x01}},
      {"restricted track plays its playable alternative", {1}, true, 2, State::KEY_NEEDED, {0xA2}, {0x03}},
      {"restricted track without playable alternative", {1}, true, 1, State::FAILED, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> list;
    // The file id encodes the position in the list, not the format: for formats 0, 2, 1 the entry
    // with format 1 is third and gets 0xF2.
    for (size_t i = 0; i < c.formats.size(); i++) list.push_back({c.formats[i], {static_cast<uint8_t>(0xF0 + i)}});
    // Both alternatives are filled in for every case; alternative_count below decides how many the
    // parser may see. A count of 1 exposes only the forbidden one.
    Track alternatives[2] = {};
    alternatives[0].gid = r.bytes({0x02});
    alternatives[0].restriction = r.forbidden("DE");
    alternatives[0].restriction_count = 1;
    alternatives[0].file = r.files({{1, {0xA1}}});
    alternatives[0].file_count = 1;
    alternatives[1].gid = r.bytes({0x03});
    alternatives[1].file = r.files({{1, {0xA2}}});
    alternatives[1].file_count = 1;
    Track track = {};
    track.gid = r.bytes({0x01});
    track.name = r.text("Requested");
    track.file = r.files(list);
    track.file_count = static_cast<pb_size_t>(list.size());
    if (c.restricted) {
      // DE comes second in the list, so a match that looked only at the first code would wrongly
      // let the track play.
      track.restriction = r.forbidden("USDE");
      track.restriction_count = 1;
    }
    track.alternative = alternatives;
    track.alternative_count = static_cast<pb_size_t>(c.alternatives);

    auto queued = makeTrack(makeContext("DE"));
    std::string log = testutil::captureLog([&] { queued->stepParseMetadata(&track, nullptr); });
    EXPECT_EQ(queued->getState(), c.expected);
    EXPECT_EQ(queued->getFileId(), c.expectedFile);
    EXPECT_EQ(queued->getTrackId(), c.expectedTrackId);
    if (c.expected == State::FAILED) {
      EXPECT_NE(log.find("File not available for playback"), std::string::npos) << log;
      // A failed parse has to wake a waiting player too, just as the last timeout does.
      EXPECT_EQ(queued->loadedSemaphore->twait(0), 0);
    } else {
      EXPECT_EQ(queued->getIdentifier(), bytesToHexString(c.expectedFile));
      // The name comes from the requested track even when an alternative is played, while the
      // track id is the alternative's: "Requested" goes with id 03 in that case.
      EXPECT_EQ(queued->getTrackInfo().name, "Requested");
      EXPECT_EQ(queued->getTrackInfo().trackId, bytesToHexString(c.expectedTrackId));
    }
  }
}

TEST(QueuedTrackParse, EpisodesAndAbsentIds) {
  Records r;
  Episode episode = {};
  episode.gid = r.bytes({0xEE});
  episode.name = r.text("Episode");
  episode.has_number = true;
  episode.number = 7;
  episode.audio = r.files({{1, {0xE1}}});
  episode.audio_count = 1;

  auto playable = makeTrack(makeContext(), TrackReference::EPISODE);
  testutil::captureLog([&] { playable->stepParseMetadata(nullptr, &episode); });
  EXPECT_EQ(playable->getState(), State::KEY_NEEDED);
  EXPECT_EQ(playable->getFileId(), std::vector<uint8_t>{0xE1});
  EXPECT_EQ(playable->getTrackInfo().number, 7);
  EXPECT_EQ(playable->getTrackInfo().trackId, "ee");

  // Reuses the message that was just playable, so the restriction is the only difference behind
  // the failure.
  episode.restriction = r.forbidden("DE");
  episode.restriction_count = 1;
  auto restricted = makeTrack(makeContext(), TrackReference::EPISODE);
  testutil::captureLog([&] { restricted->stepParseMetadata(nullptr, &episode); });
  EXPECT_EQ(restricted->getState(), State::FAILED);

  // A chosen file without file_id counts as no file.
  Track track = {};
  track.file = r.files({{1, {}}});
  // In a nanopb pointer field null means absent, which is not the same as an id of length zero.
  // The message has no gid either, so parsing has to cope with both being null.
  track.file[0].file_id = nullptr;
  track.file_count = 1;
  auto noId = makeTrack(makeContext());
  testutil::captureLog([&] { noId->stepParseMetadata(&track, nullptr); });
  EXPECT_EQ(noId->getState(), State::FAILED);
}

TEST(QueuedTrackUrl, StorageResolveAnswers) {
  // One text column serves both outcomes, and ok selects whether it is compared with the URL or
  // with the error.
  struct Case {
    const char* body;
    bool ok;
    const char* result;  // the URL, or the reason
  };
  // The first array entry wins and keeps its query string. Valid JSON of the wrong shape and text
  // that doesn't parse give different reasons, and a body cut off before its closing brackets
  // belongs to the second group.
  const Case cases[] = {
      {R"({"cdnurl":["https://cdn/a?x=1","https://cdn/b"]})", true, "https://cdn/a?x=1"},
      {R"({"cdnurl":[]})", false, "CDN URL array is null or empty"},
      {R"({"cdnurl":"https://cdn/a"})", false, "CDN URL array is null or empty"},
      {R"({"error":{"status":401}})", false, "CDN URL array is null or empty"},
      {R"([1,2])", false, "CDN URL array is null or empty"},
      {R"({"cdnurl":[null]})", false, "CDN URL array item is null or invalid"},
      {R"({"cdnurl":[7]})", false, "CDN URL array item is null or invalid"},
      {"", false, "Failed to parse CDN URL JSON response"},
      {"{\"cdnurl\":[\"https://cdn/a\"", false, "Failed to parse CDN URL JSON response"},
  };
  for (const auto& c : cases) {
    std::string url, error;
    EXPECT_EQ(QueuedTrack::parseCdnUrl(c.body, &url, &error), c.ok) << c.body;
    EXPECT_EQ(c.ok ? url : error, c.result) << c.body;
  }
}

TEST(QueuedTrackUrl, NoTokenNoRequestAndRefreshKeepsTheFailureCount) {
  auto track = makeTrack(makeContext());
  track->setState(State::URL_NEEDED);
  // An empty token leaves the track in URL_NEEDED rather than failing it, so the step can be tried
  // again later.
  std::string log = testutil::captureLog([&] { track->stepLoadCDNUrl(""); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(track->getState(), State::URL_NEEDED);
  EXPECT_EQ(track->getAudioFile(), nullptr);

  velora::QueuedTrackTestAccess::setUrl(*track, "https://cdn/a", 4);
  track->setState(State::READY);
  EXPECT_NE(track->getAudioFile(), nullptr);
  // Refreshing drops the URL and goes back one step but keeps the count of 4; clearing it here
  // would lose the run of failures from one URL to the next.
  track->refreshCDNUrl();
  EXPECT_EQ(track->getState(), State::URL_NEEDED);
  EXPECT_EQ(track->getCdnUrl(), "");
  EXPECT_EQ(track->getCdnUrlFailedCnt(), 4);
}

// Late answers (after their request timed out and another was sent), answers for a track that
// moved on, and a second answer to one request change nothing; only the answer to the request
// the track waits for is taken.
TEST(QueuedTrackAnswers, OnlyTheAnswerToTheRequestWaitedForIsTaken) {
  Records r;
  // Encodes to bytes because the callback receives the message in wire form. The file byte and the
  // name vary, so the fields afterwards show which answer was taken.
  auto metadata = [&](uint8_t file, const char* name) {
    Track t = {};
    t.gid = r.bytes({0x01});
    t.name = r.text(name);
    t.file = r.files({{1, {file}}});
    t.file_count = 1;
    return pbEncode(Track_fields, &t);
  };
  // The key is what follows the first four bytes: 20 - 4 = 16 bytes of the fill value.
  auto keyAnswer = [](uint8_t fill) {
    // Sized once and filled in place (growing a 4-byte vector trips GCC 12's -O3 bounds check).
    std::vector<uint8_t> payload(20, fill);
    payload[0] = payload[1] = payload[2] = 0;
    payload[3] = 1;
    return payload;
  };
  auto process = std::make_shared<velora::WrappedSemaphore>(0);
  auto track = makeTrack(makeContext());
  // Returns the callback tied to this one request, to be called later, twice or not at all.
  // Metadata and key requests draw on the same numbering, so this test issues 1 and 2 for
  // metadata, 3 for a key, 4 for metadata and 5 for a key.
  auto askMetadata = [&] {
    track->loading = true;
    return track->beginMetadataRequest(process);
  };
  auto askKey = [&] {
    track->loading = true;
    return track->beginKeyRequest(process);
  };
  // Moves the clock argument instead of sleeping, and uses up one of the track's retries with each
  // call.
  auto timeOut = [&] {
    EXPECT_TRUE(track->checkStateTimeout(track->getStateTimestamp() + QueuedTrack::STATE_TIMEOUT_MS + 1));
  };
  auto answer = [](const velora::MercurySession::ResponseCallback& callback, std::vector<uint8_t> part) {
    velora::MercurySession::Response response;
    response.parts.push_back(std::move(part));
    return testutil::captureLog([&] { callback(response); });
  };
  // The file is fixed at 0xF2, the one in the accepted answers, so a dropped answer that leaked
  // its 0xF1 or 0xF3 would show here.
  auto expectKept = [&](State state, const char* name, std::vector<uint8_t> key) {
    EXPECT_EQ(track->getState(), state);
    EXPECT_EQ(track->getFileId(), std::vector<uint8_t>{0xF2});
    EXPECT_EQ(track->getIdentifier(), "f2");
    EXPECT_EQ(track->getTrackInfo().name, name);
    EXPECT_EQ(track->getAudioKey(), key);
  };

  auto lateMetadata = askMetadata();
  timeOut();
  auto metadataAnswer = askMetadata();
  std::string log = answer(lateMetadata, metadata(0xF1, "Late"));
  EXPECT_NE(log.find("metadata answer to request 1 dropped (waiting for request 2"), std::string::npos) << log;
  EXPECT_EQ(track->getState(), State::METADATA_PENDING);
  EXPECT_TRUE(track->loading);  // the request waited for is still out
  EXPECT_TRUE(track->getFileId().empty());
  answer(metadataAnswer, metadata(0xF2, "Current"));
  expectKept(State::KEY_NEEDED, "Current", {});
  EXPECT_FALSE(track->loading);

  // The key request times out: the chain starts again from the metadata.
  auto lateKey = askKey();
  timeOut();
  answer(askMetadata(), metadata(0xF2, "Current"));
  auto keyAnswerCallback = askKey();
  // The track is in KEY_PENDING again, so the state alone would let this key through; only the
  // request number, 3 against 5, tells it apart.
  testutil::captureLog([&] { lateKey(true, keyAnswer(0xAA)); });
  expectKept(State::KEY_PENDING, "Current", {});
  EXPECT_TRUE(track->loading);
  testutil::captureLog([&] { keyAnswerCallback(true, keyAnswer(0x55)); });
  const std::vector<uint8_t> key(16, 0x55);
  expectKept(State::URL_NEEDED, "Current", key);

  // Playable now: a second key answer and the late metadata answers leave it as it is.
  track->setState(State::READY);
  log = testutil::captureLog([&] { keyAnswerCallback(true, keyAnswer(0xBB)); });
  EXPECT_NE(log.find("audio key answer to request 5 dropped"), std::string::npos) << log;
  answer(lateMetadata, metadata(0xF1, "Late"));
  answer(metadataAnswer, metadata(0xF3, "Late too"));
  expectKept(State::READY, "Current", key);
  // Only the two timeouts count as retries, not the dropped answers. A third timeout would have
  // failed the track.
  EXPECT_EQ(track->getRetries(), 2);
}
