"""Loads the simulator's own message schemas (sim/schemas/*.proto, written for the simulator and
independent of the daemon's files): protoc compiles them for Python into a private directory at
start-up, and every message class is reachable by its simple name."""

import glob
import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from google.protobuf.message import Message

_lock = threading.Lock()
_loaded = {}


def default_proto_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "schemas"))


class Schemas:
    """Message classes by simple name: schemas.Frame(), schemas["Track"]."""

    def __init__(self, modules):
        self._classes = {}
        self.modules = modules
        for mod in modules:
            for name in mod.DESCRIPTOR.message_types_by_name:
                cls = getattr(mod, name)
                self._classes[name] = cls
            for name, enum in mod.DESCRIPTOR.enum_types_by_name.items():
                for v in enum.values:
                    self._classes.setdefault("enum:" + v.name, v.number)

    def __getattr__(self, name):
        try:
            return self.__dict__["_classes"][name]
        except KeyError:
            raise AttributeError("no message %s in the schemas" % name) from None

    def __getitem__(self, name):
        return self._classes[name]

    def enum(self, value_name):
        return self._classes["enum:" + value_name]

    def names(self):
        return sorted(k for k in self._classes if not k.startswith("enum:"))


def _compile(proto_dir, out_dir):
    files = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    if not files:
        raise RuntimeError("no .proto files in %s" % proto_dir)
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc not found (install protobuf-compiler)")
    cmd = [protoc, "--python_out=" + out_dir, "-I", proto_dir]
    # Schemas that use inline nanopb options import nanopb.proto.
    for inc in ("/usr/lib/python3/dist-packages/proto", "/usr/share/nanopb/generator/proto"):
        if os.path.exists(os.path.join(inc, "nanopb.proto")):
            cmd += ["-I", inc]
    cmd += files
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if res.returncode != 0:
        raise RuntimeError("protoc failed: %s" % res.stderr.strip())
    return files


def load(proto_dir=None, cache_dir=None):
    """Compiles (once per process and schema content) and imports the schemas."""
    proto_dir = os.path.abspath(proto_dir or default_proto_dir())
    files = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    digest = hashlib.sha256()
    for f in files:
        digest.update(os.path.basename(f).encode() + b"\0")
        with open(f, "rb") as fh:
            digest.update(fh.read())
    key = digest.hexdigest()[:16]
    with _lock:
        if key in _loaded:
            return _loaded[key]
        out_dir = tempfile.mkdtemp(prefix="velora-sim-proto-", dir=cache_dir)
        try:
            _compile(proto_dir, out_dir)
            # Generated modules import each other by file name: make the directory importable
            # for the duration of the import, under a package-free name space of their own.
            sys.path.insert(0, out_dir)
            try:
                modules = []
                for f in files:
                    name = os.path.splitext(os.path.basename(f))[0] + "_pb2"
                    if name in sys.modules:
                        del sys.modules[name]
                    mod_spec = importlib.util.spec_from_file_location(name, os.path.join(out_dir, name + ".py"))
                    mod = importlib.util.module_from_spec(mod_spec)
                    sys.modules[name] = mod
                    mod_spec.loader.exec_module(mod)
                    modules.append(mod)
            finally:
                sys.path.remove(out_dir)
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
        schemas = Schemas(modules)
        _loaded[key] = schemas
        return schemas


def fill_required(msg):
    """Sets every unset required field (recursively) to its zero value, so that a message the
    simulator only partly fills still carries all fields a strict decoder asks for."""
    for field in msg.DESCRIPTOR.fields:
        if field.label != field.LABEL_REQUIRED:
            if field.type == field.TYPE_MESSAGE and field.label != field.LABEL_REPEATED \
                    and msg.HasField(field.name):
                fill_required(getattr(msg, field.name))
            elif field.type == field.TYPE_MESSAGE and field.label == field.LABEL_REPEATED:
                for sub in getattr(msg, field.name):
                    fill_required(sub)
            continue
        if field.type == field.TYPE_MESSAGE:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            fill_required(sub)
        elif not msg.HasField(field.name):
            if field.type in (field.TYPE_STRING,):
                setattr(msg, field.name, "")
            elif field.type == field.TYPE_BYTES:
                setattr(msg, field.name, b"")
            elif field.type == field.TYPE_BOOL:
                setattr(msg, field.name, False)
            else:
                setattr(msg, field.name, 0)
    return msg


