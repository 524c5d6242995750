"""A self-signed certificate for 127.0.0.1, for the tests of TLS peers."""

import subprocess

import pytest


def self_signed_cert(tmp_path):
    """Writes key.pem and cert.pem into tmp_path (skips the test when openssl
    cannot make them); returns both paths."""
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    gen = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        capture_output=True, timeout=60)
    if gen.returncode != 0:
        pytest.skip("openssl cannot make a test certificate")
    return key, cert
