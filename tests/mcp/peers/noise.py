"""Messages of the server's own that a client cannot read, or that read but
are no answer (a "method" that is not a string, beside a "result"), each
carrying a given request id (the id of the call it comes during): the stdio
and event-stream peers send one of these before a call's real answer."""

PAD = b"x" * (65 << 20)  # past the client's 64 MiB message limit


def noise(kind, request_id):
    rid = str(request_id).encode()
    if kind == "utf8":
        # Not UTF-8, and not JSON either once the byte is replaced.
        return b'{"jsonrpc":"2.0","id":' + rid + b',"method":"ping"\xff}'
    if kind == "big_id_first":
        # The id shows long before the "method" that makes it the server's.
        return b'{"jsonrpc":"2.0","id":' + rid + b',"params":{"pad":"' + PAD + b'"},"method":"ping"}'
    if kind == "big_id_last":
        return b'{"jsonrpc":"2.0","method":"ping","params":{"pad":"' + PAD + b'"},"id":' + rid + b"}"
    if kind == "big_notification":
        return b'{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"' + PAD + b'"}}'
    fake = b'"result":{"content":[{"type":"text","text":"fake"}]}'
    if kind == "null_method":
        return b'{"jsonrpc":"2.0","id":' + rid + b',"method":null,' + fake + b"}"
    if kind == "number_method":
        return b'{"jsonrpc":"2.0",' + fake + b',"id":' + rid + b',"method":7}'
    raise ValueError(kind)
