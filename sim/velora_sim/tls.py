"""Test certificate authority of the simulator, made fresh at every start: a root, an
intermediate that signs the one server certificate of all HTTPS services (served with the
intermediate), many other roots, and the trusted roots as PEM (for curl and libcurl) and as
the daemon's trusted-root bundle (entries of raw subject name and public key, sorted by
name)."""

import datetime
import os
import ssl
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress


def _der_read(buf, pos):
    """Reads one DER element at pos; returns (tag, header_len, value_len)."""
    tag = buf[pos]
    first = buf[pos + 1]
    if first < 0x80:
        return tag, 2, first
    count = first & 0x7F
    if count == 0 or count > 4:
        raise ValueError("unsupported DER length")
    length = int.from_bytes(buf[pos + 2:pos + 2 + count], "big")
    return tag, 2 + count, length


def _der_children(buf, pos):
    """Yields (start, end) of every element inside the constructed element at pos."""
    _, hlen, vlen = _der_read(buf, pos)
    p = pos + hlen
    end = p + vlen
    while p < end:
        _, h, v = _der_read(buf, p)
        yield p, p + h + v
        p += h + v


def raw_names(cert_der):
    """Returns (issuer, subject) of a certificate as the raw DER bytes found in it."""
    tbs_start, _ = next(_der_children(cert_der, 0))
    fields = list(_der_children(cert_der, tbs_start))
    # tbsCertificate: [0] version (optional), serial, signature, issuer, validity, subject, ...
    i = 1 if cert_der[fields[0][0]] == 0xA0 else 0
    issuer = fields[i + 2]
    subject = fields[i + 4]
    return cert_der[issuer[0]:issuer[1]], cert_der[subject[0]:subject[1]]


def bundle_bytes(certs_der):
    """The daemon's bundle format: 2-byte count, then per entry 2-byte name length, 2-byte key
    length, raw subject name, SubjectPublicKeyInfo; entries sorted by name bytes."""
    entries = []
    for der in certs_der:
        _, subject = raw_names(der)
        spki = x509.load_der_x509_certificate(der).public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        entries.append((subject, spki))
    entries.sort(key=lambda e: e[0])
    out = bytearray(struct.pack(">H", len(entries)))
    for name, key in entries:
        out += struct.pack(">HH", len(name), len(key)) + name + key
    return bytes(out)


def parse_bundle(data):
    """Reads a bundle back into a list of (name, key) pairs; raises ValueError when malformed."""
    if len(data) < 2:
        raise ValueError("bundle too short")
    count = struct.unpack(">H", data[:2])[0]
    pos, out = 2, []
    for _ in range(count):
        if pos + 4 > len(data):
            raise ValueError("truncated entry header")
        nlen, klen = struct.unpack(">HH", data[pos:pos + 4])
        if pos + 4 + nlen + klen > len(data):
            raise ValueError("truncated entry")
        out.append((data[pos + 4:pos + 4 + nlen], data[pos + 4 + nlen:pos + 4 + nlen + klen]))
        pos += 4 + nlen + klen
    if pos != len(data):
        raise ValueError("trailing bytes")
    return out


# Other roots in the trusted-root bundle beside the test root, some named like it: a device
# must find the right one among many, sorted by name.
OTHER_ROOTS = 48


def _ca_cert(name, key, issuer_name, issuer_key, now, path_length):
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(issuer_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(issuer_key, hashes.SHA256()))


def _name(org, cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class TestCA:
    """Generates into directory `path`: a root CA, an intermediate CA signed by it, the server
    certificate signed by the intermediate (the server sends both), OTHER_ROOTS more roots,
    and the trusted roots (the test root and the others) as PEM and as the daemon's bundle."""

    def __init__(self, path, hosts=("localhost", "127.0.0.1"), other_roots=OTHER_ROOTS):
        self.path = path
        os.makedirs(path, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = _name("Velora Simulator", "Velora Simulator Test CA")
        self.ca_cert = _ca_cert(ca_name, self.ca_key, ca_name, self.ca_key, now, 1)
        self.intermediate_key = ec.generate_private_key(ec.SECP256R1())
        self.intermediate_cert = _ca_cert(_name("Velora Simulator", "Velora Simulator Issuing CA 2"),
                                          self.intermediate_key, ca_name, self.ca_key, now, 0)
        self.other_roots = []
        for i in range(other_roots):
            key = ec.generate_private_key(ec.SECP256R1())
            # Every fourth one shares the organisation and differs only in the common name.
            org = "Velora Simulator" if i % 4 == 0 else "Sim Trust Services %02d" % i
            name = _name(org, "Velora Simulator Test CA %d" % i if i % 4 == 0 else "Root R%d" % i)
            self.other_roots.append(_ca_cert(name, key, name, key, now, None))
        self.server_key = ec.generate_private_key(ec.SECP256R1())
        # DNS entries for every host, IP entries as well for the numeric ones: some TLS
        # libraries only look at DNS names, others only accept IP entries for addresses.
        sans = []
        for h in hosts:
            sans.append(x509.DNSName(h))
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                pass
        self.server_cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
            .issuer_name(self.intermediate_cert.subject)
            .public_key(self.server_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(self.intermediate_key, hashes.SHA256()))

        self.ca_der = self.ca_cert.public_bytes(serialization.Encoding.DER)
        self.ca_pem_path = os.path.join(path, "ca.pem")
        self.server_pem_path = os.path.join(path, "server.pem")
        self.server_key_path = os.path.join(path, "server.key")
        self.bundle_path = os.path.join(path, "x509_crt_bundle")
        roots = [self.ca_cert] + self.other_roots
        with open(self.ca_pem_path, "wb") as f:
            for c in roots:
                f.write(c.public_bytes(serialization.Encoding.PEM))
        with open(self.server_pem_path, "wb") as f:
            f.write(self.server_cert.public_bytes(serialization.Encoding.PEM))
            f.write(self.intermediate_cert.public_bytes(serialization.Encoding.PEM))
        fd = os.open(self.server_key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(self.server_key.private_bytes(serialization.Encoding.PEM,
                                                  serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
        with open(self.bundle_path, "wb") as f:
            f.write(bundle_bytes([c.public_bytes(serialization.Encoding.DER) for c in roots]))

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.server_pem_path, self.server_key_path)
        return ctx

    def client_context(self):
        ctx = ssl.create_default_context(cafile=self.ca_pem_path)
        return ctx
