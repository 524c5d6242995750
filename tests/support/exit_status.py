"""How a child process ended, in words, for failure messages of tests that
run hostile input in a subprocess."""

import signal


def describe_exit(rc: int) -> str:
    """"killed by SIGSEGV" for a negative return code, "exit 3" otherwise."""
    if rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"killed by signal {-rc}"
    return f"exit {rc}"
