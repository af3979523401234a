"""A small threaded HTTPS/1.1 server with keep-alive, used for every web service of the
simulator. Each service gives a handler function; every request is recorded."""

import email.utils
import http.server
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse

from .util import Recorder, accept_connections, log

MAX_BODY = 1 << 20
MAX_CONNECTIONS = 64
IDLE_TIMEOUT = 30.0
# Seconds between the bytes of a stalled body (below the client's idle time-out).
STALL_TRICKLE = 1.0
CUT_MARK = "cut"
# Answers per kept-alive connection: the last one says "Connection: close" and the service
# closes the connection after it, as busy front ends do.
MAX_REQUESTS = 4
# What every answer head fills up to (status line, headers and the blank line): the most a
# client must take in one head.
HEAD_HEADERS = 32
HEAD_BYTES = 1380
# Headers of the kind front ends add, used to fill an answer head.
FILLER = [("Server", "envoy"), ("Via", "1.1 varnish, 1.1 sim-edge-fra"),
          ("X-Cache", "MISS, HIT"), ("X-Served-By", "cache-fra-etou8220055-FRA"),
          ("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"),
          ("Alt-Svc", 'h3=":443"; ma=2592000,h3-29=":443"; ma=2592000'),
          ("Cache-Control", "private, max-age=0"), ("Vary", "Accept-Encoding, Origin"),
          ("Access-Control-Allow-Origin", "*"), ("X-Content-Type-Options", "nosniff")]


def header_case(name, style):
    """The header name as this answer writes it: names are case-insensitive, and services
    write them in any case."""
    if style == 0:
        return name.lower()
    if style == 1:
        return name.upper()
    return name


def filled_head(status_line, headers, style, max_headers=HEAD_HEADERS, max_bytes=HEAD_BYTES):
    """The encoded answer head with `headers` (name, value) written in `style` case and filler
    headers added until it has max_headers headers and about max_bytes bytes."""
    headers = list(headers)
    i = 0
    while len(headers) < max_headers:
        name, value = FILLER[i % len(FILLER)]
        headers.append(("X-Sim-%02d-%s" % (i, name) if i >= len(FILLER) else name, value))
        i += 1

    def encode(hs):
        return (status_line + "".join("%s: %s\r\n" % (header_case(k, style), v) for k, v in hs)
                + "\r\n").encode("latin-1")
    head = encode(headers)
    # Lengthen the last filler header up to the byte budget.
    if len(head) < max_bytes and len(headers) > 0:
        name, value = headers[-1]
        headers[-1] = (name, value + ", " + "x" * max(0, max_bytes - len(head) - 2))
        head = encode(headers)
    return head


class Request:
    def __init__(self, method, target, headers, body, conn_id, conn_request_no):
        self.method = method
        self.target = target
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = parts.query
        self.headers = headers
        self.body = body
        self.conn_id = conn_id
        self.conn_request_no = conn_request_no

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def record(self):
        return {"method": self.method, "target": self.target, "path": self.path,
                "query": self.query, "headers": list(self.headers), "body": self.body,
                "conn": self.conn_id, "conn_request": self.conn_request_no}


