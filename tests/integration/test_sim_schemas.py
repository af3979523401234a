"""The simulator's own message schemas (sim/schemas) against the daemon's (proto/), field by
field.

The simulator keeps schemas of its own, written from the service's message layout, so that a
wrong field number or type in proto/ is not mirrored on both sides of every test. This check
compiles both sets with protoc into descriptor sets and compares every message by its simple
name: the set of fields, and for each field its name, number, type (the message type by simple
name), label, packing and default. Any difference fails with the message and field named.
"""
import glob
import os
import shutil
import subprocess
import tempfile

import pytest
from google.protobuf import descriptor_pb2

SOURCE = os.environ.get("VELORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
DAEMON_DIR = os.path.join(SOURCE, "proto")
SIM_DIR = os.path.join(SOURCE, "sim", "schemas")

F = descriptor_pb2.FieldDescriptorProto
TYPE_NAMES = {v: k[len("TYPE_"):].lower() for k, v in F.Type.items()}
LABEL_NAMES = {v: k[len("LABEL_"):].lower() for k, v in F.Label.items()}
# Scalar types a repeated field may carry packed.
PACKABLE = {F.TYPE_DOUBLE, F.TYPE_FLOAT, F.TYPE_INT64, F.TYPE_UINT64, F.TYPE_INT32,
            F.TYPE_FIXED64, F.TYPE_FIXED32, F.TYPE_BOOL, F.TYPE_UINT32, F.TYPE_ENUM,
            F.TYPE_SFIXED32, F.TYPE_SFIXED64, F.TYPE_SINT32, F.TYPE_SINT64}


def descriptor_set(proto_dir):
    """The FileDescriptorSet of every .proto file in proto_dir, compiled by protoc."""
    files = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    assert files, "no .proto files in %s" % proto_dir
    with tempfile.TemporaryDirectory() as out:
        path = os.path.join(out, "set.pb")
        subprocess.run(["protoc", "-I", proto_dir, "--descriptor_set_out=" + path] + files,
                       check=True, capture_output=True, timeout=60)
        fds = descriptor_pb2.FileDescriptorSet()
        with open(path, "rb") as f:
            fds.ParseFromString(f.read())
    return fds


def messages(fds):
    """{simple message name: {field number: description}} over all files, nested messages
    named Outer.Inner."""
    out = {}

    def walk(msg, prefix):
        name = prefix + msg.name
        assert name not in out, "message %s defined twice" % name
        out[name] = {f.number: describe(f) for f in msg.field}
        for sub in msg.nested_type:
            walk(sub, name + ".")

    for fd in fds.file:
        for msg in fd.message_type:
            walk(msg, "")
    return out


def describe(f):
    """What the wire and a decoder see of one field."""
    packed = f.label == F.LABEL_REPEATED and f.type in PACKABLE and f.options.packed
    kind = TYPE_NAMES[f.type]
    if f.type in (F.TYPE_MESSAGE, F.TYPE_ENUM):
        # Packages differ on purpose: the type is compared by its simple name.
        kind += " " + f.type_name.rsplit(".", 1)[-1]
    return {"name": f.name, "type": kind, "label": LABEL_NAMES[f.label], "packed": packed,
            "default": f.default_value if f.HasField("default_value") else None}


def compare(daemon, sim):
    """The differences between two {message: {number: description}} maps, one text each."""
    problems = []
    for name in sorted(set(daemon) | set(sim)):
        if name not in sim:
            problems.append("message %s: in proto/ only" % name)
            continue
        if name not in daemon:
            problems.append("message %s: in sim/schemas only" % name)
            continue
        d, s = daemon[name], sim[name]
        for number in sorted(set(d) | set(s)):
            if number not in s:
                problems.append("%s field %d (%s): in proto/ only" % (name, number, d[number]["name"]))
            elif number not in d:
                problems.append("%s field %d (%s): in sim/schemas only" % (name, number, s[number]["name"]))
            else:
                for key in ("name", "type", "label", "packed", "default"):
                    if d[number][key] != s[number][key]:
                        problems.append("%s field %d (%s): %s is %r in proto/, %r in sim/schemas"
                                        % (name, number, d[number]["name"], key, d[number][key],
                                           s[number][key]))
    return problems


pytestmark = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc not installed")


def test_sim_schemas_are_its_own_files():
    """Not a copy: no file of sim/schemas has the content of a file of proto/."""
    daemon = {open(p, "rb").read() for p in glob.glob(os.path.join(DAEMON_DIR, "*.proto"))}
    for p in glob.glob(os.path.join(SIM_DIR, "*.proto")):
        assert open(p, "rb").read() not in daemon, "%s is a copy of a daemon schema" % p
    names = {os.path.basename(p) for p in glob.glob(os.path.join(DAEMON_DIR, "*.proto"))}
    assert not names & {os.path.basename(p) for p in glob.glob(os.path.join(SIM_DIR, "*.proto"))}


def test_daemon_and_sim_schemas_agree_field_by_field():
    problems = compare(messages(descriptor_set(DAEMON_DIR)), messages(descriptor_set(SIM_DIR)))
    assert not problems, "schemas differ:\n" + "\n".join(problems)


@pytest.mark.parametrize("edit, expected", [
    (("optional sint32 number = 65;", "optional sint32 number = 66;"),
     ["Episode field 65 (number): in proto/ only", "Episode field 66 (number): in sim/schemas only"]),
    (("optional sint32 duration = 7;\n  repeated Restriction",
      "optional int32 duration = 7;\n  repeated Restriction"),
     ["Track field 7 (duration): type is 'sint32' in proto/, 'int32' in sim/schemas"]),
    (("repeated int64 int_value = 2 [packed = true];", "repeated int64 int_value = 2;"),
     ["Capability field 2 (int_value): packed is True in proto/, False in sim/schemas"]),
    (("required bytes hmac = 10;", "optional bytes hmac = 10;"),
     ["LoginCryptoDiffieHellmanResponse field 10 (hmac): label is 'required' in proto/, "
      "'optional' in sim/schemas"]),
    (("optional uint32 typ = 5 [default = 1];", "optional uint32 typ = 5;"),
     ["Frame field 5 (typ): default is '1' in proto/, None in sim/schemas"]),
])
def test_a_difference_fails_naming_message_and_field(tmp_path, edit, expected):
    """The check itself: one changed field in a copy of the simulator's schemas is reported
    with its message and field."""
    old, new = edit
    changed = 0
    for p in glob.glob(os.path.join(SIM_DIR, "*.proto")):
        text = open(p).read()
        if old in text:
            text = text.replace(old, new)
            changed += 1
        (tmp_path / os.path.basename(p)).write_text(text)
    assert changed == 1
    problems = compare(messages(descriptor_set(DAEMON_DIR)), messages(descriptor_set(str(tmp_path))))
    assert problems == expected
