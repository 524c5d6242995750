"""Steps of scripts/release.sh that rewrite a wheel.

  strip WHEEL --debug-dir DIR --out DIR
      Moves the debug information of every ELF file in the wheel to
      DIR/<file>.debug (linked back with .gnu_debuglink) and strips the file.
  unique WHEEL --out DIR
      Rebinds every GNU unique dynamic symbol (STB_GNU_UNIQUE) of the shared
      libraries in the wheel as a weak one. The dynamic loader binds a unique
      symbol by name across the whole process, whichever library defined it
      first: two copies of protobuf (ours and, say, grpcio-tools') would then
      share one copy of those objects although their layouts differ. As weak
      symbols they bind the ordinary way, inside the libraries the extension
      loads.
  licenses WHEEL --out DIR [--compiled-in PACKAGE ...]
      Adds the licences of what the wheel carries besides the project's own
      code to .dist-info/licenses/debian/ (one Debian copyright file per
      package) and names each in METADATA (License-File): the package of every
      library in kavro_core.libs/, found from the library's original name,
      and the packages compiled into the extension (static archives and
      header-only libraries), given by name.
  sizes WHEEL
      Prints the wheel's size, the extension's size and the bundled libraries.

The rewritten wheel gets a fresh RECORD.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

STB_WEAK = 2
STB_GNU_UNIQUE = 10


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def unpack(wheel, into):
    with zipfile.ZipFile(wheel) as z:
        z.extractall(into)
        for info in z.infolist():
            # zipfile drops the permission bits; keep the executable bit.
            mode = (info.external_attr >> 16) & 0o777
            if mode:
                os.chmod(os.path.join(into, info.filename), mode)
    return sorted(p for p in Path(into).rglob("*") if p.is_file())


def pack(root, wheel_name, out_dir, level=6):
    """Zips root into out_dir/wheel_name; the steps before the last write
    theirs at a low compression level (level=1), which saves most of the time.
    (Level 9 makes the final wheel 0.5 % smaller in three times as long.)"""
    root = Path(root)
    files = sorted(p for p in root.rglob("*") if p.is_file())
    record = next(p for p in files if p.name == "RECORD" and p.parent.name.endswith(".dist-info"))
    lines = []
    for p in files:
        rel = p.relative_to(root).as_posix()
        if p == record:
            continue
        data = p.read_bytes()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append(f"{rel},sha256={digest},{len(data)}")
    lines.append(f"{record.relative_to(root).as_posix()},,")
    record.write_text("\n".join(lines) + "\n")
    # The .dist-info directory goes last, as installers expect.
    files.sort(key=lambda p: (p.relative_to(root).parts[0].endswith(".dist-info"), p.relative_to(root).as_posix()))
    Path(out_dir).mkdir(parents=True, exist_ok=True)
    out = Path(out_dir) / wheel_name
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for p in files:
            info = zipfile.ZipInfo(p.relative_to(root).as_posix(), date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (p.stat().st_mode & 0o777 | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, p.read_bytes(), compresslevel=level)
    return out


def cmd_strip(args):
    debug_dir = Path(args.debug_dir)
    debug_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for p in unpack(args.wheel, tmp):
            if not is_elf(p):
                continue
            debug = debug_dir / (p.name + ".debug")
            subprocess.run(["objcopy", "--only-keep-debug", "--compress-debug-sections", str(p), str(debug)], check=True)
            subprocess.run(["strip", "--strip-unneeded", str(p)], check=True)
            # The link is by file name and checksum; gdb finds the file in the debug directory.
            subprocess.run(["objcopy", f"--add-gnu-debuglink={debug}", str(p)], check=True)
        pack(tmp, Path(args.wheel).name, args.out, level=1)


def rebind_unique(path):
    """Rewrites STB_GNU_UNIQUE dynamic symbols as STB_WEAK in place; returns their number."""
    from elftools.elf.elffile import ELFFile

    with open(path, "rb") as f:
        elf = ELFFile(f)
        dynsym = elf.get_section_by_name(".dynsym")
        if dynsym is None:
            return 0
        offset, entsize, count = dynsym["sh_offset"], dynsym["sh_entsize"], dynsym.num_symbols()
        info_at = 4 if elf.elfclass == 64 else 12  # st_info in Elf64_Sym / Elf32_Sym
    changed = 0
    with open(path, "r+b") as f:
        for i in range(count):
            f.seek(offset + i * entsize + info_at)
            info = f.read(1)[0]
            if info >> 4 == STB_GNU_UNIQUE:
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([(STB_WEAK << 4) | (info & 0xF)]))
                changed += 1
    return changed


def cmd_unique(args):
    with tempfile.TemporaryDirectory() as tmp:
        total = 0
        for p in unpack(args.wheel, tmp):
            if p.suffix == ".so" or ".so." in p.name:
                if is_elf(p):
                    total += rebind_unique(p)
        print(f"release: {total} unique symbols rebound as weak")
        pack(tmp, Path(args.wheel).name, args.out, level=1)


def system_library_paths():
    """soname -> path, from the dynamic loader's cache."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = {}
    for line in out.splitlines()[1:]:
        entry, sep, path = line.strip().partition(" => ")
        if sep and "x86-64" in entry:  # the wheel is for x86_64 only
            paths.setdefault(entry.split()[0], path)
    return paths


