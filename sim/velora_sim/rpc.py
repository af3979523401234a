"""Control channel for a simulator running in another process (for example inside a network
namespace): a UNIX socket that takes one JSON request per connection, {"path": "ap.logins.wait",
"args": [...], "kwargs": {...}}, calls that attribute path on the Simulator and answers
{"result": ...} or {"error": "..."}. Bytes travel as {"__bytes__": "<hex>"}.

SimProcess starts `python3 -m velora_sim` and offers the same attribute paths as the in-process
Simulator: proc.controller.hand_over(), proc.ap.logins.wait(username="simuser", timeout=10)."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from .util import accept_connections, log

MAX_REQUEST = 1 << 20


def encode(obj):
    if isinstance(obj, (bytes, bytearray)):
        return {"__bytes__": bytes(obj).hex()}
    if isinstance(obj, dict):
        return {str(k): encode(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple, set)):
        return [encode(v) for v in obj]
    if obj is None or isinstance(obj, (str, int, float, bool)):
        return obj
    return {"__repr__": repr(obj)}


def decode(obj):
    if isinstance(obj, dict):
        if set(obj) == {"__bytes__"}:
            return bytes.fromhex(obj["__bytes__"])
        return {k: decode(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [decode(v) for v in obj]
    return obj


def resolve(root, path):
    target = root
    for name in path.split("."):
        if not name or name.startswith("_"):
            raise AttributeError("attribute path %r is not allowed" % path)
        target = getattr(target, name)
    return target


class ControlServer:
    def __init__(self, sim, path):
        self.sim = sim
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            self._sock.bind(path)
        finally:
            os.umask(old)
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._running = threading.Event()
        self._thread = None

    def start(self):
        self._running.set()
        self._thread = threading.Thread(target=self._loop, name="control", daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        accept_connections(self._sock, self._running, self._on_connection)

    def _on_connection(self, conn, addr):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk or len(data) > MAX_REQUEST:
                        return
                    data += chunk
                req = json.loads(data)
                target = resolve(self.sim, req["path"])
                args = decode(req.get("args", []))
                kwargs = decode(req.get("kwargs", {}))
                result = target(*args, **kwargs) if callable(target) else target
                answer = {"result": encode(result)}
            except Exception as e:
                answer = {"error": "%s: %s" % (type(e).__name__, e), "type": type(e).__name__}
            try:
                conn.sendall(json.dumps(answer).encode() + b"\n")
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
        try:
            os.unlink(self.path)
        except OSError:
            pass


class RemoteError(Exception):
    pass


class _Remote:
    def __init__(self, proc, path):
        self._proc = proc
        self._path = path

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return _Remote(self._proc, self._path + "." + name)

    def __call__(self, *args, **kwargs):
        return self._proc.call(self._path, *args, **kwargs)

    def get(self):
        """The value of a non-callable attribute."""
        return self._proc.call(self._path)


def call(control_path, path, *args, **kwargs):
    timeout = float(kwargs.get("timeout") or 0) + 60.0
    req = json.dumps({"path": path, "args": encode(list(args)), "kwargs": encode(kwargs)})
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(control_path)
        s.sendall(req.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                raise RemoteError("simulator closed the control connection")
            data += chunk
    answer = json.loads(data)
    if "error" in answer:
        if answer.get("type") == "TimeoutError":
            raise TimeoutError(answer["error"])
        raise RemoteError(answer["error"])
    return decode(answer["result"])


class SimProcess:
    """The simulator in a child process. `args` are command-line options of `sim/run` (for
    example ["--ping-interval", "1"]); `prefix` runs it under another command (for example
    ["ip", "netns", "exec", "avr"]). The child's output goes to `log_path` (workdir/sim.log)."""

    def __init__(self, workdir, args=(), prefix=(), env=None, python="/usr/bin/python3",
                 start_timeout=60.0, log_path=None):
        self.workdir = workdir
        self.args = list(args)
        self.prefix = list(prefix)
        self.env = env
        self.python = python
        self.start_timeout = start_timeout
        self.log_path = log_path or os.path.join(workdir, "sim.log")
        self.control_path = os.path.join(workdir, "control.sock")
        self.status_path = os.path.join(workdir, "status.json")
        self.proc = None
        self.status = None

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        if os.path.exists(self.status_path):
            os.unlink(self.status_path)
        sim_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ if self.env is None else self.env)
        env["PYTHONPATH"] = sim_dir + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        cmd = self.prefix + [self.python, "-m", "velora_sim", "--workdir", self.workdir,
                             "--control", self.control_path, "--status-file", self.status_path]
        cmd += self.args
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT, env=env,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(self.status_path):
            if self.proc.poll() is not None:
                self._log.close()
                raise RuntimeError("simulator exited with %d during start (log: %s)"
                                   % (self.proc.returncode, self.log_path))
            if time.monotonic() > deadline:
                self.stop()
                raise TimeoutError("simulator did not start (log: %s)" % self.log_path)
            time.sleep(0.05)
        with open(self.status_path) as f:
            self.status = json.load(f)
        return self

    @property
    def settings_path(self):
        return self.status["settings_path"]

    def call(self, path, *args, **kwargs):
        return call(self.control_path, path, *args, **kwargs)

    def __getattr__(self, name):
        if name.startswith("_") or name in ("proc", "status"):
            raise AttributeError(name)
        return _Remote(self, name)

    def stop(self, timeout=10.0):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if getattr(self, "_log", None) and not self._log.closed:
            self._log.close()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
