"""What the extension exports, and what the repaired wheel carries and needs.

The symbol test runs against whichever kavro._core the tests import; the
checks of the wheel itself need the repaired wheel (KAVRO_WHEEL, else the
newest dist/kavro_core-*manylinux*.whl) or, for ldd, the installed wheel
(scripts/wheel_test.sh installs it into a fresh virtual environment).
"""

import importlib.metadata
import importlib.resources
import importlib.util
import json
import os
import re
import subprocess
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def extension_path():
    spec = importlib.util.find_spec("kavro._core")
    if spec is None or not spec.origin:
        pytest.skip("kavro._core is not importable")
    return Path(spec.origin)


def dynamic_symbols(path, *flags):
    out = subprocess.run(["nm", "-D", "--defined-only", *flags, str(path)],
                         capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def repaired_wheel():
    wheel = os.environ.get("KAVRO_WHEEL")
    if not wheel:
        found = sorted((ROOT / "dist").glob("kavro_core-*manylinux*.whl"), key=lambda p: p.stat().st_mtime)
        if not found:
            pytest.skip("no repaired wheel in dist/ (scripts/build.sh makes it)")
        wheel = found[-1]
    return Path(wheel)


def policy(tag):
    pytest.importorskip("auditwheel")
    text = importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text()
    for p in json.loads(text):
        if p["name"] == tag or tag in p.get("aliases", []):
            return p
    raise AssertionError(f"auditwheel knows no policy {tag}")


def test_extension_exports_only_its_init_function():
    symbols = dynamic_symbols(extension_path())
    assert [s[-1] for s in symbols] == ["PyInit__core"], symbols


def test_extension_asks_for_glibc_2_34_at_most_and_no_libstdcxx_version():
    # libstdc++ is linked in (GCC 12's shared one needs glibc 2.35 systems), and
    # nothing may pull in a newer glibc symbol (std::random_device does: arc4random,
    # glibc 2.36), or the wheel leaves RHEL 9 and Amazon Linux 2023 out.
    out = subprocess.run(["objdump", "-T", str(extension_path())], capture_output=True, text=True, check=True).stdout
    glibc = {tuple(map(int, v.split("."))) for v in re.findall(r"\bGLIBC_(\d+\.\d+)", out)}
    assert max(glibc) <= (2, 34), sorted(glibc)[-3:]
    assert re.findall(r"\bGLIBCXX_[\d.]+|\bCXXABI_[\d.]+", out) == []


def test_repaired_wheel_is_consistent_stripped_and_has_no_unique_symbols(tmp_path):
    wheel = repaired_wheel()
    tag = re.search(r"-(manylinux_\d+_\d+)_x86_64\.whl$", wheel.name)
    assert tag, f"not a manylinux wheel: {wheel.name}"
    pytest.importorskip("auditwheel")
    import sys
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)],
                          capture_output=True, text=True)
    assert show.returncode == 0, show.stderr
    text = " ".join(show.stdout.split())
    assert f'consistent with the following platform tag: "{tag.group(1)}_x86_64"' in text, show.stdout

    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        assert not [n for n in names if n.endswith(".debug")]
        z.extractall(tmp_path)
    elves = [tmp_path / n for n in names if n.endswith(".so") or ".so." in n]
    assert any(p.name.startswith("_core") for p in elves)
    for lib in elves:
        sections = subprocess.run(["readelf", "-SW", str(lib)], capture_output=True, text=True, check=True).stdout
        assert ".debug_info" not in sections, f"{lib.name} carries debug information"
        unique = [s[-1] for s in dynamic_symbols(lib) if len(s) >= 2 and s[-2] == "u"]
        assert unique == [], f"{lib.name} has GNU unique symbols: {unique[:5]}"


def test_repaired_wheel_metadata(tmp_path):
    # What pip and PyPI show: the extra that brings the sandbox's engine, the
    # licences (the project's and one per bundled or compiled-in package), the
    # users' description (docs/pypi.md) and the classifiers of pyproject.toml.
    wheel = repaired_wheel()
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = next(n for n in names if n.endswith(".dist-info/METADATA"))
        head, _, body = z.read(info).decode().partition("\n\n")
    dist_info = info.rsplit("/", 1)[0]
    fields = [tuple(line.split(": ", 1)) for line in head.splitlines() if ": " in line]
    values = lambda key: [v for k, v in fields if k == key]

    assert values("Provides-Extra") == ["sandbox"]
    (engine,) = [v for v in values("Requires-Dist") if v.startswith("wasmtime")]
    assert re.fullmatch(r"""wasmtime[<>=,0-9]+ ?; extra == ["']sandbox["']""", engine), engine
    assert values("License-Expression") == ["Apache-2.0"]
    licences = values("License-File")
    assert "LICENSE" in licences
    missing = [f for f in licences if f"{dist_info}/licenses/{f}" not in names]
    assert missing == [], missing
    packages = {f.removeprefix("debian/").removesuffix(".copyright") for f in licences if f.startswith("debian/")}
    assert {"libgrpc++1.51", "libprotobuf32", "libcurl4", "libstdc++-12-dev", "libasio-dev"} <= packages, packages
    assert values("Description-Content-Type") == ["text/markdown"]
    assert body.strip() == (ROOT / "docs" / "pypi.md").read_text().strip()
    classifiers = values("Classifier")
    assert "Typing :: Typed" in classifiers
    assert {f"Programming Language :: Python :: 3.{m}" for m in (11, 12, 13)} <= set(classifiers)


