"""The whole simulated world in one object: test CA, web services, access point, catalogue,
controller app and (optionally) the device-controller hub, all on loopback, plus the daemon's
settings file pointing at them."""

import os
import secrets
import shutil
import tempfile

from . import protos
from .ap import AUTH_DATA_SIZE, AUTH_TYPE, CLOCK_OFFSET, PING_EXTRA_BYTES, AccessPoint
from .catalogue import Catalogue, default_cache_dir
from .controller import ControllerApp
from .httpd import MAX_REQUESTS, HttpsService
from .hub import Hub
from .services import (TOKEN_LIFETIME, CdnHandler, ImageHandler, ResolverHandler,
                       TokenHandler, WebApiHandler)
from .tls import TestCA
from .util import Faults, Recorder, log


class Simulator:
    """Start with start() (or `with Simulator(...) as sim:`), stop with stop().

    Parameters (all optional):
      workdir           directory for certificates, bundle and settings (temporary if None;
                        a temporary one is removed on stop)
      host              loopback address every service listens on
      country           account country announced by the access point
      ping_interval     seconds between pings (None: no pings); first_ping_delay before the first
      pong_timeout      seconds a ping may stay unanswered before the AP drops the connection
      clock_offset      seconds the service clock runs ahead of the local clock (default: 7 min
                        17 s, so a device that mixes its own clock with the service's is off)
      reply_seq_len     sequence length (2, 4 or 8) of Mercury replies
      username, auth_type, auth_data
                        the account the controller hands over and the AP accepts (default:
                        authentication type 3, 300 random bytes)
      content_iv, client_id, client_secret
                        hex settings (random when None; a random content IV ends in
                        ff ff ff ff ff ff ff 00)
      zeroconf_host, zeroconf_port
                        where the controller app finds the daemon
      hub_path          start the device-controller hub on this UNIX socket path (None: no hub)
      hub_heartbeat_interval
                        seconds between hub heartbeats (None: only on request)
      extra_settings    more key = value lines for the settings file (dict)
      ping_extra_bytes  bytes after the 4-byte time in every ping (a pong must echo them all;
                        default 6)
      cdn_idle_timeout  seconds a kept-alive content connection may stay idle before the
                        content network closes it (default 600: a track paused for minutes
                        keeps its connection)
      token_lifetime    seconds an access token is accepted ("expires_in"; default 20, so a
                        session needs new tokens)
      http_max_requests answers per connection of every web service; the last one says
                        "Connection: close" and the connection closes after it (default 4;
                        0: no cap)
    """

    def __init__(self, workdir=None, host="127.0.0.1", country="DE", ping_interval=30.0,
                 first_ping_delay=0.0, pong_timeout=None, clock_offset=CLOCK_OFFSET, reply_seq_len=8,
                 send_product_info=True, username="simuser", auth_type=AUTH_TYPE, auth_data=None,
                 content_iv=None, client_id=None, client_secret=None,
                 zeroconf_host="127.0.0.1", zeroconf_port=7864, hub_path=None,
                 hub_heartbeat_interval=None, cache_dir=None, proto_dir=None, seed=7,
                 extra_settings=None, ping_extra_bytes=PING_EXTRA_BYTES, cdn_idle_timeout=600.0,
                 http_max_requests=MAX_REQUESTS, token_lifetime=TOKEN_LIFETIME):
        self._own_workdir = workdir is None
        self.workdir = workdir
        self.host = host
        self.country = country
        # The content IV's low 64 bits sit 256 blocks below a carry (ff..ff 00): the counter of
        # every stored file carries across its low 32-bit and 64-bit words 4 kB into the file.
        self.content_iv = content_iv or secrets.token_hex(8) + "ffffffffffffff00"
        self.client_id = client_id or secrets.token_hex(16)
        self.client_secret = client_secret or secrets.token_hex(16)
        if isinstance(auth_data, str):
            auth_data = bytes.fromhex(auth_data)
        self.user = {"username": username, "auth_type": auth_type,
                     "auth_data": (auth_data or secrets.token_bytes(AUTH_DATA_SIZE)).hex()}
        self.zeroconf_host = zeroconf_host
        self.zeroconf_port = zeroconf_port
        self._ap_args = dict(country=country, ping_interval=ping_interval,
                             first_ping_delay=first_ping_delay, pong_timeout=pong_timeout,
                             clock_offset=clock_offset, send_product_info=send_product_info,
                             reply_seq_len=reply_seq_len, ping_extra_bytes=ping_extra_bytes)
        self.cdn_idle_timeout = cdn_idle_timeout
        self.http_max_requests = http_max_requests
        self.token_lifetime = token_lifetime
        self._hub_args = (hub_path, hub_heartbeat_interval)
        self._cache_dir = cache_dir or default_cache_dir()
        self._proto_dir = proto_dir
        self._seed = seed
        self._extra_settings = dict(extra_settings or {})
        self.faults = Faults("sim.faults")
        # Requests the web services refused: {"service", "method", "target", "reason"}.
        self.http_refused = Recorder("http.refused")
        self.hub = None
        self.started = False
        self._services = []

    # -- life --------------------------------------------------------------------------------
    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="velora-sim-")
        os.makedirs(self.workdir, exist_ok=True)
        os.chmod(self.workdir, 0o700)
        self.schemas = protos.load(self._proto_dir)
        self.ca = TestCA(os.path.join(self.workdir, "tls"), hosts=("localhost", self.host))
        self.catalogue = Catalogue(bytes.fromhex(self.content_iv), self.country, self._cache_dir,
                                   self._seed)
        tls = self.ca.server_context()
        self.token_handler = TokenHandler(self, self.token_lifetime)
        self.cdn_handler = CdnHandler(self)
        web = dict(faults=self.faults, refuse=self.refuse, max_requests=self.http_max_requests)
        self.resolver = HttpsService("resolver", ResolverHandler(self), tls, self.host, **web)
        self.token_endpoint = HttpsService("token", self.token_handler, tls, self.host, **web)
        self.webapi = HttpsService("webapi", WebApiHandler(self), tls, self.host, **web)
        self.cdn = HttpsService("cdn", self.cdn_handler, tls, self.host,
                                idle_timeout=self.cdn_idle_timeout, **web)
        self.images = HttpsService("image", ImageHandler(self), tls, self.host, **web)
        self.ap = AccessPoint(self, self.schemas, self.faults, self.host, **self._ap_args)
        self.ap.add_user(self.user["username"], self.user["auth_type"],
                         bytes.fromhex(self.user["auth_data"]))
        for svc in (self.resolver, self.token_endpoint, self.webapi, self.cdn, self.images):
            svc.start()
            self._services.append(svc)
        self.ap.start()
        self._services.append(self.ap)
        hub_path, hub_hb = self._hub_args
        if hub_path:
            self.hub = Hub(hub_path, heartbeat_interval=hub_hb).start()
        self.controller = ControllerApp(self, self.zeroconf_host, self.zeroconf_port)
        self.settings = {
            "ap_resolver_url": self.resolver.base_url,
            "token_url": self.token_endpoint.base_url,
            "web_api_url": self.webapi.base_url,
            "image_url": self.images.base_url,
            "cert_bundle": self.ca.bundle_path,
            "content_iv": self.content_iv,
            "client_id": self.client_id,
            "client_secret": self.client_secret,
        }
        self.settings.update(self._extra_settings)
        self.settings_path = self.write_settings(os.path.join(self.workdir, "velora.conf"))
        self.started = True
        log.info("simulator up: resolver %s, AP %s, settings %s", self.resolver.base_url,
                 self.ap_address, self.settings_path)

    def write_settings(self, path, **overrides):
        """Writes a settings file for the daemon (mode 0600: it holds the client secret)."""
        values = dict(self.settings)
        values.update(overrides)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("# Written by the Velora service simulator.\n")
            for k, v in values.items():
                f.write("%s = %s\n" % (k, v))
        return path

    def stop(self):
        for svc in reversed(self._services):
            try:
                svc.stop()
            except Exception:
                log.exception("stopping %s failed", svc)
        self._services = []
        if self.hub is not None:
            self.hub.stop()
            self.hub = None
        if self._own_workdir and self.workdir and os.path.isdir(self.workdir):
            shutil.rmtree(self.workdir, ignore_errors=True)
        self.started = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses ---------------------------------------------------------------------------
    @property
    def ap_address(self):
        return self.ap.address

    @property
    def ca_pem_path(self):
        return self.ca.ca_pem_path

    @property
    def bundle_path(self):
        return self.ca.bundle_path

    def status(self):
        """Everything a test needs to know, JSON-friendly."""
        return {
            "workdir": self.workdir,
            "settings_path": self.settings_path,
            "settings": {k: ("***" if k == "client_secret" else v)
                         for k, v in self.settings.items()},
            "ca_pem": self.ca_pem_path,
            "bundle": self.bundle_path,
            "ap_address": self.ap_address,
            "urls": {"resolver": self.resolver.base_url, "token": self.token_endpoint.base_url,
                     "webapi": self.webapi.base_url, "cdn": self.cdn.base_url,
                     "image": self.images.base_url},
            "user": self.user,
            "country": self.country,
            "zeroconf": "%s:%d" % (self.zeroconf_host, self.zeroconf_port),
            "hub_path": self.hub.path if self.hub else None,
        }

    # -- refusals and malformed input ---------------------------------------------------------
    def refuse(self, service, req, reason):
        """Records a request a web service refused (called by the handlers)."""
        self.http_refused.append({"service": service, "method": req.method,
                                  "target": req.target, "reason": reason,
                                  "conn": req.conn_id})
        log.warning("%s refused %s %s: %s", service, req.method, req.target, reason)

    def problems(self):
        """Everything refused or malformed so far, from every part: a list of records, each
        with "source" (ap.refused, ap.malformed, ap.sequence, http.refused, hub.malformed,
        hub.errors)."""
        out = []
        sources = [self.ap.refused, self.ap.malformed, self.http_refused]
        if self.hub is not None:
            sources += [self.hub.malformed, self.hub.errors]
        for rec in sources:
            out += [dict(item, source=rec.name) for item in rec.items()]
        out += [dict(item, source="ap.sequence") for item in self.ap.sequence_problems()]
        return out

    def assert_clean(self):
        """Raises AssertionError listing every refused or malformed record (none: passes)."""
        found = self.problems()
        if found:
            raise AssertionError("the simulator refused or found malformed:\n"
                                 + "\n".join(repr(p) for p in found))
        return True

    def http_requests(self, service):
        """Records of one web service: "resolver", "token", "webapi", "cdn" or "image"."""
        return {"resolver": self.resolver, "token": self.token_endpoint, "webapi": self.webapi,
                "cdn": self.cdn, "image": self.images}[service].requests

    # -- fault knobs -------------------------------------------------------------------------
    def drop_ap_connection(self):
        """Closes every open access-point connection now; returns how many."""
        return self.ap.drop_connections()

    def corrupt_mac(self, count=1, command=None):
        """The next `count` packets to the client (of `command` only, if given) carry a wrong MAC."""
        self.faults.set("corrupt_mac", count, command)

    def withhold_mercury(self, uri_prefix=None, count=1):
        """The next `count` Mercury requests (whose URI starts with uri_prefix) get no answer."""
        self.faults.set("withhold_mercury", count, uri_prefix)

    def withhold_key(self, count=1):
        self.faults.set("withhold_key", count)

    def key_error(self, count=1):
        """The next `count` audio-key requests are answered with the key-error packet."""
        self.faults.set("key_error", count)

    def expire_content_urls(self, at_next_request=False):
        """Every content URL issued so far stops working (403): now, or at the next content
        request (so that a download already under way breaks in the middle)."""
        if at_next_request:
            self.faults.set("expire_content_url", 1)
        else:
            self.cdn_handler.expire_all()

    def token_error(self, count=1, error="invalid_client"):
        """The next `count` token requests are answered with {"error": ...} JSON."""
        self.faults.set("token_error", count, error)

    def empty_resolver(self, count=None):
        """The resolver answers {"ap_list": []} (the next `count` times; None: until cleared)."""
        self.faults.set("empty_resolver", count)

    def resolver_ap(self, address, count=None):
        """The resolver names `address` ("host:port", a test's own peer) as the access point."""
        self.faults.set("resolver_ap", count, address)

    def trickle_resolver(self, interval=2.0, count=1):
        """The resolver writes its answer one byte every `interval` seconds."""
        self.faults.set("trickle_resolver", count, interval)

    def trickle_ap_hello(self, interval=2.0, count=1):
        """The access point writes its handshake answer one byte every `interval` seconds."""
        self.faults.set("trickle_ap_hello", count, interval)

    def trickle_login_answer(self, interval=2.0, count=1):
        """The access point answers the login with an encrypted packet that announces 0xFFFF
        payload bytes and writes it one byte every `interval` seconds."""
        self.faults.set("trickle_login_answer", count, interval)

    def welcome_shape(self, shape, count=1):
        """The next `count` accepted logins get a welcome (0xAC) that a strict decoder cannot
        take whole, its reusable credentials all the same: "oversize_optional" (field 50 of
        200 bytes) or "missing_required" (field 30 left out)."""
        self.faults.set("welcome_shape", count, shape)

    def token_answer(self, kind="not_json", count=1):
        """The next `count` token answers are broken: "not_json" (an HTML page),
        "no_access_token" or "no_expires_in" (a field left out)."""
        from .services import TOKEN_FAULTS
        if kind not in TOKEN_FAULTS:
            raise ValueError("unknown token answer fault %r" % kind)
        self.faults.set("token_answer", count, kind)

    def decline_login(self, count=1):
        """The next `count` logins are declined (0xAD) whatever the credentials."""
        self.faults.set("decline_login", count)

    # Storage-resolve, content network.
    def storage_resolve_fault(self, kind="not_json", count=1):
        """The next `count` storage-resolve answers are broken: "not_json" (an HTML body),
        "no_cdnurl", "empty_cdnurl" ([]), "cdnurl_not_string" ([42, url...]) or
        "cdnurl_not_array" (a bare string)."""
        from .services import RESOLVE_FAULTS
        if kind not in RESOLVE_FAULTS:
            raise ValueError("unknown storage-resolve fault %r" % kind)
        self.faults.set("storage_resolve", count, kind)

    def refuse_connections(self, service, count=1):
        """The next `count` connections to a web service ("resolver", "token", "webapi",
        "cdn", "image") are reset right after they are accepted."""
        if service not in ("resolver", "token", "webapi", "cdn", "image"):
            raise ValueError("unknown service %r" % service)
        self.faults.set("refuse_" + service, count)

    def cdn_ignore_range(self, count=1):
        """The next `count` range requests are answered 200 with the whole file."""
        self.faults.set("cdn_ignore_range", count)

    def cdn_drop_mid_body(self, count=1, mid_track=False):
        """The next `count` range answers send their head and half the body, then the
        connection is dropped. mid_track: only answers for a chunk in the middle of a file
        (past the head, ending before the file's end) count."""
        self.faults.set("cdn_drop_mid_body", count, bool(mid_track))

    def cdn_stall_mid_body(self, count=1, from_offset=0, hold=60.0):
        """The next `count` range answers for a chunk in the middle of a file whose first byte
        is at or after stored offset `from_offset` send their head and half the body, then hold
        the connection: one more body byte a second (a link that is slow, not dead, so the
        client's idle time-out does not end it) until the client closes the connection or
        `hold` seconds have passed, then the rest of the body. The content service's
        `connections` record {"event": "stall"} when the hold starts and {"event":
        "stall_end", "by": "client" or "server", "held": seconds} when it ends."""
        self.faults.set("cdn_stall_mid_body", count, (int(from_offset), float(hold)))

    def content_gone(self, item_key, count=None):
        """Every content request for the item's files is answered 404 (the next `count`
        times; None: until cleared), so the track cannot be opened."""
        for f in self.catalogue.item(item_key).files:
            self.faults.set("content_gone", count, f.hex)

    def drop_ap_mid_track(self, count=1):
        """At the next content request for a chunk past the head (a track is playing), every
        access-point connection is dropped."""
        self.faults.set("drop_ap_mid_track", count)

    # Access point: late, duplicate, unknown and short answers.
    def delay_mercury(self, seconds, uri_prefix=None, count=1):
        """The next `count` Mercury answers (to URIs starting with uri_prefix) are sent
        `seconds` late."""
        self.faults.set("delay_mercury", count, (float(seconds), uri_prefix))

    def delay_key(self, seconds, count=1):
        """The next `count` audio-key answers are sent `seconds` late."""
        self.faults.set("delay_key", count, float(seconds))

    def duplicate_key(self, count=1):
        """The next `count` audio-key answers are sent twice."""
        self.faults.set("duplicate_key", count)

    def unknown_seq(self, what="key", count=1):
        """The next `count` answers of `what` ("key" or "mercury") carry a sequence number
        that no request used (the request's + 0x10000)."""
        if what not in ("key", "mercury"):
            raise ValueError("unknown_seq of 'key' or 'mercury'")
        self.faults.set(what + "_unknown_seq", count)

    def short_key_answer(self, count=1):
        """The next `count` audio-key requests are answered 0x0D with a 2-byte payload."""
        self.faults.set("short_key_answer", count)

    def no_country(self, count=1):
        """The next `count` logins get no country-code packet."""
        self.faults.set("no_country", count)

    def login_answer(self, cmd=0x1B, count=1):
        """The next `count` good logins are answered with a packet of command `cmd` instead
        of 0xAC; the connection is then closed."""
        self.faults.set("login_answer", count, int(cmd))

    def push_event(self, kind, raw=b"", username=None):
        """Pushes one event to every logged-in session of the user in a shape the device must
        cope with: "unsubscribed" (on hm://remote/user/<name>/other, which no one subscribed
        to), "longer_uri" (on the channel URI plus "extra/"), "no_parts" (on the channel,
        with the header only). Returns the sessions reached."""
        username = username or self.user["username"]
        channel = "hm://remote/user/%s/" % username
        uri, parts = {"unsubscribed": ("hm://remote/user/%s-other/" % username, [raw]),
                      "longer_uri": (channel + "extra/", [raw]),
                      "no_parts": (channel, [])}[kind]
        self.faults.fired.append({"fault": "push_event", "arg": kind, "uri": uri})
        return self.ap.push_any(username, uri, parts)

    def clear_faults(self):
        self.faults.clear()
