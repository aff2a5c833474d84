#!/usr/bin/python3
"""Firmware images of the camera for tests, and the device's key files.

  mkfw.py key DIR                 test key pairs and the device's key files
  mkfw.py build [options] OUT     a signed image (see --help of build)
  mkfw.py install ROOT IMAGE      the partitions a finished upgrade leaves
  mkfw.py inspect ROOT            which image the partitions hold

Image: a header (layout code, product magic, header length L, vendor, zone,
contents, signature least-significant byte first, HwID list), then from L the
bootloader, the device header, kernel, romfs, jffs2 data, the device header
once more and the extension block. RSA-2048 images are signed with RSA-PSS
(SHA-256, MGF1-SHA-256) whose salt begins with the AES-128 key and IV that
encrypt the image from offset 288 on; RSA-1024 images carry a PKCS#1 v1.5
signature over SHA-1(MD5(image)). Every multi-byte field is big-endian.
"""
import argparse
import base64
import hashlib
import os
import struct
import sys

from Cryptodome.Cipher import AES
from Cryptodome.Hash import SHA1, SHA256
from Cryptodome.PublicKey import RSA
from Cryptodome.Signature import pkcs1_15, pss

# Product data shared with the device (docs/product-data.md).
PRODUCT_MAGIC = b"ORVA FIRMWARE IMAGE\0"          # 20 bytes at image offset 4
PLAIN_MARKER = b"ORVA PLAIN IMAGE\0\0\0\0"        # image bytes 576..595 of an unencrypted image
EXT_MARKER = b"\x12\x34\x56\x78"
ZT_HEADER_LEN = 232
LAYOUT_2048 = 512
LAYOUT_1024 = 256
ISP_TYPE = 16

# Device header fields: name -> (offset, size); words big-endian.
ZT_FIELDS = {
    "tag_version": (0, 4), "magic_num": (4, 19), "load_addr": (24, 4), "entry_point": (28, 4),
    "vendor_id": (32, 2), "zone_code": (34, 2), "partition_num": (36, 4),
    "fac_boot_offset": (40, 4), "fac_boot_len": (44, 4), "fac_info_offset": (48, 4), "fac_info_len": (52, 4),
    "radio_offset": (56, 4), "radio_len": (60, 4), "config_offset": (64, 4), "config_len": (68, 4),
    "uboot_offset": (72, 4), "uboot_len": (76, 4), "zthead_offset": (80, 4), "zthead_len": (84, 4),
    "kernel_offset": (88, 4), "kernel_len": (92, 4), "romfs_offset": (96, 4), "romfs_len": (100, 4),
    "jffs2_offset": (104, 4), "jffs2_len": (108, 4), "factory_info_crc": (112, 16), "radio_crc": (128, 16),
    "uboot_crc": (144, 16), "firmware_crc": (160, 16), "fw_id": (176, 16), "fw_des": (192, 12),
    "fw_id_bl_num": (204, 4), "serviceCRC": (208, 16), "isVerified": (224, 1), "jffs2RealFsLen": (228, 4),
}
# Where the partitions sit in the device's flash (the header's offsets).
UBOOT_OFFSET = 0x0
ZTHEAD_OFFSET = 0x80000


def zt_pack(fields):
    b = bytearray(ZT_HEADER_LEN)
    for name, value in fields.items():
        off, size = ZT_FIELDS[name]
        if isinstance(value, int):
            b[off:off + size] = value.to_bytes(size, "big")
        else:
            v = bytes(value)[:size]
            b[off:off + len(v)] = v
    return bytes(b)


def zt_unpack(b):
    out = {}
    for name, (off, size) in ZT_FIELDS.items():
        raw = b[off:off + size]
        out[name] = int.from_bytes(raw, "big") if size in (1, 2, 4) and name != "magic_num" else raw
    return out


def pattern(n, seed):
    """Deterministic filler bytes that differ per part and per seed."""
    out = bytearray()
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return bytes(out[:n])


