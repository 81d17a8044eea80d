#!/usr/bin/env python3
# RSASSA-PSS signatures (SHA-256, MGF1-SHA-256, salt 32, RSA-2048) with a
# chosen property, computed from the key's integers independently of the
# project's code. Salt number i is SHA-256("salt" || i as 4 bytes, big-endian),
# tried in order, so every answer is reproducible.
#   pss_search.py MODE N_HEX D_HEX DIGEST_HEX [INDEX]
# MODE: x30       a valid signature whose first byte is 0x30
#       x30-index the number of the first salt that gives one
#       plus_n    s + n for the first valid signature s for which it still
#                 fits in 256 bytes
#       at        the signature made with salt number INDEX
import hashlib
import math
import sys

mode, n, d = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3], 16)
digest = bytes.fromhex(sys.argv[4])


def mgf1(seed, length):
    out, c = b'', 0
    while len(out) < length:
        out += hashlib.sha256(seed + c.to_bytes(4, 'big')).digest()
        c += 1
    return out[:length]


def factor(n, e, d):
    # n's primes from the exponents (RFC 8017 does not need them; this is
    # only for speed: the searches take hundreds of signatures).
    k = d * e - 1
    t = 0
    while k % 2 == 0:
        k //= 2
        t += 1
    for g in range(2, 1000):
        y = pow(g, k, n)
        if y in (1, n - 1):
            continue
        for _ in range(t):
            x = y * y % n
            if x == 1:
                p = math.gcd(y - 1, n)
                return p, n // p
            if x == n - 1:
                break
            y = x
    raise SystemExit('cannot factor n')


P, Q = factor(n, 65537, d)
DP, DQ, QINV = d % (P - 1), d % (Q - 1), pow(Q, -1, P)


def private_op(m):
    mp, mq = pow(m, DP, P), pow(m, DQ, Q)
    return mq + Q * ((mp - mq) * QINV % P)


def sign(i):
    salt = hashlib.sha256(b'salt' + i.to_bytes(4, 'big')).digest()
    h = hashlib.sha256(b'\0' * 8 + digest + salt).digest()
    db = b'\0' * 190 + b'\x01' + salt
    masked = bytearray(x ^ y for x, y in zip(db, mgf1(h, 223)))
    masked[0] &= 0x7F
    return private_op(int.from_bytes(bytes(masked) + h + b'\xbc', 'big'))


if mode == 'at':
    print(sign(int(sys.argv[5])).to_bytes(256, 'big').hex())
    sys.exit(0)
for i in range(200000):
    s = sign(i)
    if mode in ('x30', 'x30-index') and s >> 2040 == 0x30:
        print(i if mode == 'x30-index' else s.to_bytes(256, 'big').hex())
        sys.exit(0)
    if mode == 'plus_n' and s + n < 1 << 2048:
        print((s + n).to_bytes(256, 'big').hex())
        sys.exit(0)
sys.exit(1)