def owning_packages(paths):
    """path -> Debian package, for the paths dpkg knows, in one query (each
    query reads dpkg's whole file list)."""
    # Debian 12 merges /lib into /usr/lib, and dpkg's records name either.
    spellings = {}
    for path in paths:
        for p in {path, os.path.realpath(path)}:
            spellings[p] = path
            if p.startswith("/lib"):
                spellings["/usr" + p] = path
            elif p.startswith("/usr/lib"):
                spellings[p.removeprefix("/usr")] = path
    out = subprocess.run(["dpkg-query", "-S", *spellings], capture_output=True, text=True).stdout
    owners = {}
    for line in out.splitlines():
        package, _, path = line.partition(": ")
        if path in spellings:
            owners.setdefault(spellings[path], package.split(":")[0].split(",")[0])
    return owners


def cmd_licenses(args):
    with tempfile.TemporaryDirectory() as tmp:
        files = unpack(args.wheel, tmp)
        dist_info = next(p.parent for p in files if p.name == "METADATA" and p.parent.name.endswith(".dist-info"))
        system = system_library_paths()
        places = {}  # bundled file -> where its original may be
        for p in files:
            if p.parent.name != "kavro_core.libs":
                continue
            # auditwheel puts 8 hex digits before the first dot: libfoo-2.5.so.0
            # becomes libfoo-2-<hash>.5.so.0.
            m = re.match(r"^([^.]+)-[0-9a-f]{8}(\..+)$", p.name)
            original = m.group(1) + m.group(2) if m else p.name
            # The original file name (libfoo.so.1.2.3) or its soname (libfoo.so.1).
            places[p.name] = ([system[original]] if original in system else []) + [
                f"{d}/{original}" for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib")]
        owners = owning_packages([place for candidates in places.values() for place in candidates])
        packages = set(args.compiled_in)
        for name, candidates in places.items():
            package = next((owners[c] for c in candidates if c in owners), None)
            if package is None:
                sys.exit(f"licenses: no Debian package owns the original of {name} (looked at {candidates})")
            packages.add(package)
        out = dist_info / "licenses" / "debian"
        out.mkdir(parents=True, exist_ok=True)
        entries = []
        for package in sorted(packages):
            source = Path("/usr/share/doc") / package / "copyright"
            if not source.is_file():
                sys.exit(f"licenses: {source} is missing")
            shutil.copyfile(source, out / f"{package}.copyright")
            entries.append(f"License-File: debian/{package}.copyright")
        meta = dist_info / "METADATA"
        head, sep, body = meta.read_text().partition("\n\n")
        meta.write_text(head + "\n" + "\n".join(entries) + sep + body)
        print(f"release: licences of {len(packages)} bundled or compiled-in packages added")
        pack(tmp, Path(args.wheel).name, args.out)


def cmd_sizes(args):
    wheel = Path(args.wheel)
    with zipfile.ZipFile(wheel) as z:
        infos = z.infolist()
    ext = [i for i in infos if i.filename.startswith("kavro/_core")]
    libs = [i for i in infos if ".libs/" in i.filename]
    mb = 1024 * 1024
    print(f"wheel      {wheel.name}: {wheel.stat().st_size / mb:.1f} MB")
    for i in ext:
        print(f"extension  {i.filename}: {i.file_size / mb:.1f} MB ({i.compress_size / mb:.1f} MB compressed)")
    print(f"bundled    {len(libs)} libraries: {sum(i.file_size for i in libs) / mb:.1f} MB "
          f"({sum(i.compress_size for i in libs) / mb:.1f} MB compressed)")
    if args.verbose:
        for i in sorted(libs, key=lambda i: -i.file_size):
            print(f"    {i.file_size / mb:6.2f} MB  {i.filename.split('/')[-1]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("strip")
    s.add_argument("wheel")
    s.add_argument("--debug-dir", required=True)
    s.add_argument("--out", required=True)
    u = sub.add_parser("unique")
    u.add_argument("wheel")
    u.add_argument("--out", required=True)
    lic = sub.add_parser("licenses")
    lic.add_argument("wheel")
    lic.add_argument("--out", required=True)
    lic.add_argument("--compiled-in", nargs="*", default=[])
    z = sub.add_parser("sizes")
    z.add_argument("wheel")
    z.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    {"strip": cmd_strip, "unique": cmd_unique, "licenses": cmd_licenses, "sizes": cmd_sizes}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
