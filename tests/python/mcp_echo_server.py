"""A small MCP server over stdio for the MCP toolset's round trip: one tool, `shout`."""

import os

from mcp.server.mcpserver import MCPServer

server = MCPServer("echo")


@server.tool(description="Upper-case the text and add the configured suffix.")
def shout(text: str) -> str:
    return text.upper() + os.environ.get("ECHO_SUFFIX", "")


if __name__ == "__main__":
    server.run()
