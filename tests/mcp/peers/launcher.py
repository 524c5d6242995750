"""Starts an MCP server the way a launcher script would, with a condition first:

    python launcher.py fail_once FLAG -- COMMAND...
        when the file FLAG exists: removes it and exits 1 without starting
        (one failed restart); else runs COMMAND in its place
    python launcher.py barrier DIR N -- COMMAND...
        marks its start in DIR and runs COMMAND once N launchers have
        started there; exits 1 when that has not happened within 150 s
"""

import os
import sys
import time

kind = sys.argv[1]
split = sys.argv.index("--")
params, command = sys.argv[2:split], sys.argv[split + 1:]

if kind == "fail_once":
    flag = params[0]
    if os.path.exists(flag):
        os.remove(flag)
        sys.stderr.write("launcher: failing this start\n")
        sys.exit(1)
elif kind == "barrier":
    where, count = params[0], int(params[1])
    open(os.path.join(where, str(os.getpid())), "w").close()
    until = time.monotonic() + 150
    while len(os.listdir(where)) < count:
        if time.monotonic() > until:
            sys.stderr.write("launcher: the others never started\n")
            sys.exit(1)
        time.sleep(0.05)

os.execv(command[0], command)