# ---- keys

def publickeyblob(key):
    """Microsoft PUBLICKEYBLOB of an RSA public key, Base64 on one line."""
    bits = key.n.bit_length()
    nbytes = (bits + 7) // 8
    blob = struct.pack("<BBHI", 6, 2, 0, 0xA400) + b"RSA1" + struct.pack("<II", bits, key.e)
    blob += key.n.to_bytes(nbytes, "little")
    return base64.b64encode(blob).decode() + "\n"


def pem_body(key):
    text = key.publickey().export_key("PEM").decode()
    return "".join(l for l in text.splitlines() if not l.startswith("-----")) + "\n"


def cmd_key(args):
    os.makedirs(args.dir, exist_ok=True)
    for bits, priv, pub, form in ((2048, "fw2048.pem", "firmware-pub-key.rsa2048key", publickeyblob),
                                  (1024, "fw1024.pem", "firmware-pub-key.pem", pem_body)):
        path = os.path.join(args.dir, priv)
        if os.path.exists(path) and not args.force:
            key = RSA.import_key(open(path, "rb").read())
        else:
            key = RSA.generate(bits)
            with open(path, "wb") as f:
                f.write(key.export_key("PEM"))
            with open(os.path.join(args.dir, priv.replace(".pem", ".pub.pem")), "wb") as f:
                f.write(key.publickey().export_key("PEM"))
        with open(os.path.join(args.dir, pub), "w") as f:
            f.write(form(key))


# ---- images

def ext_block(entries):
    """Marker, count, table of {type, length} from 8, data from 1024."""
    head = bytearray(1024)
    head[0:4] = EXT_MARKER
    head[4:8] = len(entries).to_bytes(4, "big")
    data = b""
    for i, (etype, payload) in enumerate(entries):
        head[8 + 8 * i:16 + 8 * i] = struct.pack(">II", etype, len(payload))
        data += payload
    return bytes(head) + data


def isp_block(data, name, version, sw, compress=1):
    h = bytearray(256)
    nm = name.encode()[:64]
    h[4:4 + len(nm)] = nm
    h[68:72] = compress.to_bytes(4, "big")
    h[72:76] = version.to_bytes(4, "big")
    h[76:80] = len(data).to_bytes(4, "big")
    h[80:96] = hashlib.md5(data).digest()
    s = sw.encode()[:64]
    h[96:96 + len(s)] = s
    return bytes(h) + data


