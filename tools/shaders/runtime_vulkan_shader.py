#!/usr/bin/env python3
"""Runtime shader script of the Vulkan renderer.

Translates one captured Xenos shader container into a compiled-shader result ("SVR3") for the program's shader
store:

  runtime_vulkan_shader.py --container F --stage vs|ps --cache C --emitter E --common H --dxc D
                           [--profile global] --result R

The emitter (shadesmith) turns the container into HLSL that includes the shared header; the compiler named by
--dxc (glslangValidator here) turns that into SPIR-V 1.3. The script reads the module's interface back out of the
SPIR-V, writes R and R.audit ("1 <disk hit> <compiler invocations>") and keeps finished results in its own disk
cache below C, keyed by everything that decides the output, so that a later run answers without the tools.

Exit status 0 whenever R was written, also for a failed result (status 0 with the tools' diagnostic): a failure
of the tools is an answer, and a retry would give the same one. Any other exit status leaves no R.
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

SCRIPT_VERSION = 3
RESULT_MAGIC = 0x33525653  # "SVR3"
MAX_TEXT = 0x4000
TOOL_TIMEOUT_S = 180

# SPIR-V numbers this script reads.
OP_CAPABILITY, OP_DECORATE, OP_TYPE_BOOL, OP_TYPE_INT, OP_TYPE_FLOAT = 17, 71, 20, 21, 22
OP_ENTRY_POINT, OP_ACCESS_CHAIN, OP_IN_BOUNDS_ACCESS_CHAIN = 15, 65, 66
OP_TYPE_VECTOR, OP_TYPE_MATRIX, OP_TYPE_IMAGE, OP_TYPE_SAMPLER, OP_TYPE_SAMPLED_IMAGE = 23, 24, 25, 26, 27
OP_TYPE_ARRAY, OP_TYPE_RUNTIME_ARRAY, OP_TYPE_STRUCT, OP_TYPE_POINTER, OP_CONSTANT, OP_VARIABLE = 28, 29, 30, 32, 43, 59
DEC_BUFFER_BLOCK, DEC_BUILTIN, DEC_LOCATION, DEC_DESCRIPTOR_SET, DEC_BINDING = 3, 11, 30, 34, 33
SC_UNIFORM_CONSTANT, SC_INPUT, SC_UNIFORM, SC_OUTPUT, SC_PRIVATE, SC_STORAGE_BUFFER = 0, 1, 2, 3, 6, 12
CAP_CLIP_DISTANCE, CAP_CULL_DISTANCE = 32, 33

# The game renderer's per-draw layout (shader ABI 1): (set, binding) -> descriptor kind, count and the stages
# (0 vertex, 1 pixel) that see it. Constant buffers and vertex streams are storage buffers.
DRAW_LAYOUT = {
    (0, 0): ("storage", 1, (0,)), (0, 1): ("storage", 1, (1,)), (0, 2): ("storage", 1, (0, 1)),
    (1, 0): ("image", 32, (0, 1)), (1, 1): ("image", 32, (0, 1)), (1, 2): ("image", 32, (0, 1)),
    (2, 0): ("sampler", 32, (0, 1)),
    (3, 0): ("storage", 32, (0,)),
}


# The game renderer's global heap (shader ABI 2): one set of five arrays at the heap's capacities, every array seen
# by both stages.
GLOBAL_LAYOUT = {
    (0, 0): ("image", 4096, (0, 1)), (0, 1): ("storage", 4096, (0, 1)), (0, 2): ("sampler", 512, (0, 1)),
    (0, 3): ("image", 256, (0, 1)), (0, 4): ("image", 1024, (0, 1)),
}
HEAP_BUFFERS = (0, 1)
OP_LOAD, OP_COPY_OBJECT, OP_COMPOSITE_CONSTRUCT, OP_MEMBER_DECORATE = 61, 83, 80, 72
OP_IMAGE_FETCH, OP_IMAGE_READ, OP_IMAGE_QUERY_SIZE_LOD, OP_IMAGE_QUERY_SIZE = 95, 98, 103, 104
DEC_BLOCK, DEC_ARRAY_STRIDE, DEC_NON_WRITABLE, DEC_OFFSET = 2, 6, 24, 35
DIM_BUFFER = 5
CAP_STORAGE_BUFFER_ARRAY_DYNAMIC_INDEXING, CAP_UNIFORM_TEXEL_BUFFER_ARRAY_DYNAMIC_INDEXING = 30, 5304

# The game renderer's passes have at most four colour targets.
COLOR_TARGETS = 4


class ToolFailure(Exception):
    """A failure of the outside tools: becomes the result's diagnostic."""


