"""Request handlers of the simulated web services: access-point resolver, token endpoint, Web
API storage-resolve, content network and image host. Each is one HttpsService on its own port,
so a request that reaches the wrong host is answered 404 and shows in the records."""

import hmac
import json
import re
import secrets
import threading
import time
import urllib.parse

from .httpd import Response
from .util import log

STORAGE_RESOLVE = re.compile(r"^/v1/storage-resolve/files/audio/interactive/([0-9a-f]{40})$")
AUDIO_PATH = re.compile(r"^/audio/([0-9a-f]{40})$")
IMAGE_PATH = re.compile(r"^/image/([0-9a-f]+)$")
HEAD_WINDOW = 8192
# Broken answers of storage-resolve (fault "storage_resolve", argument one of these).
RESOLVE_FAULTS = {
    "not_json": lambda urls: Response(200, b"<html>CDN resolver busy</html>",
                                      content_type="text/html"),
    "no_cdnurl": lambda urls: _json(200, {"result": "CDN", "fileid": "", "ttl": 86400}),
    "empty_cdnurl": lambda urls: _json(200, {"result": "CDN", "cdnurl": [], "ttl": 86400}),
    "cdnurl_not_string": lambda urls: _json(200, {"result": "CDN", "cdnurl": [42] + urls}),
    "cdnurl_not_array": lambda urls: _json(200, {"result": "CDN", "cdnurl": urls[0]}),
}


# Access points the resolver lists after the first: names that never resolve.
SPARE_APS = ["ap-gew1.sim.invalid:4070", "ap-guc3.sim.invalid:443", "ap-gae2.sim.invalid:80"]


def named(sim, port):
    """host:port of a simulated service by host name: "localhost" on the loopback address
    (the test certificate names it), the address itself elsewhere."""
    return "%s:%d" % ("localhost" if sim.host == "127.0.0.1" else sim.host, port)


# Seconds a token is accepted: short, so a session of a minute needs a second token.
TOKEN_LIFETIME = 20
# Broken answers of the token endpoint (fault "token_answer").
TOKEN_FAULTS = {
    "not_json": lambda: Response(200, b"<html><body>Service Unavailable</body></html>",
                                 content_type="text/html"),
    "no_access_token": lambda: _json(200, {"token_type": "Bearer", "expires_in": TOKEN_LIFETIME}),
    "no_expires_in": lambda: _json(200, {"access_token": "BQ" + secrets.token_urlsafe(48),
                                         "token_type": "Bearer"}),
}


def _json(status, obj, **kw):
    return Response(status, json.dumps(obj), **kw)


class ResolverHandler:
    def __init__(self, sim):
        self.sim = sim

    def __call__(self, req):
        if req.method != "GET" or req.path != "/":
            return _json(404, {"error": "not found"})
        fired, arg = self.sim.faults.take("empty_resolver")
        if fired:
            return _json(200, {"ap_list": []})
        fired, address = self.sim.faults.take("resolver_ap")
        # Several access points, host names among them, as the service lists them; only the
        # first is this simulator's (the others do not resolve).
        ap_list = [address if fired else named(self.sim, self.sim.ap.port)] + SPARE_APS
        fired, interval = self.sim.faults.take("trickle_resolver")
        return _json(200, {"ap_list": ap_list}, trickle=interval if fired else None)


