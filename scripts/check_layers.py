#!/usr/bin/env python3
"""Checks that each folder of sdk/sdk-core/src and of the extension module
includes only what it declares.

The layer table lives in sdk/sdk-core/CMakeLists.txt (the module's two lines
in sdk/sdk-python/CMakeLists.txt); configure writes it out resolved as
<build dir>/kavro_layers.txt, one line per folder:

    <folder>: <folders it uses> | <third-party CMake targets it links>

A core folder is named as it sits under sdk/sdk-core/src ("lm"); a folder of
the module by its path under sdk/ ("sdk-python/binding"), and other lines
name it by its last part ("binding"). A folder may include headers of its
own, of the foundation (its folders and the top-level headers such as
"error.h"), and of the folders it names; a folder's own headers included
without a folder ("types.h") are not checked. A header of a known
third-party library (LIBRARY_PREFIXES, the CPython API among them) may be
included only by a folder that links that library, or when the foundation
links it. Headers of unknown origin (the C and C++ libraries, POSIX) are not
checked.

Usage: check_layers.py --layers <build dir>/kavro_layers.txt --src sdk/sdk-core/src
Prints one line per undeclared include and exits 1 when there is any.
"""
import argparse
import pathlib
import re
import sys

# Include prefixes of the third-party libraries, by CMake target.
LIBRARY_PREFIXES = {
    "kavro_proto": ("api/", "opentelemetry/", "google/protobuf/", "grpc/", "grpcpp/", "absl/"),
    "CURL::libcurl": ("curl/",),
    "OpenSSL::SSL": ("openssl/",),
    "OpenSSL::Crypto": ("openssl/",),
    "PkgConfig::RE2": ("re2/",),
    "kavro_asio": ("asio/", "asio.hpp"),
    "fmt::fmt": ("fmt/",),
    "nlohmann_json::nlohmann_json": ("nlohmann/",),
    "kavro_utf8proc": ("utf8proc.h",),
    "SQLite3::SQLite3": ("sqlite3.h",),
    "Python::SABIModule": ("Python.h",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def read_layers(path):
    layers = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, rest = line.split(":", 1)
        folders, _, libs = rest.partition("|")
        layers[name.strip()] = (set(folders.split()), set(libs.split()))
    if "foundation" not in layers:
        raise SystemExit(f"{path}: no foundation line")
    return layers


def prefixes_of(libs):
    out = set()
    for lib in libs:
        out.update(LIBRARY_PREFIXES.get(lib, ()))
    return out


def check(layers, src):
    src = pathlib.Path(src)
    sdk = src.parent.parent
    foundation_dirs, foundation_libs = layers["foundation"]
    # Folder name as includes and lines use it -> its directory.
    folders = {p.name: p for p in src.iterdir() if p.is_dir()}
    module_lines = [name for name in layers if "/" in name]
    problems = []
    for name in module_lines:
        path = sdk / name
        if not path.is_dir():
            problems.append(f"{name}: in the layer table but not a folder")
            continue
        folders[path.name] = path
    all_prefixes = prefixes_of(LIBRARY_PREFIXES)
    for folder in sorted(folders):
        line = next((n for n in module_lines if n.rsplit("/", 1)[-1] == folder), folder)
        if folder in foundation_dirs:
            # The foundation uses only itself; its folders may use each other.
            allowed_dirs, libs = set(foundation_dirs), set(foundation_libs)
        elif line in layers:
            declared, libs = layers[line]
            allowed_dirs = {folder} | set(foundation_dirs) | declared
            libs = libs | foundation_libs
        else:
            problems.append(f"src/{folder}: not in the layer table")
            continue
        allowed_prefixes = prefixes_of(libs)
        root = folders[folder]
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".cc", ".hpp", ".cpp"):
                continue
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                head = header.split("/", 1)[0]
                rel = path.relative_to(src.parent if line == folder else sdk)
                if "/" in header and head in folders:
                    if head not in allowed_dirs:
                        problems.append(f"{rel}: includes {header} but {line} does not declare {head}")
                    continue
                owned = [p for p in all_prefixes if header.startswith(p)]
                if owned and not any(header.startswith(p) for p in allowed_prefixes):
                    problems.append(f"{rel}: includes {header} from a library {line} does not link")
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", required=True, help="kavro_layers.txt written by configure")
    parser.add_argument("--src", required=True, help="the sdk/sdk-core/src folder")
    args = parser.parse_args(argv)
    problems = check(read_layers(args.layers), args.src)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