def build_image(a):
    seed = (a.content_seed or a.fw_id).encode()
    uboot = pattern(a.uboot_len, b"uboot" + (a.uboot_seed.encode() if a.uboot_seed else seed))
    kernel = pattern(a.kernel_size, b"kernel" + seed)
    romfs = pattern(a.romfs_size, b"romfs" + seed)
    jffs2 = pattern(a.jffs2_size, b"jffs2" + seed)
    real = len(jffs2) if not a.jffs2_whole else 0
    jffs2_len = a.jffs2_len if a.jffs2_len is not None else max(len(kernel) + len(romfs), len(jffs2)) + 4096
    zt = zt_pack({
        "tag_version": 1, "magic_num": PRODUCT_MAGIC[:19], "vendor_id": a.vendor, "zone_code": a.zone,
        "partition_num": 9, "uboot_offset": UBOOT_OFFSET, "uboot_len": len(uboot),
        "zthead_offset": a.zthead_offset, "zthead_len": ZT_HEADER_LEN, "kernel_len": len(kernel),
        "romfs_len": len(romfs), "jffs2_len": jffs2_len, "jffs2RealFsLen": real,
        "uboot_crc": hashlib.md5(uboot).digest(), "firmware_crc": hashlib.md5(kernel + romfs).digest(),
        "fw_id": bytes.fromhex(a.fw_id), "fw_des": b"orva test", "isVerified": 1,
    })
    entries = []
    if a.isp_data is not None:
        data = open(a.isp_data, "rb").read()
        entries.append((ISP_TYPE, isp_block(data, a.isp_name, a.isp_version, a.isp_sw)))
    body = uboot + zt + kernel + romfs + (jffs2 if real else jffs2[:0]) + zt
    if not real:
        # Without a separate jffs2 length the writer takes jffs2_len bytes
        # from after the romfs.
        body = uboot + zt + kernel + romfs + pattern(jffs2_len, b"jffs2" + seed) + zt
    if not a.no_ext:
        body += ext_block(entries)
    if a.zt_set:
        fields = zt_unpack(zt)
        for item in a.zt_set:
            name, value = item.split("=", 1)
            fields[name] = int(value, 0)
        forged = zt_pack(fields)
        body = body[:len(uboot)] + forged + body[len(uboot) + len(forged):]
    contents = a.contents
    if entries and a.contents_auto:
        contents |= 0x1000
    rsa2048 = a.layout == LAYOUT_2048
    hwids = [bytes.fromhex(h) for h in a.hwid]
    count_at = 288 if rsa2048 else 160
    list_at = count_at + 18
    hlen = a.header_len if a.header_len is not None else list_at + 16 * len(hwids)
    head = bytearray(max(hlen, list_at + 16 * len(hwids)))
    head[0:4] = a.layout.to_bytes(4, "big")
    head[4:24] = PRODUCT_MAGIC
    head[24:26] = hlen.to_bytes(2, "big")
    head[26:28] = a.vendor.to_bytes(2, "big")
    head[28:30] = a.zone.to_bytes(2, "big")
    head[30:32] = contents.to_bytes(2, "big")
    head[count_at:count_at + 2] = (a.hwid_count if a.hwid_count is not None else len(hwids)).to_bytes(2, "big")
    for i, h in enumerate(hwids):
        head[list_at + 16 * i:list_at + 16 * (i + 1)] = h
    img = bytearray(bytes(head[:hlen]) + body)
    if a.truncate is not None:
        img = img[:a.truncate]
    if rsa2048:
        key = RSA.import_key(open(a.key2048, "rb").read())
        aes_key, iv = os.urandom(16), os.urandom(16)
        salt = aes_key + iv + os.urandom(max(0, a.salt_len - 32))
        salt = salt[:a.salt_len]
        if a.plain:
            img[576:596] = PLAIN_MARKER
        else:
            n = (len(img) - 288) // 16 * 16
            if n > 0:
                img[288:288 + n] = AES.new(aes_key, AES.MODE_CBC, iv).encrypt(bytes(img[288:288 + n]))
        img[32:288] = bytes(256)
        h = SHA256.new(bytes(img))
        sig = pss.new(key, salt_bytes=len(salt), rand_func=lambda n: salt[:n]).sign(h)
        img[32:32 + len(sig)] = sig[::-1]
    else:
        key = RSA.import_key(open(a.key1024, "rb").read())
        img[32:160] = bytes(128)
        md5 = hashlib.md5(bytes(img)).digest()
        sig = pkcs1_15.new(key).sign(SHA1.new(md5))
        img[32:32 + len(sig)] = sig[::-1]
    for off in a.flip:
        img[off] ^= 0x01
    return bytes(img)


def cmd_build(a):
    with open(a.out, "wb") as f:
        f.write(build_image(a))


# ---- partitions

PART_FILE = "/dev/flash/part{}.bin"


def part_path(root, n):
    return root + PART_FILE.format(n)


def write_part(root, n, data, offset=0):
    p = part_path(root, n)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    size = layout(root)[n]
    if not os.path.exists(p) or os.path.getsize(p) != size:
        with open(p, "wb") as f:
            f.write(b"\xff" * size)
    with open(p, "r+b") as f:
        f.seek(offset)
        f.write(data)


def read_part(root, n):
    p = part_path(root, n)
    if not os.path.exists(p):
        return b"\xff" * layout(root)[n]
    return open(p, "rb").read()