def write_atomically(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".svr3-", dir=folder)
    try:
        # mkstemp's file is private; the result is an ordinary file under the user's umask.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def text_field(text):
    data = text.encode("utf-8", "replace")[:MAX_TEXT]
    return u32(len(data)) + data


def failed_result(stage, schema, diagnostic):
    return u32(RESULT_MAGIC, schema, 0, stage) + text_field(diagnostic or "shader tools failed")


def ready_result(stage, schema, properties, features, inputs, outputs, spirv):
    out = [u32(RESULT_MAGIC, schema, 1, stage), u32(*properties), u32(*(1 if f else 0 for f in features))]
    for table in (inputs, outputs):
        out.append(u32(len(table)))
        for location, type_text in table:
            out.append(u32(location) + text_field(type_text))
    out.append(u32(len(spirv)) + spirv)
    return b"".join(out)


def instructions(words):
    """(offset, opcode, word count) of each instruction after the header."""
    i = 5
    while i < len(words):
        count, op = words[i] >> 16, words[i] & 0xFFFF
        if count == 0 or i + count > len(words):
            raise ToolFailure("malformed SPIR-V instruction stream")
        yield i, op, count
        i += count


def drop_extra_color_outputs(spirv):
    """Turns a pixel shader's outputs at locations past the colour targets (the translator's motion output) into
    private variables, so that a pipeline without attachments there reads no unconsumed output."""
    words = list(struct.unpack("<%dI" % (len(spirv) // 4), spirv))
    locations, outputs, pointers = {}, set(), {}
    for i, op, count in instructions(words):
        if op == OP_DECORATE and count == 4 and words[i + 2] == DEC_LOCATION:
            locations[words[i + 1]] = words[i + 3]
        elif op == OP_VARIABLE and words[i + 3] == SC_OUTPUT:
            outputs.add(words[i + 2])
        elif op == OP_TYPE_POINTER:
            pointers[words[i + 1]] = (words[i + 2], words[i + 3])
    dropped = {v for v in outputs if locations.get(v, 0) >= COLOR_TARGETS}
    if not dropped:
        return spirv
    private = {pointee: result for result, (storage, pointee) in pointers.items() if storage == SC_PRIVATE}
    added = []

    def private_pointer(output_pointer):
        pointee = pointers[output_pointer][1]
        if pointee not in private:
            private[pointee] = words[3] + len(added) // 2
            added.append(private[pointee])
            added.append(pointee)
        return private[pointee]

    out, first_dropped = [], None
    for i, op, count in instructions(words):
        inst = words[i:i + count]
        if op == OP_ENTRY_POINT:
            name_end = 3
            while name_end < count and (inst[name_end] >> 24) != 0:
                name_end += 1
            inst = inst[:name_end + 1] + [w for w in inst[name_end + 1:] if w not in dropped]
            inst[0] = (len(inst) << 16) | op
        elif op == OP_DECORATE and inst[1] in dropped:
            continue
        elif op == OP_VARIABLE and inst[2] in dropped:
            inst = [inst[0], private_pointer(inst[1]), inst[2], SC_PRIVATE] + inst[4:]
            if first_dropped is None:
                first_dropped = len(out)
        elif op in (OP_ACCESS_CHAIN, OP_IN_BOUNDS_ACCESS_CHAIN) and inst[3] in dropped:
            inst = [inst[0], private_pointer(inst[1])] + inst[2:]
            dropped.add(inst[2])
        out.append(inst)
    # The new pointer types go before the first variable they serve; their pointees come earlier still.
    types = [[(4 << 16) | OP_TYPE_POINTER, added[k], SC_PRIVATE, added[k + 1]] for k in range(0, len(added), 2)]
    out[first_dropped:first_dropped] = types
    header = words[:5]
    header[3] += len(types)
    flat = header + [w for inst in out for w in inst]
    return struct.pack("<%dI" % len(flat), *flat)


def heap_buffers_to_storage(spirv):
    """Turns the shared header's heap of texel buffers (set 0, binding 1), through which the shaders load words,
    into the array of storage buffers the global heap holds there: each word load becomes a load from the buffer's
    block. The header writes it so only because the compiler cannot index an array of buffer blocks."""
    words = list(struct.unpack("<%dI" % (len(spirv) // 4), spirv))
    places, types, pointers, variables = {}, {}, {}, {}
    for i, op, count in instructions(words):
        if op == OP_DECORATE and count == 4 and words[i + 2] in (DEC_DESCRIPTOR_SET, DEC_BINDING):
            places.setdefault(words[i + 1], {})[words[i + 2]] = words[i + 3]
        elif op == OP_TYPE_POINTER:
            pointers[words[i + 1]] = (words[i + 2], words[i + 3])
        elif op in (OP_TYPE_IMAGE, OP_TYPE_ARRAY):
            types[words[i + 1]] = (op, words[i + 2:i + count])
        elif op == OP_VARIABLE:
            variables[words[i + 2]] = words[i + 1]
    heap = [v for v, deco in places.items()
            if (deco.get(DEC_DESCRIPTOR_SET), deco.get(DEC_BINDING)) == HEAP_BUFFERS and v in variables]
    if not heap:
        # The compiler declares the texel-buffer indexing capability for the header's array even when the shader
        # reads nothing through it: a device of this heap has no such feature, so the declaration goes.
        kept = words[:5]
        for i, op, count in instructions(words):
            if not (op == OP_CAPABILITY and words[i + 1] == CAP_UNIFORM_TEXEL_BUFFER_ARRAY_DYNAMIC_INDEXING):
                kept += words[i:i + count]
        return struct.pack("<%dI" % len(kept), *kept)
    var = heap[0]
    array = pointers[variables[var]][1]
    if types.get(array, (None,))[0] != OP_TYPE_ARRAY or types.get(types[array][1][0], (None, [0, 0]))[1][1] != DIM_BUFFER:
        raise ToolFailure("the heap's buffers are not an array of word buffers")
    image, length = types[array][1]
    word_type = types[image][1][0]
    bound = words[3]
    runtime, block, blocks, blocks_pointer, block_pointer, word_pointer, zero = range(bound, bound + 7)
    bound += 7
    chains, loads, out = set(), {}, []
    for i, op, count in instructions(words):
        inst = words[i:i + count]
        if op == OP_CAPABILITY and inst[1] == CAP_UNIFORM_TEXEL_BUFFER_ARRAY_DYNAMIC_INDEXING:
            inst = [inst[0], CAP_STORAGE_BUFFER_ARRAY_DYNAMIC_INDEXING]
        elif op == OP_DECORATE and inst[1] == var and inst[2] == DEC_BINDING:
            out.append(inst)
            out += [[(4 << 16) | OP_DECORATE, runtime, DEC_ARRAY_STRIDE, 4],
                    [(5 << 16) | OP_MEMBER_DECORATE, block, 0, DEC_OFFSET, 0],
                    [(4 << 16) | OP_MEMBER_DECORATE, block, 0, DEC_NON_WRITABLE],
                    [(3 << 16) | OP_DECORATE, block, DEC_BLOCK]]
            continue
        elif op == OP_VARIABLE and inst[2] == var:
            out += [[(3 << 16 | OP_TYPE_RUNTIME_ARRAY), runtime, word_type],
                    [(3 << 16 | OP_TYPE_STRUCT), block, runtime],
                    [(4 << 16 | OP_TYPE_ARRAY), blocks, block, length],
                    [(4 << 16 | OP_TYPE_POINTER), blocks_pointer, SC_STORAGE_BUFFER, blocks],
                    [(4 << 16 | OP_TYPE_POINTER), block_pointer, SC_STORAGE_BUFFER, block],
                    [(4 << 16 | OP_TYPE_POINTER), word_pointer, SC_STORAGE_BUFFER, word_type],
                    [(4 << 16 | OP_CONSTANT), word_type, zero, 0]]
            inst = [inst[0], blocks_pointer, var, SC_STORAGE_BUFFER] + inst[4:]
        elif op in (OP_ACCESS_CHAIN, OP_IN_BOUNDS_ACCESS_CHAIN) and inst[3] == var:
            if count != 5:
                raise ToolFailure("the heap's buffers are indexed other than by buffer")
            inst = [inst[0], block_pointer] + inst[2:]
            chains.add(inst[2])
        elif op == OP_LOAD and inst[3] in chains:
            loads[inst[2]] = inst[3]
            continue
        elif op == OP_IMAGE_FETCH and inst[3] in loads:
            address, value = bound, bound + 1
            bound += 2
            out += [[(6 << 16) | OP_ACCESS_CHAIN, word_pointer, address, loads[inst[3]], zero, inst[4]],
                    [(4 << 16) | OP_LOAD, word_type, value, address]]
            inst = [(7 << 16) | OP_COMPOSITE_CONSTRUCT, inst[1], inst[2], value, value, value, value]
        elif op in (OP_COPY_OBJECT, OP_IMAGE_READ, OP_IMAGE_QUERY_SIZE_LOD, OP_IMAGE_QUERY_SIZE) and count > 3 and (
                inst[3] in loads or inst[3] in chains):
            raise ToolFailure("the heap's buffers are used other than by word loads")
        out.append(inst)
    header = words[:5]
    header[3] = bound
    flat = header + [w for inst in out for w in inst]
    return struct.pack("<%dI" % len(flat), *flat)


def reflect(spirv, stage, schema):
    """The interface of a module: (properties, features, inputs, outputs)."""
    if len(spirv) < 20 or len(spirv) % 4:
        raise ToolFailure("compiler wrote no SPIR-V module")
    words = struct.unpack("<%dI" % (len(spirv) // 4), spirv)
    if words[0] != 0x07230203:
        raise ToolFailure("compiler output is not SPIR-V")
    types, constants, decorations, variables, capabilities = {}, {}, {}, [], set()
    i = 5
    while i < len(words):
        count, op = words[i] >> 16, words[i] & 0xFFFF
        if count == 0 or i + count > len(words):
            raise ToolFailure("malformed SPIR-V instruction stream")
        args = words[i + 1:i + count]
        if op == OP_CAPABILITY:
            capabilities.add(args[0])
        elif op == OP_DECORATE:
            decorations.setdefault(args[0], {})[args[1]] = args[2] if len(args) > 2 else 1
        elif op == OP_CONSTANT:
            constants[args[1]] = args[2]
        elif op == OP_VARIABLE:
            variables.append((args[1], args[0], args[2]))
        elif OP_TYPE_BOOL <= op <= OP_TYPE_POINTER:
            types[args[0]] = (op, args[1:])
        i += count

    def pointee(type_id):
        return types[type_id][1][1]

    def unwrap(type_id):
        """Element type and element count of (nested) arrays."""
        n = 1
        while types[type_id][0] in (OP_TYPE_ARRAY, OP_TYPE_RUNTIME_ARRAY):
            op, a = types[type_id]
            if op == OP_TYPE_ARRAY:
                n *= constants.get(a[1], 1)
            type_id = a[0]
        return type_id, n

    def scalar_text(type_id):
        op, a = types[type_id]
        if op == OP_TYPE_FLOAT:
            return "float" if a[0] == 32 else "half" if a[0] == 16 else "double"
        if op == OP_TYPE_INT:
            return "int" if a[1] else "uint"
        if op == OP_TYPE_BOOL:
            return "bool"
        raise ToolFailure("unsupported interface type")

    def interface_type(type_id):
        """The HLSL type text and the component count of an interface variable."""
        element, n = unwrap(type_id)
        op, a = types[element]
        if op == OP_TYPE_VECTOR:
            text, components = scalar_text(a[0]) + str(a[1]), a[1]
        elif op == OP_TYPE_MATRIX:
            column = types[a[0]][1]
            text, components = "%s%dx%d" % (scalar_text(column[0]), a[1], column[1]), a[1] * column[1]
        else:
            text, components = scalar_text(element), 1
        if element != type_id:
            text += "[%d]" % n
        return text, components * n

    storage = uniform = images = samplers = 0
    sets = set()
    inputs, outputs = [], []
    input_components = output_components = 0
    for var, pointer, storage_class in variables:
        deco = decorations.get(var, {})
        element, n = unwrap(pointee(pointer))
        op = types[element][0]
        if storage_class in (SC_UNIFORM_CONSTANT, SC_UNIFORM, SC_STORAGE_BUFFER):
            if DEC_DESCRIPTOR_SET not in deco:
                continue
            sets.add(deco[DEC_DESCRIPTOR_SET])
            if storage_class == SC_STORAGE_BUFFER or (
                    op == OP_TYPE_STRUCT and DEC_BUFFER_BLOCK in decorations.get(element, {})):
                storage += n
                kind = "storage"
            elif op == OP_TYPE_STRUCT:
                uniform += n
                kind = "uniform"
            elif op == OP_TYPE_IMAGE:
                images += n
                kind = "image"
            elif op == OP_TYPE_SAMPLER:
                samplers += n
                kind = "sampler"
            else:
                if op == OP_TYPE_SAMPLED_IMAGE:
                    images += n
                    samplers += n
                kind = "combined"
            place = (deco[DEC_DESCRIPTOR_SET], deco.get(DEC_BINDING, 0))
            slot = (DRAW_LAYOUT if schema == 1 else GLOBAL_LAYOUT).get(place)
            if slot is None or slot[0] != kind or n > slot[1] or stage not in slot[2]:
                raise ToolFailure("shader uses a %s descriptor (%d) at set %d binding %d outside the game's %s" % (
                    kind, n, place[0], place[1], "per-draw layout" if schema == 1 else "global heap"))
        elif storage_class in (SC_INPUT, SC_OUTPUT):
            if DEC_BUILTIN in deco or DEC_LOCATION not in deco:
                continue
            text, components = interface_type(pointee(pointer))
            entry = (deco[DEC_LOCATION], text)
            if storage_class == SC_INPUT:
                inputs.append(entry)
                input_components += components
            else:
                outputs.append(entry)
                output_components += components
    inputs.sort()
    outputs.sort()
    if schema == 2:
        # The global-resources layout binds one heap at run time: the module asks for no counted descriptors.
        storage = uniform = images = samplers = 0
        set_count = 1 if sets else 0
    else:
        set_count = max(sets) + 1 if sets else 0
    vertex = stage == 0
    properties = (storage, uniform, images, samplers, set_count,
                  len(inputs) if vertex else 0,
                  output_components if vertex else 0,
                  0 if vertex else input_components)
    features = (False, False, CAP_CLIP_DISTANCE in capabilities, CAP_CULL_DISTANCE in capabilities)
    return properties, features, inputs, outputs


def run_tool(argv, what):
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TOOL_TIMEOUT_S, check=False)
    except OSError as e:
        raise ToolFailure("%s could not start: %s" % (what, e))
    except subprocess.TimeoutExpired:
        raise ToolFailure("%s timed out" % what)
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        raise ToolFailure("%s failed (exit %d): %s" % (what, done.returncode, output.strip()))
    return output


def compile_container(args, stage, schema, work, runs):
    """Runs the emitter and the compiler in `work`; returns the result bytes. runs["compiler"] counts the
    compiler's runs."""
    container = os.path.join(work, "shader.bin")
    with open(args.container, "rb") as src, open(container, "wb") as dst:
        dst.write(src.read())
    hlsl_folder = os.path.join(work, "hlsl")
    # The emitter prints the reason on its FAIL line and exits non-zero: run_tool keeps that line.
    report = run_tool([args.emitter, args.common, hlsl_folder, container], "shader emitter")
    words = report.split()
    if len(words) < 3 or words[0] != "OK" or words[2] != ("vs" if stage == 0 else "ps"):
        raise ToolFailure("shader emitter: " + (report.strip() or "no answer"))
    hlsl = os.path.join(hlsl_folder, "shader.hlsl")
    spirv_path = os.path.join(work, "shader.spv")
    argv = [args.dxc, "-V", "-D", "-S", "vert" if stage == 0 else "frag", "-e", "main", "--target-env",
            "vulkan1.1", "-D__spirv__", "-DKX_VULKAN_BUFFERS"]
    # The shared header's variant for the game renderer's per-draw layout or for its global heap.
    argv.append("-DKX_VULKAN_DRAW_BLOCK" if schema == 1 else "-DKX_VULKAN_GLOBAL_HEAP")
    argv += ["-o", spirv_path, hlsl]
    runs["compiler"] += 1
    run_tool(argv, "shader compiler")
    with open(spirv_path, "rb") as f:
        spirv = f.read()
    if schema == 2 and len(spirv) >= 20 and len(spirv) % 4 == 0:
        spirv = heap_buffers_to_storage(spirv)
    if stage == 1 and len(spirv) >= 20 and len(spirv) % 4 == 0:
        spirv = drop_extra_color_outputs(spirv)
    properties, features, inputs, outputs = reflect(spirv, stage, schema)
    return ready_result(stage, schema, properties, features, inputs, outputs, spirv)


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def cache_key(args, container, stage, schema):
    """Everything that decides the result: the container, stage, profile, this script and both tools' files."""
    h = hashlib.sha256()
    h.update(b"%d %d %d\n" % (SCRIPT_VERSION, stage, schema))
    h.update(container)
    for path in (os.path.abspath(__file__), args.emitter, args.common, args.dxc):
        h.update(file_digest(path).encode())
    return h.hexdigest()


def parse_arguments(argv):
    p = argparse.ArgumentParser(description="Translates a captured shader container into a Vulkan shader result.")
    p.add_argument("--container", required=True)
    p.add_argument("--stage", required=True, choices=("vs", "ps"))
    p.add_argument("--cache", required=True)
    p.add_argument("--emitter", required=True)
    p.add_argument("--common", required=True)
    p.add_argument("--dxc", required=True)
    p.add_argument("--profile", choices=("global",))
    p.add_argument("--result", required=True)
    return p.parse_args(argv)


def main(argv):
    args = parse_arguments(argv)
    # Compiles run beside the game: below its priority, and so are the tools started from here.
    try:
        os.nice(10)
    except OSError:
        pass
    stage = 0 if args.stage == "vs" else 1
    schema = 2 if args.profile == "global" else 1
    audit = args.result + ".audit"
    for path in (args.result, audit):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    with open(args.container, "rb") as f:
        container = f.read()
    cache_folder = os.path.join(args.cache, "script_cache")
    os.makedirs(cache_folder, exist_ok=True)
    key = cache_key(args, container, stage, schema)
    cached = os.path.join(cache_folder, key + ".svr3")
    try:
        with open(cached, "rb") as f:
            result = f.read()
        disk_hit, invocations = 1, 0
    except FileNotFoundError:
        disk_hit, runs = 0, {"compiler": 0}
        with tempfile.TemporaryDirectory(prefix="job-", dir=cache_folder) as work:
            try:
                result = compile_container(args, stage, schema, work, runs)
                # Only ready results are kept: a failure may come from a tool that is fixed later.
                write_atomically(cached, result)
            except ToolFailure as e:
                result = failed_result(stage, schema, str(e))
        invocations = runs["compiler"]
    write_atomically(args.result, result)
    write_atomically(audit, b"1 %d %d\n" % (disk_hit, invocations))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