class Response:
    """trickle: seconds between the bytes of the answer (head and body), like a server on a
    broken link; None sends it at once."""

    def __init__(self, status=200, body=b"", content_type="application/json", headers=None,
                 close=False, cut_after=None, trickle=None, stall=None):
        """cut_after: send the head and only that many body bytes, then drop the connection
        (a connection lost in the middle of a body). stall: (bytes, seconds): send the head
        and that many body bytes, then one byte each STALL_TRICKLE seconds until the client
        closes the connection or the seconds have passed, then the rest."""
        self.cut_after = cut_after
        self.stall = stall
        self.status = status
        self.body = body.encode() if isinstance(body, str) else bytes(body)
        self.content_type = content_type
        self.headers = list(headers or [])
        self.close = close
        self.trickle = trickle


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def log_message(self, fmt, *args):
        log.debug("%s: " + fmt, self.server_ref.name, *args)

    def log_error(self, fmt, *args):
        if fmt.startswith("Request timed out"):
            self.server_ref.connections.append({"conn": self.conn_id, "event": "idle_timeout",
                                                "requests": self.conn_requests})
        self.log_message(fmt, *args)

    def _dispatch(self):
        srv = self.server_ref
        self.conn_requests += 1
        length = self.headers.get("Content-Length")
        body = b""
        if length is not None:
            try:
                n = int(length)
            except ValueError:
                n = -1
            if n < 0 or n > MAX_BODY:
                self.send_error(400, "bad Content-Length")
                self.close_connection = True
                return
            body = self.rfile.read(n)
        req = Request(self.command, self.path, list(self.headers.items()), body,
                      self.conn_id, self.conn_requests)
        if self.request_version == "HTTP/1.1" and req.header("Host") is None:
            # HTTP/1.1 requires the Host header: refused, as a front end refuses it.
            resp = Response(400, b"<html><body><h1>400 Bad Request</h1>Host header missing"
                                 b"</body></html>", content_type="text/html", close=True)
            if srv.refuse is not None:
                srv.refuse(srv.name, req, "no Host header")
        else:
            try:
                resp = srv.handler(req)
            except Exception:  # a broken handler must not kill the server
                log.exception("%s: handler failed", srv.name)
                resp = Response(500, b'{"error":"internal"}')
        rec = req.record()
        rec["status"] = resp.status
        srv.requests.append(rec)
        if resp.trickle is not None:
            self._trickle(resp)
            return
        headers = [("Date", email.utils.formatdate(usegmt=True))]
        if resp.content_type:
            headers.append(("Content-Type", resp.content_type))
        headers += resp.headers
        headers.append(("Content-Length", str(len(resp.body))))
        if srv.max_requests and self.conn_requests >= srv.max_requests:
            resp.close = True
            rec["last_on_connection"] = True
        if resp.close:
            headers.append(("Connection", "close"))
            self.close_connection = True
        status_line = "HTTP/1.1 %d %s\r\n" % (resp.status, self.responses.get(resp.status, ("X",))[0])
        if srv.fill_heads:
            head = filled_head(status_line, headers, self.conn_requests % 3)
        else:
            head = filled_head(status_line, headers, 2, max_headers=0, max_bytes=0)
        self.wfile.write(head)
        if resp.stall is not None:
            self._stall(resp)
            return
        if resp.cut_after is not None:
            self.wfile.write(resp.body[:resp.cut_after])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            srv.connections.append({"conn": self.conn_id, "event": "cut",
                                    "sent": min(resp.cut_after, len(resp.body)),
                                    "length": len(resp.body)})
            return
        if self.command != "HEAD":
            self.wfile.write(resp.body)
        self.wfile.flush()

    def _stall(self, resp):
        srv = self.server_ref
        sent, hold = resp.stall
        sent = min(sent, len(resp.body))
        self.wfile.write(resp.body[:sent])
        self.wfile.flush()
        srv.connections.append({"conn": self.conn_id, "event": "stall", "sent": sent, "length": len(resp.body)})
        start = time.monotonic()
        by = "server"
        while time.monotonic() - start < hold and sent < len(resp.body):
            # The client sends nothing in the middle of a body: readable means it closed its end.
            readable, _, _ = select.select([self.connection], [], [], STALL_TRICKLE)
            if readable:
                by = "client"
                break
            try:
                self.wfile.write(resp.body[sent:sent + 1])
                self.wfile.flush()
            except (OSError, ValueError):
                by = "client"
                break
            sent += 1
        srv.connections.append({"conn": self.conn_id, "event": "stall_end", "by": by,
                                "held": round(time.monotonic() - start, 3)})
        if by == "client":
            self.close_connection = True
            return
        try:
            self.wfile.write(resp.body[sent:])
            self.wfile.flush()
        except (OSError, ValueError):
            self.close_connection = True

    def _trickle(self, resp):
        """Writes the whole answer one byte at a time; ends when the client or the server
        closes the connection (a write then fails)."""
        self.close_connection = True
        data = ("HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (resp.status, resp.content_type, len(resp.body))).encode() + resp.body
        for i in range(len(data)):
            self.wfile.write(data[i:i + 1])
            self.wfile.flush()
            time.sleep(resp.trickle)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _dispatch


class HttpsService:
    """One HTTPS (or plain HTTP, tls_context None) listener on host, port 0 by default."""

    def __init__(self, name, handler, tls_context, host="127.0.0.1", port=0,
                 idle_timeout=IDLE_TIMEOUT, faults=None, max_requests=MAX_REQUESTS,
                 fill_heads=True, refuse=None):
        """max_requests: answers per connection, the last with "Connection: close" (0: no
        cap); fill_heads: every answer head has HEAD_HEADERS headers of about HEAD_BYTES bytes
        in total, names in varying case; refuse(service, request, reason): called for a
        request the service refuses (no Host header)."""
        self.name = name
        self.max_requests = max_requests
        self.fill_heads = fill_heads
        self.refuse = refuse
        # Seconds a kept-alive connection may stay idle before the service closes it.
        self.idle_timeout = idle_timeout
        self.faults = faults
        # Connection events: {"conn", "event": refused|idle_timeout|cut, ...}.
        self.connections = Recorder(name + ".connections")
        self.handler = handler
        self.tls_context = tls_context
        self.host = host
        self.requests = Recorder(name + ".requests")
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._running = threading.Event()
        self._conns = {}
        self._lock = threading.Lock()
        self._next_conn = 0
        self._thread = None

    @property
    def base_url(self):
        scheme = "https" if self.tls_context else "http"
        return "%s://%s:%d" % (scheme, self.host, self.port)

    def start(self):
        self._running.set()
        self._thread = threading.Thread(target=self._accept_loop, name=self.name, daemon=True)
        self._thread.start()
        return self

    def _accept_loop(self):
        accept_connections(self._sock, self._running, self._on_connection)

    def _on_connection(self, conn, addr):
        if self.faults is not None and self.faults.take("refuse_" + self.name,
                                                        service=self.name)[0]:
            # Reset at once: the client's connect or TLS handshake fails.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            self.connections.append({"conn": None, "event": "refused"})
            return
        with self._lock:
            if len(self._conns) >= MAX_CONNECTIONS:
                conn.close()
                return
            self._next_conn += 1
            cid = self._next_conn
            t = threading.Thread(target=self._serve, args=(conn, addr, cid),
                                 name="%s-%d" % (self.name, cid), daemon=True)
            self._conns[cid] = (conn, t)
        t.start()

    def _serve(self, conn, addr, cid):
        try:
            conn.settimeout(self.idle_timeout)
            # As web servers and CDNs do: an answer's head and body go out as written, not held
            # back for the client's delayed acknowledgement of the head.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls_context is not None:
                try:
                    conn = self.tls_context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    log.info("%s: TLS handshake from %s failed: %s", self.name, addr, e)
                    conn.close()
                    return
                with self._lock:
                    if cid in self._conns:
                        self._conns[cid] = (conn, self._conns[cid][1])
            handler_cls = type("H", (_Handler,), {"server_ref": self, "conn_id": cid,
                                                 "conn_requests": 0,
                                                 "timeout": self.idle_timeout})
            try:
                handler_cls(conn, addr, None)
            except (OSError, ssl.SSLError):
                pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            with self._lock:
                self._conns.pop(cid, None)

    def close_connections(self):
        with self._lock:
            conns = [c for c, _ in self._conns.values()]
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self._running.clear()
        try:
            self._sock.close()
        except OSError:
            pass
        if self._thread:
            self._thread.join(5)
        self.close_connections()
        deadline = time.monotonic() + 5
        with self._lock:
            threads = [t for _, t in self._conns.values()]
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