def layout(root):
    sizes = {}
    for line in open(root + "/etc/flash_layout"):
        w = line.split()
        if len(w) == 3 and w[0] == "part":
            sizes[int(w[1], 0)] = int(w[2], 0)
    return sizes


def decrypt_for_install(img, key2048):
    """The image as the device reads it: an RSA-2048 body decrypted with the
    key the PSS salt carries (recovered with the private key)."""
    if int.from_bytes(img[0:4], "big") != LAYOUT_2048:
        return img
    key = RSA.import_key(open(key2048, "rb").read())
    s = int.from_bytes(img[32:288][::-1], "big")
    k = (key.n.bit_length() + 7) // 8
    em = pow(s, key.e, key.n).to_bytes(k, "big")
    h = em[k - 33:k - 1]
    mask = b""
    c = 0
    while len(mask) < k - 33:
        mask += hashlib.sha256(h + c.to_bytes(4, "big")).digest()
        c += 1
    db = bytearray(x ^ y for x, y in zip(em[:k - 33], mask))
    db[0] &= 0x7F
    one = db.index(1)
    salt = bytes(db[one + 1:])
    out = bytearray(img)
    n = (len(out) - 288) // 16 * 16
    out[288:288 + n] = AES.new(salt[:16], AES.MODE_CBC, salt[16:32]).decrypt(bytes(out[288:288 + n]))
    return bytes(out)


def image_parts(img, uboot_len):
    L = int.from_bytes(img[24:26], "big")
    zt_at = L + uboot_len
    zt = img[zt_at:zt_at + ZT_HEADER_LEN]
    f = zt_unpack(zt)
    k_at = zt_at + f["zthead_len"]
    kernel = img[k_at:k_at + f["kernel_len"]]
    r_at = k_at + f["kernel_len"]
    romfs = img[r_at:r_at + f["romfs_len"]]
    j_at = r_at + f["romfs_len"]
    jlen = f["jffs2RealFsLen"] or f["jffs2_len"]
    return img[L:L + uboot_len], zt, kernel, romfs, img[j_at:j_at + jlen], f