class TokenHandler:
    """Client-credentials grant. Issued tokens are remembered for the Web API."""

    def __init__(self, sim, expires_in=TOKEN_LIFETIME):
        self.sim = sim
        self._lock = threading.Lock()
        self.tokens = {}           # token -> monotonic time it stops being accepted
        self.expires_in = expires_in

    def valid(self, token):
        with self._lock:
            until = self.tokens.get(token)
        return until is not None and time.monotonic() < until

    def revoke_all(self):
        with self._lock:
            self.tokens.clear()

    def __call__(self, req):
        if req.path != "/api/token":
            return _json(404, {"error": "not found"})
        if req.method != "POST":
            return _json(405, {"error": "method_not_allowed"})
        fired, arg = self.sim.faults.take("token_error")
        if fired:
            return _json(400, {"error": arg or "server_error",
                               "error_description": "Injected failure"})
        fired, kind = self.sim.faults.take("token_answer")
        if fired:
            return TOKEN_FAULTS[kind]()
        ctype = (req.header("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            self.sim.refuse("token", req, "content type %r" % ctype)
            return _json(400, {"error": "invalid_request",
                               "error_description": "Unsupported content type"})
        try:
            form = urllib.parse.parse_qs(req.body.decode("ascii"), keep_blank_values=True,
                                         strict_parsing=True)
        except (UnicodeDecodeError, ValueError):
            return _json(400, {"error": "invalid_request", "error_description": "Bad form"})
        one = {k: v[0] for k, v in form.items() if len(v) == 1}
        if one.get("grant_type") != "client_credentials":
            return _json(400, {"error": "unsupported_grant_type"})
        cid = one.get("client_id", "")
        secret = one.get("client_secret", "")
        if not (hmac.compare_digest(cid, self.sim.client_id)
                and hmac.compare_digest(secret, self.sim.client_secret)):
            return _json(400, {"error": "invalid_client",
                               "error_description": "Invalid client"})
        exact = ("grant_type=client_credentials&client_id=%s&client_secret=%s"
                 % (self.sim.client_id, self.sim.client_secret)).encode()
        if req.body != exact:
            # The right values in another form (order, extra fields, encoding): refused.
            self.sim.refuse("token", req, "body is not the exact client-credentials form")
            return _json(400, {"error": "invalid_request", "error_description": "Bad form"})
        token = "BQ" + secrets.token_urlsafe(48)
        with self._lock:
            self.tokens[token] = time.monotonic() + float(self.expires_in)
        return _json(200, {"access_token": token, "token_type": "Bearer",
                           "expires_in": self.expires_in})


class WebApiHandler:
    def __init__(self, sim):
        self.sim = sim

    def __call__(self, req):
        m = STORAGE_RESOLVE.match(req.path)
        if req.method != "GET" or not m:
            return _json(404, {"error": {"status": 404, "message": "Not found"}})
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer ") or not self.sim.token_handler.valid(auth[7:]):
            self.sim.refuse("webapi", req, "no valid bearer token")
            return _json(401, {"error": {"status": 401, "message": "Invalid access token"}})
        query = urllib.parse.parse_qs(req.query, keep_blank_values=True)
        if query.get("alt") != ["json"] or query.get("product") != ["9"]:
            self.sim.refuse("webapi", req, "query %r lacks alt=json and product=9" % req.query)
            return _json(400, {"error": {"status": 400,
                                         "message": "alt=json and product=9 expected"}})
        file_id = bytes.fromhex(m.group(1))
        if self.sim.catalogue.file(file_id) is None:
            return _json(404, {"error": {"status": 404, "message": "Unknown file"}})
        # Several URLs that differ (host name or address, path, query): only the first is
        # the one a device uses.
        cdn = self.sim.cdn_handler
        urls = [cdn.issue_url(file_id, by_name=True), cdn.issue_url(file_id),
                cdn.issue_url(file_id, extra="&ed=1&fallback=2")]
        fired, kind = self.sim.faults.take("storage_resolve", file_id=m.group(1))
        if fired:
            return RESOLVE_FAULTS[kind](urls)
        return _json(200, {"result": "CDN", "cdnurl": urls, "fileid": m.group(1), "ttl": 86400})


class CdnHandler:
    """Serves the stored (encrypted) files for URLs that the Web API issued, with single byte
    ranges (first-last, first-, -suffix). Expired URLs are answered 403 and the connection is
    closed, as an expired signed URL would be."""

    def __init__(self, sim):
        self.sim = sim
        self._lock = threading.Lock()
        self._valid = {}   # token -> file id

    def issue_url(self, file_id, by_name=False, extra=""):
        """A signed content URL for the file: on the host name (by_name) or the address,
        with more query parameters after the token (extra)."""
        token = secrets.token_hex(16)
        with self._lock:
            self._valid[token] = bytes(file_id)
        base = "https://" + named(self.sim, self.sim.cdn.port) if by_name else self.sim.cdn.base_url
        return "%s/audio/%s?token=%s%s" % (base, file_id.hex(), token, extra)

    def expire_all(self):
        with self._lock:
            self._valid.clear()

    def __call__(self, req):
        m = AUDIO_PATH.match(req.path)
        if req.method not in ("GET", "HEAD") or not m:
            return Response(404, b"", content_type=None)
        file_id = bytes.fromhex(m.group(1))
        token = urllib.parse.parse_qs(req.query).get("token", [""])[0]
        fired, _ = self.sim.faults.take("expire_content_url")
        if fired:
            self.expire_all()
        with self._lock:
            ok = self._valid.get(token) == file_id
        if not ok:
            # An expired signed URL: 403 with an HTML page, and the connection closes.
            return Response(403, b"<html><head><title>403 Forbidden</title></head><body>"
                                 b"<h1>403 Forbidden</h1><p>Signature expired</p></body></html>",
                            content_type="text/html; charset=utf-8", close=True)
        f = self.sim.catalogue.file(file_id)
        if f is None:
            return Response(404, b"", content_type=None)
        if self.sim.faults.take("content_gone", accept=lambda hex_id: hex_id == f.hex, range=req.header("Range"))[0]:
            # The file cannot be had from the content network (every request, while armed).
            return Response(404, b"", content_type=None)
        data = f.stored
        total = len(data)
        rng = req.header("Range")
        ctype = "application/octet-stream"
        if rng is None:
            return Response(200, data, content_type=ctype, headers=[("Accept-Ranges", "bytes")])
        span = parse_range(rng, total)
        if span is None:
            return Response(200, data, content_type=ctype, headers=[("Accept-Ranges", "bytes")])
        if span == "unsatisfiable":
            return Response(416, b"", content_type=None,
                            headers=[("Content-Range", "bytes */%d" % total)])
        first, last = span
        faults = self.sim.faults
        if first >= HEAD_WINDOW and not rng.strip().startswith("bytes=-") and \
                faults.take("drop_ap_mid_track", range=rng)[0]:
            # A chunk in the middle of the file: the access point connection breaks now.
            self.sim.ap.drop_connections()
        if faults.take("cdn_ignore_range", range=rng)[0]:
            return Response(200, data, content_type=ctype)
        cut = None
        middle = first >= HEAD_WINDOW and last < total - 1 and not rng.strip().startswith("bytes=-")
        if faults.take("cdn_drop_mid_body", accept=lambda mid_track: middle or not mid_track, range=rng)[0]:
            cut = (last + 1 - first) // 2
        stall = None
        fired, arg = faults.take("cdn_stall_mid_body", accept=lambda a: middle and first >= a[0], range=rng)
        if fired:
            stall = ((last + 1 - first) // 2, arg[1])
        return Response(206, data[first:last + 1], content_type=ctype, cut_after=cut, stall=stall,
                        headers=[("Accept-Ranges", "bytes"),
                                 ("Content-Range", "bytes %d-%d/%d" % (first, last, total))])


def parse_range(value, total):
    """One byte range of a Range header: (first, last) inclusive, "unsatisfiable", or None when
    the header is not a single byte range (then the whole file is sent)."""
    value = value.strip()
    if not value.startswith("bytes=") or "," in value:
        return None
    ranges = value[6:].strip()
    m = re.fullmatch(r"(\d*)-(\d*)", ranges)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return max(0, total - n), total - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else total - 1
    if first >= total:
        return "unsatisfiable"
    if last < first:
        return None
    return first, min(last, total - 1)


class ImageHandler:
    def __init__(self, sim):
        self.sim = sim

    def __call__(self, req):
        m = IMAGE_PATH.match(req.path)
        if req.method not in ("GET", "HEAD") or not m or len(m.group(1)) % 2:
            return Response(404, b"", content_type=None)
        png = self.sim.catalogue.images.get(bytes.fromhex(m.group(1)))
        if png is None:
            return Response(404, b"", content_type=None)
        return Response(200, png, content_type="image/png")
