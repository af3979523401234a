#!/bin/sh
# Test certificates for the TLS and HTTP client tests (EC P-256, well under a second).
#   sh mkcerts.sh OUTDIR
# OUTDIR gets:
#   ca.pem ca.key                 "Velora Test Root CA"
#   other-ca.pem other-ca.key     "Velora Other Test CA" (not in the test bundle)
#   sha1-ca.pem sha1-ca.key       "Velora SHA-1 Test Root CA", self-signed with SHA-1
#   server.pem/.key               localhost, signed by ca
#   wronghost.pem/.key            other.test only, signed by ca
#   otherca.pem/.key              localhost, signed by other-ca
#   sha1leaf.pem/.key             localhost, signed by ca with SHA-1
#   sha1chain.pem/.key            localhost, signed by sha1-ca with SHA-256, followed by sha1-ca
# mbedTLS 2.28 ignores IP subject alternative names, hence DNS:127.0.0.1 beside IP:127.0.0.1.
set -eu
D=$1
mkdir -p "$D"
cd "$D"

ca() { # name subject digest
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 3650 -"$3" -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() { # name ca san digest
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$1" 2>/dev/null
  printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature' 'extendedKeyUsage=serverAuth' \
    "subjectAltName=$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 825 \
    -"$4" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext" "$2.srl"
}

ca ca "Velora Test Root CA" sha256
ca other-ca "Velora Other Test CA" sha256
ca sha1-ca "Velora SHA-1 Test Root CA" sha1

LOCAL='DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1'
leaf server ca "$LOCAL" sha256
leaf wronghost ca 'DNS:other.test' sha256
leaf otherca other-ca "$LOCAL" sha256
leaf sha1leaf ca "$LOCAL" sha1
leaf sha1chain sha1-ca "$LOCAL" sha256
cat sha1-ca.pem >> sha1chain.pem

openssl verify -CAfile ca.pem server.pem >/dev/null
