#!/bin/sh
# Makes a throw-away CA and two server certificates signed by it in DIR:
#   ca.pem                      the CA the client is told to trust
#   server.pem / server.key     names localhost and 127.0.0.1
#   wronghost.pem / wronghost.key   names only wrong.invalid (for host-name checks)
set -eu
dir=$1
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Corvane Test CA" \
    -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
issue() {
    name=$1 san=$2
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$3" -keyout "$name.key" -out "$name.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
    quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.pem"
    rm -f "$name.csr" "$name.ext"
}
issue server "DNS:localhost,IP:127.0.0.1" localhost
issue wronghost "DNS:wrong.invalid" wrong.invalid
chmod 644 ./*.pem ./*.key
