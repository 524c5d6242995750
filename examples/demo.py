"""Imports the native core and shows what it registers."""
import kavro._core as core

names = list(core.__all__)
print(f"kavro._core loaded from {core.__file__}")
print(f"{len(names)} registered names:")
for name in names:
    obj = getattr(core, name)
    kind = type(obj).__name__
    sig = getattr(obj, "__text_signature__", None) or ""
    print(f"  {name:<32} {kind:<20} {sig}")
