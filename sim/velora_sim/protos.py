"""Loads the message schemas of proto/ for the simulator: protoc compiles them for Python into
a private directory at start-up, and every message class is reachable by its simple name."""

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
    return os.path.normpath(os.path.join(here, "..", "..", "proto"))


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
