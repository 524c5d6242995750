"""A real MCP server built with the `mcp` package whose values a 64-bit
signed reading would bend: python json_values_server.py (stdio).

Tools: "bounded" takes an integer limited to 0..2^64-1 (its input schema
holds 18446744073709551615); "keys" answers with its "data" argument as
sorted JSON text, so the test sees which value of a repeated key arrived.
"""

import json
from typing import Annotated

from pydantic import Field

from mcp.server.mcpserver import MCPServer

server = MCPServer("kavro-json-values", version="1.0.0", log_level="WARNING")


@server.tool()
def bounded(n: Annotated[int, Field(ge=0, le=2**64 - 1)]) -> str:
    return str(n)


@server.tool()
def keys(data: dict) -> str:
    return json.dumps(data, sort_keys=True)


if __name__ == "__main__":
    server.run("stdio")
