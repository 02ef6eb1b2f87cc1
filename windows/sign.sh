#!/usr/bin/env bash
# Test-signs the driver package: a code-signing certificate made for this build only (its key
# stays in WORK_DIR/signing, never in the tree), druvel.sys signed with it, and the catalog of
# druvel.sys and druvel.inf built and signed with it.
#
#   windows/sign.sh WORK_DIR DRIVER_SYS PACKAGE_DIR     (PACKAGE_DIR already holds druvel.inf)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$1/signing"
package="$3"
rm -rf "$work"
mkdir -p "$work"
chmod 700 "$work"

openssl req -x509 -newkey rsa:3072 -sha256 -days 30 -nodes -subj "/CN=Druvel test signing (this build only)" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -n "Druvel changed-block tracking" \
    -in "$2" -out "$package/druvel.sys" >/dev/null

# The catalog names the image by its Authenticode hash (the signature does not change it).
osslsigncode extract-data -h sha256 -in "$package/druvel.sys" -out "$work/druvel.sys.der" >/dev/null
python3 "$root/windows/catalog.py" "$work/catalog.der" druvel.sys="$work/druvel.sys.der" druvel.inf="$package/druvel.inf"
openssl cms -sign -binary -nodetach -nosmimecap -md sha256 -econtent_type 1.3.6.1.4.1.311.10.1 \
    -signer "$work/cert.pem" -inkey "$work/key.pem" -in "$work/catalog.der" -outform DER -out "$package/druvel.cat"

# The signature reads back and checks against the certificate, and the catalog names the image.
osslsigncode verify -CAfile "$work/cert.pem" -in "$package/druvel.sys" >"$work/verify-sys.log" 2>&1 ||
    { cat "$work/verify-sys.log" >&2; exit 1; }
osslsigncode verify -CAfile "$work/cert.pem" -catalog "$package/druvel.cat" -in "$package/druvel.sys" >"$work/verify-cat.log" 2>&1 ||
    { cat "$work/verify-cat.log" >&2; exit 1; }

# The certificate (not its key) goes with the package, to be trusted on the test machine.
cp "$work/cert.pem" "$package/druvel-test.cer"
echo "signed: druvel.sys and druvel.cat with a certificate made for this build ($(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2))"
