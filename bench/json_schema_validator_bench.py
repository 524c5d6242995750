"""The json_schema scorer on a model-library-style schema (pydantic's output
for a nested order model: "$defs" and "$ref", nested objects, arrays, enums,
patterns, optional fields as anyOf with null) against valid outputs of about
1 KB and 100 KB, given as JSON text as a model returns them:

  cached    the same schema every call (compiled once, found in the cache)
  per-call  a distinct schema every call (compiled every call)

Candidates, each in its own process (two builds of the extension cannot share
one), interleaved with the order alternating per round:
  - this build (KAVRO_BUILD_DIR, else the installed kavro);
  - another build, e.g. of the commit before (--baseline BUILD_DIR);
  - `jsonschema_rs` (when installed) on its best path: a validator built
    once (cached) or per call, instance read with json.loads.
Reported: median and spread (min-max) of the wall time per call over the
rounds, and the process CPU time per call.

    KAVRO_BUILD_DIR=$PWD/build/ci python bench/json_schema_validator_bench.py \
        --baseline ../62-base/build/ci --rounds 7
"""

import argparse
import json
import os
import resource
import statistics
import sys
import time

import build_dir  # noqa: F401  (KAVRO_BUILD_DIR first on sys.path)


def model_schema():
    from enum import Enum
    from typing import Annotated, Optional

    from pydantic import BaseModel, Field

    class Country(str, Enum):
        de = "DE"
        fr = "FR"
        us = "US"
        jp = "JP"

    class Status(str, Enum):
        pending = "pending"
        shipped = "shipped"
        delivered = "delivered"

    class Address(BaseModel):
        street: Annotated[str, Field(min_length=1, max_length=200)]
        city: str
        zip: Annotated[str, Field(pattern=r"^[0-9]{5}$")]
        country: Country

    class Customer(BaseModel):
        name: Annotated[str, Field(min_length=1)]
        email: Annotated[str, Field(pattern=r"^[^@\s]+@[^@\s]+\.[a-z]{2,}$")]
        address: Address
        vip: bool = False

    class Item(BaseModel):
        sku: Annotated[str, Field(pattern=r"^[A-Z]{3}-[0-9]{4}$")]
        name: str
        quantity: Annotated[int, Field(ge=1, le=1000)]
        price: Annotated[float, Field(ge=0)]
        tags: list[str] = []
        status: Status
        note: Optional[str] = None

    class Order(BaseModel):
        id: Annotated[str, Field(pattern=r"^ord_[0-9a-f]{16}$")]
        customer: Customer
        items: list[Item]
        shipping: Optional[Address] = None
        total: Annotated[float, Field(ge=0)]

    return Order.model_json_schema()


def output(items):
    def item(i):
        return {"sku": f"ABC-{i % 10000:04d}", "name": f"Item number {i}", "quantity": 1 + i % 5,
                "price": 9.99 + i, "tags": ["red", "sale"][: i % 3], "status": ["pending", "shipped"][i % 2],
                "note": None if i % 2 else "fragile"}
    address = {"street": "1 Main Street", "city": "Springfield", "zip": "12345", "country": "US"}
    return json.dumps({"id": "ord_0123456789abcdef",
                       "customer": {"name": "Ada", "email": "ada@example.com", "address": address, "vip": True},
                       "items": [item(i) for i in range(items)], "shipping": address, "total": 123.45})


def cases():
    small, large = output(3), output(560)
    return {"1KB": small, "100KB": large}


def child(kind):
    """Runs `kind` ("kavro" or "rs"), answering "case mode n" lines with its
    wall and CPU seconds."""
    schema = model_schema()
    texts = cases()
    if kind == "kavro":
        from kavro._core import eval as ev

        def cached(text, n):
            si = ev.ScorerInput(text)
            for _ in range(n):
                r = ev.json_schema(si, schema)
            assert r.passed, r.explanation

        def per_call(text, n, schemas):
            si = ev.ScorerInput(text)
            for s in schemas[:n]:
                r = ev.json_schema(si, s)
            assert r.passed, r.explanation
    else:
        import jsonschema_rs
        validator = jsonschema_rs.validator_for(schema)

        def cached(text, n):
            for _ in range(n):
                ok = validator.is_valid(json.loads(text))
            assert ok

        def per_call(text, n, schemas):
            for s in schemas[:n]:
                ok = jsonschema_rs.validator_for(s).is_valid(json.loads(text))
            assert ok
    for line in sys.stdin:
        case, mode, n = line.split()
        n = int(n)
        schemas = [dict(schema, title=f"Order{time.perf_counter_ns()}_{i}") for i in range(n)] if mode == "per-call" else None
        cpu, wall = time.process_time(), time.perf_counter()
        if mode == "cached":
            cached(texts[case], n)
        else:
            per_call(texts[case], n, schemas)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        print(json.dumps({"wall": wall / n, "cpu": cpu / n}), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--child")
    p.add_argument("--baseline", help="build dir of the extension to compare with")
    p.add_argument("--rounds", type=int, default=7)
    args = p.parse_args()
    if args.child:
        return child(args.child)
    from interleave import CommandedProcess

    here = os.path.abspath(__file__)
    procs = {"kavro": CommandedProcess([here, "--child", "kavro"], dict(os.environ), "kavro")}
    if args.baseline:
        env = dict(os.environ, KAVRO_BUILD_DIR=os.path.abspath(args.baseline))
        procs["kavro (baseline)"] = CommandedProcess([here, "--child", "kavro"], env, "baseline")
    try:
        import jsonschema_rs  # noqa: F401
        procs["jsonschema_rs"] = CommandedProcess([here, "--child", "rs"], dict(os.environ), "jsonschema_rs")
    except ImportError:
        pass
    print(f"load: {os.getloadavg()}")
    plan = {("1KB", "cached"): 4000, ("100KB", "cached"): 60, ("1KB", "per-call"): 400, ("100KB", "per-call"): 40}
    try:
        for (case, mode), n in plan.items():
            for proc in procs.values():  # warm-up
                proc.command(f"{case} {mode} {max(1, n // 10)}")
            results = {name: ([], []) for name in procs}
            names = list(procs)
            for r in range(args.rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    time.sleep(0.1)
                    got = procs[name].command(f"{case} {mode} {n}")
                    results[name][0].append(got["wall"])
                    results[name][1].append(got["cpu"])
            print(f"{case} output, {mode}:")
            native = statistics.median(results["kavro"][0])
            for name, (wall, cpu) in results.items():
                us = [w * 1e6 for w in wall]
                line = (f"  {name:<18} {statistics.median(us):10.1f} us/call (spread {min(us):.1f}-{max(us):.1f})"
                        f"  cpu {statistics.median(cpu) * 1e6:10.1f} us/call")
                if name != "kavro":
                    line += f"  kavro {statistics.median(wall) / native:5.2f}x as fast"
                print(line, flush=True)
    finally:
        for proc in procs.values():
            proc.close()
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
