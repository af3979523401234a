// proto_check encode <message>   prints the hex of a fixed message encoded with nanopb
// proto_check decode <message>   reads hex on stdin, decodes it with nanopb, prints JSON
// The values are fixed here and mirrored in tests/integration/test_wire_format.py.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Context.h"
#include "NanoPBHelper.h"
#include "PlaybackState.h"
#include "TrackReference.h"
#include "Utils.h"
#include "authentication.pb.h"
#include "keyexchange.pb.h"
#include "mercury.pb.h"
#include "spirc.pb.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct Track {
  Bytes gid;
  std::string uri, context;
  uint8_t queued[2] = {0, 0};
};

using EncodeFn = bool (*)(pb_ostream_t*, const pb_field_t*, void* const*);
using DecodeFn = bool (*)(pb_istream_t*, const pb_field_t*, void**);

void setEncoder(pb_callback_t& cb, EncodeFn fn, const void* arg) {
  cb.funcs.encode = fn;
  cb.arg = const_cast<void*>(arg);
}

void setDecoder(pb_callback_t& cb, DecodeFn fn, void* arg) {
  cb.funcs.decode = fn;
  cb.arg = arg;
}

bool encodeTracks(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Track& t : *static_cast<const std::vector<Track>*>(*arg)) {
    TrackRef ref = TrackRef_init_zero;
    setEncoder(ref.gid, &velora::nanopb::encodeVector, &t.gid);
    setEncoder(ref.uri, &velora::nanopb::encodeString, &t.uri);
    setEncoder(ref.queued, &velora::nanopb::encodeBoolean, t.queued);
    setEncoder(ref.context, &velora::nanopb::encodeString, &t.context);
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, TrackRef_fields, &ref)) {
      return false;
    }
  }
  return true;
}

char* dup(const char* s) { return strdup(s); }