def test_project_metadata_speaks_to_users():
    # Checked in pyproject.toml itself, so that a change fails before any wheel
    # is built: the long description is the users' page, not the developers'
    # guide, and the classifiers name every version tested and the stubs.
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    description = (ROOT / project["readme"]).read_text()
    assert project["readme"] != "README.md"
    for developer_only in ("sanitiz", "scripts/", "ctest", "submission"):
        assert developer_only not in description.lower(), developer_only
    for shown in ("pip install kavro_core-", ".whl[sandbox]'", "```python", "docs/environment.md"):
        assert shown in description, shown
    lowest = re.fullmatch(r">=3\.(\d+)", project["requires-python"])
    assert lowest, project["requires-python"]
    versions = sorted(int(c.rsplit(".", 1)[1]) for c in project["classifiers"]
                      if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c))
    assert versions[0] == int(lowest.group(1)) and versions == list(range(versions[0], versions[-1] + 1))
    assert versions[-1] >= 13
    assert "Typing :: Typed" in project["classifiers"]


def test_installed_extension_needs_only_the_wheel_and_the_policy():
    ext = extension_path()
    libs_dir = ext.parent.parent / "kavro_core.libs"
    if not libs_dir.is_dir():
        pytest.skip("kavro._core is not from an installed repaired wheel")
    wheel_meta = importlib.metadata.distribution("kavro_core").read_text("WHEEL") or ""
    tag = re.search(r"^Tag: .*-(manylinux_\d+_\d+)_x86_64$", wheel_meta, re.M)
    assert tag, wheel_meta
    allowed = set(policy(tag.group(1))["lib_whitelist"])

    # The extension and the library it loads on the first HTTP request.
    outside = []
    for obj in [ext, *sorted(ext.parent.glob("lib*.so"))]:
        out = subprocess.run(["ldd", str(obj)], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            line = line.strip()
            assert "not found" not in line, f"{obj.name}:\n{out}"
            m = re.match(r"(\S+) => (\S+)", line)
            if not m:
                continue  # the vDSO and the dynamic loader itself
            soname, path = m.group(1), Path(m.group(2))
            if soname not in allowed and path.resolve().parent != libs_dir.resolve():
                outside.append(f"{obj.name}: {soname} => {path}")
    assert outside == [], "needed from outside the wheel:\n" + "\n".join(outside)


def test_import_leaves_libcurl_unloaded():
    # libcurl and its TLS, IDN, LDAP and SSH libraries load with the first HTTP
    # request, not with the module (sdk/sdk-python/curl/).
    import sys
    env = dict(os.environ)
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    code = ("import kavro._core\n"
            "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '.so' in l})))")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    loaded = r.stdout.splitlines()
    assert any("_core" in path for path in loaded), loaded
    assert [p for p in loaded if "libcurl" in p or "libkavro_curl" in p or "gnutls" in p] == []


def test_release_prints_the_sizes_the_readme_leaves_to_it():
    # The README names no figure a build changes (sizes, library counts): it
    # points at what scripts/release.sh prints through `wheel_tool.py sizes`.
    import sys
    wheel = repaired_wheel()
    with zipfile.ZipFile(wheel) as z:
        libs = [n for n in z.namelist() if n.startswith("kavro_core.libs/")]
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "wheel_tool.py"), "sizes", str(wheel)],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    size = r"\d+\.\d MB"
    assert re.search(rf"^wheel +{re.escape(wheel.name)}: {size}$", out, re.M), out
    assert re.search(rf"^extension +kavro/_core\.abi3\.so: {size} \({size} compressed\)$", out, re.M), out
    assert re.search(rf"^bundled +{len(libs)} libraries: {size} \({size} compressed\)$", out, re.M), out
    assert libs

    readme = (ROOT / "README.md").read_text()
    section = readme.split("\n## The wheel\n", 1)[1].split("\n## ", 1)[0]
    typed = re.findall(r"\b\d+(?:\.\d+)? ?[MG]B\b|\b\d+ (?:bundled |abseil )?libraries", section)
    assert typed == [], "figures of one build typed into the README's wheel section"