def to_dict(msg):
    """The fields present in a message as a dict (bytes as lower-case hex), nested the same
    way; repeated fields become lists. Absent optional fields are absent from the dict."""
    out = {}
    for field, value in msg.ListFields():
        out[field.name] = _value(field, value)
    return out


def _value(field, value):
    if field.label == field.LABEL_REPEATED:
        return [_scalar(field, v) for v in value]
    return _scalar(field, value)


def _scalar(field, v):
    if isinstance(v, Message):
        return to_dict(v)
    if isinstance(v, bytes):
        return v.hex()
    return v


# -- raw wire checks -----------------------------------------------------------------------------
# Python's protobuf does not insist on required fields when parsing, so the messages the
# service requires fields in are checked on their raw bytes.

WT_VARINT, WT_I64, WT_LEN, WT_I32 = 0, 1, 2, 5


def _read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def raw_fields(data):
    """The top-level fields of an encoded message: {number: [(wire type, value)]}, where the
    value of a length-delimited field is its bytes. Raises ValueError when malformed."""
    data = bytes(data)
    out = {}
    pos = 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wt = key >> 3, key & 7
        if number == 0:
            raise ValueError("field number 0")
        if wt == WT_VARINT:
            value, pos = _read_varint(data, pos)
        elif wt == WT_LEN:
            n, pos = _read_varint(data, pos)
            if pos + n > len(data):
                raise ValueError("field %d runs past the end" % number)
            value, pos = data[pos:pos + n], pos + n
        elif wt in (WT_I64, WT_I32):
            n = 8 if wt == WT_I64 else 4
            if pos + n > len(data):
                raise ValueError("field %d runs past the end" % number)
            value, pos = data[pos:pos + n], pos + n
        else:
            raise ValueError("wire type %d of field %d" % (wt, number))
        out.setdefault(number, []).append((wt, value))
    return out


def check_raw(data, rules, path=""):
    """Checks an encoded message against `rules`, a dict {number: rule} of required fields,
    where a rule is "varint", "bytes", an int (bytes of exactly that length), "empty" (a
    zero-length sub-message), "packed1" (packed repeated field with exactly one varint) or a
    dict (a sub-message checked the same way). Returns the list of problems (empty: fine)."""
    try:
        fields = raw_fields(data)
    except ValueError as e:
        return ["%s: %s" % (path or "message", e)]
    problems = []
    for number, rule in rules.items():
        name = "%s%d" % (path + "." if path else "", number)
        got = fields.get(number)
        if not got:
            problems.append("field %s missing" % name)
            continue
        wt, value = got[-1]
        if rule == "varint":
            if wt != WT_VARINT:
                problems.append("field %s is not a varint" % name)
            continue
        if wt != WT_LEN:
            problems.append("field %s is not length-delimited" % name)
            continue
        if rule == "empty":
            if value:
                problems.append("field %s is not an empty message (%d bytes)" % (name, len(value)))
        elif rule == "packed1":
            try:
                v, end = _read_varint(value, 0)
                if end != len(value):
                    raise ValueError
            except ValueError:
                problems.append("field %s is not one packed varint" % name)
            if len(got) != 1:
                problems.append("field %s appears %d times" % (name, len(got)))
        elif isinstance(rule, int) and not isinstance(rule, bool):
            if len(value) != rule:
                problems.append("field %s has %d bytes, not %d" % (name, len(value), rule))
        elif isinstance(rule, dict):
            problems += check_raw(value, rule, name)
    return problems


# Required fields of the client's handshake and login messages.
HELLO_RULES = {10: {10: "varint", 30: "varint", 40: "varint"}, 30: "packed1",
               50: {10: {10: 96, 20: "varint"}}, 60: 16}
RESPONSE_RULES = {10: {10: {10: 20}}, 20: "empty", 30: "empty"}
LOGIN_RULES = {10: {10: "bytes", 20: "varint", 30: "bytes"},
               50: {10: "varint", 60: "varint", 90: "bytes", 100: "bytes"}}