Bytes encode(const std::string& name) {
  if (name == "ClientHello") {
    ClientHello m = ClientHello_init_zero;
    m.build.product = 0;
    m.build.platform = 2;
    m.build.version = 0x0000010800000000ULL;
    m.crypto_suites[0] = 0;
    m.login_hello.has_diffie_hellman = true;
    for (int i = 0; i < 96; i++) m.login_hello.diffie_hellman.public_key[i] = uint8_t(i + 1);
    m.login_hello.diffie_hellman.known_server_keys = 1;
    for (int i = 0; i < 16; i++) m.client_nonce[i] = uint8_t(0xA0 + i);
    m.has_padding = true;
    m.padding[0] = 0x1E;
    m.has_features = true;
    m.features.has_feature_flag = true;
    m.features.feature_flag = true;
    return pbEncode(ClientHello_fields, &m);
  }
  if (name == "ClientResponseEncrypted") {
    ClientResponseEncrypted m = ClientResponseEncrypted_init_zero;
    pbPutString("listener", m.credentials.username);
    m.credentials.auth_type = 1;
    m.credentials.auth_data.size = 300;
    for (int i = 0; i < 300; i++) m.credentials.auth_data.bytes[i] = uint8_t(i * 7);
    m.system_info.cpu_family = 0;
    m.system_info.os = 0;
    pbPutString("velora-player", m.system_info.system_information);
    pbPutString(std::string(40, 'c'), m.system_info.device_id);
    m.has_version_string = true;
    pbPutString("velora-1.1", m.version_string);
    return pbEncode(ClientResponseEncrypted_fields, &m);
  }
  if (name == "Frame") {
    static Frame m;  // large record: keep it off the stack
    m = Frame_init_zero;
    m.has_version = true;
    m.version = 1;
    m.ident = dup("0123456789abcdef0123456789abcdef01234567");
    m.protocol_version = dup("2.7.1");
    m.has_seq_nr = true;
    m.seq_nr = 42;
    m.has_typ = true;
    m.typ = kMessageTypeNotify;
    m.has_device_state = true;
    DeviceState& d = m.device_state;
    d.sw_version = dup("1.0.0");
    d.has_is_active = d.is_active = true;
    d.has_can_play = d.can_play = true;
    d.has_volume = true;
    d.volume = 65535;
    d.name = dup("Velora_Speaker");
    d.has_became_active_at = true;
    d.became_active_at = 1700000000123LL;
    d.capabilities_count = 3;
    d.capabilities[0].has_typ = true;
    d.capabilities[0].typ = kCanBePlayer;
    d.capabilities[0].int_value_count = 1;
    d.capabilities[0].int_value[0] = 1;
    d.capabilities[1].has_typ = true;
    d.capabilities[1].typ = kVolumeSteps;
    d.capabilities[1].int_value_count = 2;
    d.capabilities[1].int_value[0] = 64;
    d.capabilities[1].int_value[1] = -1;
    d.capabilities[2].has_typ = true;
    d.capabilities[2].typ = kSupportedContexts;
    d.capabilities[2].string_value_count = 2;
    pbPutString("album", d.capabilities[2].string_value[0]);
    pbPutString("playlist", d.capabilities[2].string_value[1]);
    m.has_state = true;
    m.state.context_uri = dup("spotify:album:ctx");
    m.state.has_position_ms = true;
    m.state.position_ms = 13000;
    m.state.has_status = true;
    m.state.status = 2;
    m.state.has_shuffle = true;
    m.state.shuffle = false;
    m.state.has_playing_track_index = true;
    m.state.playing_track_index = 1;
    static std::vector<Track> tracks(2);
    tracks[0].gid = {0x01, 0x02, 0x03};
    tracks[0].queued[0] = 1;  // present, false
    tracks[1].uri = "spotify:track:abc";
    tracks[1].context = "ctx";
    tracks[1].queued[0] = tracks[1].queued[1] = 1;
    m.state.track.funcs.encode = &encodeTracks;
    m.state.track.arg = &tracks;
    m.has_timestamp = true;
    m.timestamp = -5;
    Bytes out = pbEncode(Frame_fields, &m);
    m.state.track.funcs.encode = nullptr;
    pb_release(Frame_fields, &m);
    return out;
  }
  if (name == "Header") {
    Header m = Header_init_zero;
    m.has_uri = true;
    pbPutString("hm://remote/user/listener/", m.uri);
    m.has_method = true;
    pbPutString("SUB", m.method);
    m.has_status_code = true;
    m.status_code = -404;
    m.user_fields_count = 2;
    m.user_fields[0].key = dup("MC-Cache-Policy");
    m.user_fields[0].value = dup("private");
    m.user_fields[1].key = dup("k");
    m.user_fields[1].value = dup("");
    Bytes out = pbEncode(Header_fields, &m);
    pb_release(Header_fields, &m);
    return out;
  }
  if (name == "PlaybackState") {
    // The device's own outgoing frame, built by PlaybackState over a fixed track list.
    auto ctx = std::make_shared<velora::Context>();
    ctx->deviceId = "0123456789abcdef0123456789abcdef01234567";
    ctx->deviceName = "Velora_Speaker";
    ctx->volume = 1000;
    ctx->timeProvider = std::make_shared<velora::TimeProvider>();
    velora::PlaybackState state(ctx);
    static std::vector<velora::TrackReference> list(3);
    list[0].uri = "spotify:track:6rqhFgbbKwnb9MLmUQDhG6";
    list[0].context = "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M";
    list[0].decodeURI();
    list[1].uri = "spotify:episode:10";
    list[1].queued = {1, 1};
    list[1].decodeURI();
    list[2].gid = {0x00, 0x01};
    list[2].queued = {0, 0};
    state.innerFrame.state.track.funcs.encode = &velora::TrackReference::pbEncodeTrackList;
    state.innerFrame.state.track.arg = &list;
    state.setActive(true);
    state.setRepeatMode(velora::PlaybackState::RepeatMode::ONE);
    state.setPlayingTrackIndex(1);
    state.setPlaybackState(velora::PlaybackState::State::PAUSED);
    state.updatePositionMs(4321);
    (void)state.encodeCurrentFrame(kMessageTypeHello);
    return state.encodeCurrentFrame(kMessageTypeNotify);
  }
  return {};
}

// Decode side.
bool readString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* s = static_cast<std::string*>(*arg);
  s->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(&(*s)[0]), s->size());
}

