"""A stdio MCP peer that writes its answers as raw JSON text, for what a JSON
library would build but not write: repeated keys and integers beyond 2^63,
and what other writers put out that a strict reader refuses.

    python json_values_peer.py

Every answer repeats keys the client does not read ("_meta" members, keys
beside the result) and keys inside free values (the input schema), always
with the value to keep last. tools/list gives "big", whose input schema holds
2^64-1, -2^63 and 2^63, and "odd", whose input schema holds NaN and the
infinities as json.dumps writes them. A tools/call of "big" answers with one
text item holding the request line exactly as received, so the test sees
the bytes the client sent. A call of "odd" answers as its argument "form"
asks:
    surrogate  a text holding lone surrogate escapes, as JSON.stringify
               writes a string cut inside an emoji
    nan        NaN and the infinities in members the client does not read
    deep       a member the client does not read, nested 130 deep
    broken     a line no JSON reader takes, its id readable at the start
    bad_utf8   an answer whose text holds a byte that is no UTF-8
    huge_id_last  an answer of 65 MiB, its id the last member
Each tools/call line is appended to the file named by JSON_VALUES_LOG when set.
"""

import json
import os
import sys

ODD_SCHEMA = '{"type":"object","properties":{"x":{"type":"number","minimum":-Infinity,"maximum":Infinity,"default":NaN}}}'
ODD_RESULTS = {
    "surrogate": '{"content":[{"type":"text","text":"a\\ud83d b\\ude00 c\\ud83d\\ude00"}]}',
    "nan": '{"content":[{"type":"text","text":"read"}],"structuredContent":{"v":NaN,"w":[Infinity,-Infinity]}}',
    "deep": '{"content":[{"type":"text","text":"deep"}],"_meta":{"d":%s1%s}}' % ("[" * 130, "]" * 130),
    "broken": '{"content":[{"type":"text","text":"never"}],"isError":tru}',
}
log = os.environ.get("JSON_VALUES_LOG")

BIG_SCHEMA = (
    '{"type":"object","properties":{"n":{"type":"string"}},'
    '"properties":{"n":{"type":"integer","maximum":18446744073709551615,'
    '"minimum":-9223372036854775808,"default":9223372036854775808}}}'
)


def send(mid, result_text, extra=""):
    sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":%s%s}\n' % (mid, result_text, extra))
    sys.stdout.flush()


for raw in sys.stdin:
    msg = json.loads(raw)
    if "id" not in msg:
        continue
    method, mid = msg["method"], msg["id"]
    if method == "initialize":
        send(mid, '{"protocolVersion":"2025-11-25","capabilities":{"tools":{},"x":1,"x":2},'
                  '"serverInfo":{"name":"values","version":"1"},"_meta":{"x":1,"x":2}}',
             ',"extra":{"k":1,"k":2},"extra":null')
    elif method == "tools/list":
        send(mid, '{"tools":[{"name":"big","inputSchema":%s,"_meta":{"x":1,"x":2}},'
                  '{"name":"odd","inputSchema":%s}],'
                  '"_meta":{"x":1,"x":2}}' % (BIG_SCHEMA, ODD_SCHEMA))
    elif method == "tools/call" and msg["params"]["name"] == "odd":
        if log:
            with open(log, "a") as f:
                f.write(raw)
        form = msg["params"]["arguments"]["form"]
        if form == "bad_utf8":
            sys.stdout.flush()
            sys.stdout.buffer.write(b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"caf\xe9"}]}}\n' % mid)
            sys.stdout.buffer.flush()
        elif form == "huge_id_last":
            sys.stdout.write('{"result":{"content":[{"type":"text","text":"%s"}]},"jsonrpc":"2.0","id":%d}\n'
                             % ("x" * (65 << 20), mid))
            sys.stdout.flush()
        else:
            send(mid, ODD_RESULTS[form])
    elif method == "tools/call":
        send(mid, '{"content":[{"type":"text","text":%s,"_meta":{"x":1,"x":2}}],'
                  '"_meta":{"x":1,"x":"last"}}' % json.dumps(raw.rstrip("\n")))
    else:
        sys.stdout.write('{"jsonrpc":"2.0","id":%d,"error":{"code":-32601,"message":"no"}}\n' % mid)
        sys.stdout.flush()
