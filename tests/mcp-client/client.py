"""Drives "plenk mcp" with the official MCP Python client over standard input and output:
initialize, ping, tools/list, and tools/call of open_drawing and get_drawing on a copy of a
generated drawing.

    python3 client.py PLENK_PROGRAM DRAWING.pdf VENV_DIR

VENV_DIR is the virtual environment with the pinned packages of requirements.txt (installed by
scripts/dev.sh setup); the script runs itself again with that environment's interpreter. Exits 0
when every check passes, 1 on the first failure, 77 (skipped) when the environment is missing
outside CI.
"""
import asyncio
import os
import shutil
import sys
import tempfile


def check(ok, what):
    if not ok:
        raise AssertionError(f"check failed: {what}")
    print(f"ok: {what}")


async def run(plenk, pdf):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    server = StdioServerParameters(command=plenk, args=["mcp"], env=dict(os.environ))
    async with stdio_client(server) as (read, write):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            check(init.server_info.name == "quorbel" and init.server_info.version == "0.0.2", "server info")
            check(init.capabilities.tools is not None, "the server offers tools")
            check((init.instructions or "").startswith("Tools for quantity takeoff"), "instructions")
            await session.send_ping()
            check(True, "ping")

            tools = (await session.list_tools()).tools
            check(len(tools) == 24 and tools[0].name == "open_drawing", "open_drawing first of 24 tools")
            check(all(t.input_schema.get("type") == "object" for t in tools), "object input schemas")

            opened = await session.call_tool("open_drawing", {"path": pdf})
            check(not opened.is_error, "open_drawing succeeds")
            check(opened.content[0].text.startswith(f"Opened {pdf} ("), "open_drawing confirms the path")

            got = await session.call_tool("get_drawing", {})
            check(got.content and got.content[0].type == "text", "get_drawing answers a tool result")
            print("get_drawing:", got.content[0].text.splitlines()[0])


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    plenk, drawing, venv = sys.argv[1:]
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        print(f"the MCP client packages are not installed in {venv}: run scripts/dev.sh setup", file=sys.stderr)
        return 1 if os.environ.get("CI") else 77
    if os.path.realpath(sys.prefix) != os.path.realpath(venv):
        os.execv(python, [python, os.path.abspath(__file__), *sys.argv[1:]])
    folder = tempfile.mkdtemp(prefix="plenk-mcp-py-")
    try:
        pdf = os.path.join(folder, os.path.basename(drawing))
        shutil.copyfile(drawing, pdf)
        # Only catches a hang: far above an honest run on a loaded machine.
        asyncio.run(asyncio.wait_for(run(plenk, pdf), 600))
        return 0
    except Exception as e:  # any failure of the check is reported the same way
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
