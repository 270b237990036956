#!/usr/bin/env python3
"""Offline library tool of the Vulkan renderer: writes a "KXVKLIB" shader library.

  make_vulkan_library.py --abi 1|2 --output F --entry vs|ps CONTAINER SPIRV [--entry ...]

Each entry is keyed by the captured container it stands for; its result is the SPIR-V module with the interface
the runtime shader script reads out of it, so that a library shader and a runtime one describe themselves alike.
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runtime_vulkan_shader as script  # noqa: E402

MAGIC = b"KXVKLIB\0"


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--abi", type=int, choices=(1, 2), required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--entry", nargs=3, action="append", required=True, metavar=("STAGE", "CONTAINER", "SPIRV"))
    args = p.parse_args(argv)
    body = []
    for stage_name, container_path, spirv_path in args.entry:
        if stage_name not in ("vs", "ps"):
            p.error("stage must be vs or ps")
        stage = 0 if stage_name == "vs" else 1
        with open(container_path, "rb") as f:
            key = f.read()
        with open(spirv_path, "rb") as f:
            spirv = f.read()
        try:
            properties, features, inputs, outputs = script.reflect(spirv, stage, args.abi)
        except script.ToolFailure as e:
            sys.exit("%s: %s" % (spirv_path, e))
        result = script.ready_result(stage, args.abi, properties, features, inputs, outputs, spirv)
        body.append(struct.pack("<IIII", stage, len(key), len(result), 0) + key + result)
    data = b"".join(body)
    header = MAGIC + struct.pack("<IIQ", args.abi, len(body), fnv1a64(data))
    script.write_atomically(args.output, header + data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
