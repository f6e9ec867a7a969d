"""The stored form of the secret key, as an operator's tools would read or write it."""
import base64

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encrypt_sk(sk: str, crc: str) -> str:
    """"ENC(" + Base64 of AES-256 (crc as key) over sk blank-padded to 16 bytes + ")"."""
    data = sk.encode()
    if len(data) % 16:
        data += b" " * (16 - len(data) % 16)
    enc = Cipher(algorithms.AES(crc.encode()), modes.ECB()).encryptor()
    return "ENC(" + base64.b64encode(enc.update(data) + enc.finalize()).decode() + ")"


def decrypt_sk(stored: str, crc: str) -> str:
    assert stored.startswith("ENC(") and stored.endswith(")"), stored
    data = base64.b64decode(stored[4:-1])
    dec = Cipher(algorithms.AES(crc.encode()), modes.ECB()).decryptor()
    return (dec.update(data) + dec.finalize()).decode().rstrip(" ")


def conf_lines(install) -> list:
    return install.conf_file.read_bytes().decode().split("\r\n")


def conf_value(install, key: str):
    for line in conf_lines(install):
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    return None