def cmd_install(a):
    """The device's writes in its order: header backup, backup copy, header,
    kernel, romfs, jffs2 data (the bootloader before them when the image
    carries one). --steps N stops after N of them; --tear then writes the
    first half of the next one, as a cut in its middle leaves it."""
    img = decrypt_for_install(open(a.image, "rb").read(), a.key2048)
    uboot, zt, kernel, romfs, jffs2, f = image_parts(img, a.uboot_len)
    L = int.from_bytes(img[24:26], "big")
    zt_at = L + a.uboot_len
    if f["jffs2RealFsLen"]:
        backup = kernel + romfs
    else:
        backup = img[zt_at:zt_at + f["jffs2_len"]]
    writes = [(15, zt), (6, backup), (5, zt), (8, kernel), (14, romfs), (6, jffs2)]
    if int.from_bytes(img[30:32], "big") & 0x0100:
        writes.insert(0, (7, uboot))
    steps = len(writes) if a.steps is None else a.steps
    for n, data in writes[:steps]:
        write_part(a.root, n, data)
    if a.tear and steps < len(writes):
        n, data = writes[steps]
        write_part(a.root, n, data[:len(data) // 2])


def primary_ok(root):
    zt = read_part(root, 5)[:ZT_HEADER_LEN]
    f = zt_unpack(zt)
    if bytes(f["magic_num"]) != PRODUCT_MAGIC[:19]:
        return None
    k, r = f["kernel_len"], f["romfs_len"]
    kernel = read_part(root, 8)[:k]
    romfs = read_part(root, 14)[:r]
    if len(kernel) != k or len(romfs) != r or hashlib.md5(kernel + romfs).digest() != bytes(f["firmware_crc"]):
        return None
    return f


def backup_ok(root):
    zt = read_part(root, 15)[:ZT_HEADER_LEN]
    f = zt_unpack(zt)
    if bytes(f["magic_num"]) != PRODUCT_MAGIC[:19]:
        return None
    k, r = f["kernel_len"], f["romfs_len"]
    p6 = read_part(root, 6)
    at = 0 if f["jffs2RealFsLen"] else f["zthead_len"]
    if hashlib.md5(p6[at:at + k + r]).digest() != bytes(f["firmware_crc"]):
        return None
    return f


def cmd_inspect(a):
    """The boot rule of the device's bootloader: the primary (5, 8, 14), else
    the backup (15, 6)."""
    f = primary_ok(a.root)
    which = "primary"
    if f is None:
        f = backup_ok(a.root)
        which = "backup"
    if f is None:
        print("none")
        return 1
    print("%s fw_id %s" % (which, bytes(f["fw_id"]).hex().upper()))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("key")
    k.add_argument("dir")
    k.add_argument("--force", action="store_true", help="new key pairs even where some exist")
    b = sub.add_parser("build")
    b.add_argument("out")
    b.add_argument("--layout", type=lambda s: int(s, 0), default=LAYOUT_2048)
    b.add_argument("--key2048")
    b.add_argument("--key1024")
    b.add_argument("--fw-id", default="00112233445566778899AABBCCDDEE01")
    b.add_argument("--hwid", action="append", default=[])
    b.add_argument("--hwid-count", type=int, help="count field (default: the list's length)")
    b.add_argument("--header-len", type=int, help="header length field L")
    b.add_argument("--vendor", type=lambda s: int(s, 0), default=0)
    b.add_argument("--zone", type=lambda s: int(s, 0), default=0)
    b.add_argument("--contents", type=lambda s: int(s, 0), default=0x0700)
    b.add_argument("--contents-auto", action="store_true", help="set the ISP bit when an ISP block is given")
    b.add_argument("--zthead-offset", type=lambda s: int(s, 0), default=ZTHEAD_OFFSET)
    b.add_argument("--uboot-len", type=int, default=16384)
    b.add_argument("--content-seed", help="seed of the part contents (default: the fw_id)")
    b.add_argument("--uboot-seed", help="bootloader content seed (default: the fw_id)")
    b.add_argument("--kernel-size", type=int, default=20000)
    b.add_argument("--romfs-size", type=int, default=30000)
    b.add_argument("--jffs2-size", type=int, default=8000)
    b.add_argument("--jffs2-len", type=int)
    b.add_argument("--jffs2-whole", action="store_true", help="jffs2RealFsLen 0: the writer uses jffs2_len")
    b.add_argument("--salt-len", type=int, default=48)
    b.add_argument("--plain", action="store_true", help="unencrypted, with the plain-image marker")
    b.add_argument("--no-ext", action="store_true", help="without the extension block")
    b.add_argument("--isp-data")
    b.add_argument("--isp-name", default="C100_1.0")
    b.add_argument("--isp-version", type=int, default=2)
    b.add_argument("--isp-sw", default="1.0.0")
    b.add_argument("--zt-set", action="append", default=[], metavar="FIELD=VALUE",
                   help="override a word of the embedded device header after the body is laid out")
    b.add_argument("--truncate", type=int, help="cut the image to this many bytes before signing")
    b.add_argument("--flip", type=int, action="append", default=[], help="flip a byte after signing")
    i = sub.add_parser("install")
    i.add_argument("root")
    i.add_argument("image")
    i.add_argument("--key2048", required=True, help="private key (the body key comes from the salt)")
    i.add_argument("--uboot-len", type=int, default=16384)
    i.add_argument("--steps", type=int, help="only the first N writes")
    i.add_argument("--tear", action="store_true", help="and the next one half-way")
    s = sub.add_parser("inspect")
    s.add_argument("root")
    a = p.parse_args()
    if a.cmd == "key":
        cmd_key(a)
    elif a.cmd == "build":
        cmd_build(a)
    elif a.cmd == "install":
        cmd_install(a)
    elif a.cmd == "inspect":
        return cmd_inspect(a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