bool readBool(pb_istream_t* stream, const pb_field_t*, void** arg) {
  uint64_t v = 0;
  if (!pb_decode_varint(stream, &v)) return false;
  *static_cast<int*>(*arg) = v ? 1 : 0;
  return true;
}

bool decodeTracks(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* list = static_cast<cJSON*>(*arg);
  std::string gid, uri, context;
  int queued = -1;
  TrackRef ref = TrackRef_init_zero;
  setDecoder(ref.gid, &readString, &gid);
  setDecoder(ref.uri, &readString, &uri);
  setDecoder(ref.queued, &readBool, &queued);
  setDecoder(ref.context, &readString, &context);
  if (!pb_decode(stream, TrackRef_fields, &ref)) return false;
  cJSON* t = cJSON_CreateObject();
  cJSON_AddStringToObject(t, "gid", bytesToHexString(Bytes(gid.begin(), gid.end())).c_str());
  cJSON_AddStringToObject(t, "uri", uri.c_str());
  cJSON_AddStringToObject(t, "context", context.c_str());
  cJSON_AddNumberToObject(t, "queued", queued);
  cJSON_AddItemToArray(list, t);
  return true;
}

std::string hexOf(const pb_byte_t* p, size_t n) { return bytesToHexString(Bytes(p, p + n)); }

cJSON* decode(const std::string& name, const Bytes& data) {
  cJSON* out = cJSON_CreateObject();
  if (name == "APWelcome") {
    APWelcome m = APWelcome_init_zero;
    bool ok = pbDecode(APWelcome_fields, &m, data);
    cJSON_AddBoolToObject(out, "ok", ok);
    cJSON_AddStringToObject(out, "username", m.username);
    cJSON_AddNumberToObject(out, "ignored_20", m.ignored_20);
    cJSON_AddStringToObject(out, "reusable_credentials",
                            hexOf(m.reusable_credentials.bytes, m.reusable_credentials.size).c_str());
    cJSON_AddBoolToObject(out, "has_account_info", m.has_account_info);
    cJSON_AddBoolToObject(out, "has_spotify", m.account_info.has_spotify);
    cJSON_AddStringToObject(out, "facebook_2", m.account_info.facebook.ignored_2);
    return out;
  }
  if (name == "Frame") {
    static Frame m;
    m = Frame_init_zero;
    cJSON* tracks = cJSON_CreateArray();
    m.state.track.funcs.decode = &decodeTracks;
    m.state.track.arg = tracks;
    bool ok = pbDecode(Frame_fields, &m, data);
    cJSON_AddBoolToObject(out, "ok", ok);
    cJSON_AddNumberToObject(out, "typ", m.typ);
    cJSON_AddNumberToObject(out, "seq_nr", m.seq_nr);
    cJSON_AddStringToObject(out, "ident", m.ident ? m.ident : "");
    cJSON_AddStringToObject(out, "context_uri", m.state.context_uri ? m.state.context_uri : "");
    cJSON_AddNumberToObject(out, "position_ms", m.state.position_ms);
    cJSON_AddNumberToObject(out, "playing_track_index", m.state.playing_track_index);
    cJSON_AddBoolToObject(out, "repeat", m.state.repeat);
    cJSON_AddNumberToObject(out, "recipients", m.recipient_count);
    cJSON_AddItemToObject(out, "tracks", tracks);
    pb_release(Frame_fields, &m);
    return out;
  }
  cJSON_Delete(out);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: proto_check encode|decode <message>\n");
    return 2;
  }
  std::string mode = argv[1], name = argv[2];
  if (mode == "encode") {
    Bytes out = encode(name);
    if (out.empty()) {
      fprintf(stderr, "cannot encode %s\n", name.c_str());
      return 1;
    }
    printf("%s\n", bytesToHexString(out).c_str());
    return 0;
  }
  std::string hex;
  std::cin >> hex;
  Bytes data;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) data.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  cJSON* out = decode(name, data);
  if (!out) {
    fprintf(stderr, "cannot decode %s\n", name.c_str());
    return 1;
  }
  char* text = cJSON_PrintUnformatted(out);
  printf("%s\n", text);
  cJSON_free(text);
  cJSON_Delete(out);
  return 0;
}
