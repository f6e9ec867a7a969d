"""A certificate authority made at test time, and server certificates it signs.

Run on its own to write a CA and a server certificate into a directory:
    python3 certs.py OUTDIR [--name localhost] [--ip 127.0.0.1]
which leaves OUTDIR/ca.pem, OUTDIR/server.pem and OUTDIR/server.key.
"""
import argparse
import datetime
import ipaddress
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_ONE_DAY = datetime.timedelta(days=1)


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TestCA:
    """A self-signed CA; issue() makes server certificates for given names and addresses."""

    __test__ = False  # not a pytest test class

    def __init__(self, common_name: str = "tessera test CA"):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name))
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - _ONE_DAY)
            .not_valid_after(now + 30 * _ONE_DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                         crl_sign=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False,
                                         decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()),
                           critical=False)
            .sign(self.key, hashes.SHA256())
        )

    @property
    def cert_pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, names=("localhost",), ips=("127.0.0.1",), expired=False):
        """Returns (certificate PEM, key PEM) of a server certificate with these SANs; an
        expired one ended a day ago."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        sans = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i))
                                                    for i in ips]
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(names[0] if names else ips[0]))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - (31 if expired else 1) * _ONE_DAY)
            .not_valid_after(now + (-1 if expired else 30) * _ONE_DAY)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                self.key.public_key()), critical=False)
            .sign(self.key, hashes.SHA256())
        )
        return cert.public_bytes(serialization.Encoding.PEM), _key_pem(key)

    def write_server_files(self, directory, stem="server", names=("localhost",),
                           ips=("127.0.0.1",), expired=False):
        """Writes <stem>.pem and <stem>.key into directory; returns their paths."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        cert_pem, key_pem = self.issue(names, ips, expired)
        cert_path, key_path = directory / f"{stem}.pem", directory / f"{stem}.key"
        cert_path.write_bytes(cert_pem)
        key_path.write_bytes(key_pem)
        key_path.chmod(0o600)
        return cert_path, key_path

    def write_ca(self, path) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.cert_pem)
        return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--name", action="append", help="DNS name (default localhost)")
    parser.add_argument("--ip", action="append", help="IP address (default 127.0.0.1)")
    args = parser.parse_args()
    ca = TestCA()
    ca.write_ca(Path(args.outdir) / "ca.pem")
    ca.write_server_files(args.outdir, names=tuple(args.name or ["localhost"]),
                          ips=tuple(args.ip or ["127.0.0.1"]))
    print(f"wrote {args.outdir}/ca.pem, server.pem, server.key")


if __name__ == "__main__":
    main()
