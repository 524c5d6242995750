"""The demo's MCP server: a small shop price list, built with the `mcp`
package and served over stdio (the demo's agent starts it as a child).

    python examples/shop_server.py
"""

from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError

PRICES_USD = {"notebook": 4.20, "pen": 0.90, "stapler": 7.50}

server = MCPServer("kavro-demo-shop", version="1.0.0", log_level="WARNING")


@server.tool()
def price(item: str) -> str:
    """Unit price of an item of the shop, in USD."""
    if item not in PRICES_USD:
        raise ToolError(f"no such item: {item}")
    return f"{PRICES_USD[item]:.2f} USD"


@server.tool()
def items() -> list[str]:
    """Every item the shop sells."""
    return sorted(PRICES_USD)


if __name__ == "__main__":
    server.run("stdio")
