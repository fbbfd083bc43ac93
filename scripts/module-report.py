#!/usr/bin/env python3
"""Stack, size and import report of built decoder modules; fails when a budget is exceeded.

Usage: scripts/module-report.py [--stack-budget B] [--text-budget NAME=B] [--footprint NAME=CMD]
                                NAME=BUILD_DIR...

For each build the module is BUILD_DIR/CAlacDecoder/alac_dec_lumo_v2.so, built with
ALAC_STACK_USAGE=ON so that the module's and the core's objects left their frame sizes behind.

- Stack: the deepest call chain from each entry point (init, the six operations, the static
  query), adding the frame of every function on the way. Frame sizes come from the compiler
  (Clang's .su files, GCC's .ci files), the calls from the linked module's disassembly, tail
  calls counted as calls. Calls out of the module (the platform's and the C library's services)
  and calls through pointers in the module's unit (the host's event callback) end a chain:
  their stack is the platform's. A call through a pointer in the codec core counts every
  function of the caller's unit as its callee. Recursion, a frame of unbounded size or a chain above the budget fails; the budget
  is the 32-bit target's, so an x86-64 build is shown without it.
- Size: text, data and bss of the module (`size`); text above a build's budget fails.
- Imports: the module's undefined dynamic symbols must be the platform services, memset, memcpy
  and vsnprintf, and the C runtime's weak hooks; nothing else (no C++ runtime, no compiler
  helper library) may be imported.
- Footprint: a command per build that prints the instance size and the heap blocks an instance
  takes (alac-conform --footprint); its output is shown as it is.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

MODULE = "CAlacDecoder/alac_dec_lumo_v2.so"
MODULE_UNIT = "CAlacDecoderLib.cpp"
FRAME_DIRS = ("AlacDecoderLib/CMakeFiles/alac_core.dir", "CAlacDecoder/CMakeFiles/alac_dec_lumo_v2.dir")

# Demangled base names of the entry points, in the order of the report.
ENTRY_POINTS = [
    ("init", "alac_dec_lumo_v2_init"),
    ("process", "alac_dec_process"),
    ("end", "alac_dec_end"),
    ("set_param", "alac_dec_set_param"),
    ("get_param", "alac_dec_get_param"),
    ("set_properties", "alac_dec_set_properties_op"),
    ("get_properties", "alac_dec_get_properties_op"),
    ("static query", "alac_dec_lumo_v2_get_static_properties"),
]

ALLOWED_IMPORTS = {
    # platform services
    "tarn_atrium_memory_malloc", "tarn_atrium_memory_free", "KOB_debug_v2", "KOB_debug",
    "memscpy",
    # C library
    "memset", "memcpy", "vsnprintf",
}
# Weak hooks that the C runtime's start files put into every shared object.
C_RUNTIME_WEAK = {"__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
                  "_ITM_deregisterTMCloneTable"}
REQUIRED_IMPORTS = {"tarn_atrium_memory_malloc", "tarn_atrium_memory_free", "KOB_debug_v2",
                    "KOB_debug", "memscpy", "vsnprintf"}

# i386 position-independent code reads its own address through these compiler thunks: a call
# and a return, so the return address is their whole frame.
PC_THUNK = re.compile(r"^__x86\.get_pc_thunk\.\w+$")
PC_THUNK_FRAME = 4

EM_386, EM_ARM, EM_X86_64 = 3, 40, 62


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        sys.exit(f"module-report: {path} is not an ELF file")
    return int.from_bytes(header[18:20], "little")


def binutils(machine):
    prefix = "arm-linux-gnueabihf-" if machine == EM_ARM else ""
    return {tool: prefix + tool for tool in ("objdump", "nm", "size")}


def frame_sizes(build):
    """Mangled function name -> (bytes, qualifier, source unit), the largest where names repeat."""
    frames = {}
    files = []
    for d in FRAME_DIRS:
        files += glob.glob(os.path.join(build, d, "**", "*.ci"), recursive=True)
    if files:  # GCC: node titles are symbols (local ones prefixed with their file)
        node = re.compile(r'node: \{ title: "(?:[^"]*:)?([^":]+)" label: "[^"]*\\n(\d+) bytes \(([^)]*)\)')
        for path in files:
            for m in node.finditer(open(path).read()):
                unit = os.path.basename(path)[: -len(".ci")]
                add_frame(frames, m.group(1), int(m.group(2)), m.group(3), unit)
        return frames
    for d in FRAME_DIRS:
        files += glob.glob(os.path.join(build, d, "**", "*.su"), recursive=True)
    for path in files:  # Clang: file:line:symbol <tab> bytes <tab> qualifier
        for line in open(path):
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 3:
                unit = os.path.basename(fields[0].split(":", 1)[0])
                add_frame(frames, fields[0].rsplit(":", 1)[-1], int(fields[1]), fields[2], unit)
    return frames


def add_frame(frames, name, size, qualifier, unit):
    if name not in frames or frames[name][0] < size:
        frames[name] = (size, qualifier, unit)


CALL = re.compile(r"^\s*[0-9a-f]+:\s+(call|calll|jmp|bl|blx|b)\s+(\S.*)$")
TARGET = re.compile(r"^[0-9a-f]+ <([^>+]+)(\+0x[0-9a-f]+)?>$")
FUNCTION = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")


def call_graph(objdump, module):
    """Function -> set of callees; '@ext:name' for calls out of the module, '@indirect'."""
    graph = {}
    current = None
    for line in run([objdump, "-d", "--no-show-raw-insn", module]).splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(1)
            graph.setdefault(current, set())
            continue
        m = CALL.match(line)
        if not m or current is None:
            continue
        op, operand = m.group(1), m.group(2).strip()
        t = TARGET.match(operand)
        if t is None:
            # Through a register or memory. Indirect jumps are switch tables, not calls.
            if op in ("call", "calll", "blx"):
                graph[current].add("@indirect")
            continue
        target, offset = t.group(1), t.group(2)
        if offset is not None or target == current:
            continue  # a branch inside a function
        graph[current].add("@ext:" + target[:-4] if target.endswith("@plt") else target)
    return graph


def demangled(names):
    names = sorted(names)
    out = run_input(["c++filt", "--no-params"], "\n".join(names) + "\n").splitlines()
    return dict(zip(names, out))


def run_input(cmd, text):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, input=text).stdout


def deepest_chain(name, graph, frames, problems, memo, path):
    if name in memo:
        return memo[name]
    if name in path:
        problems.append("recursion: " + " -> ".join(path[path.index(name):] + [name]))
        return (0, [])
    # The complete-object constructor and destructor are aliases of the base-object ones.
    recorded = re.sub(r"^(_ZN.*[CD])1(E.*)$", r"\g<1>2\2", name)
    if PC_THUNK.match(name):
        frame = PC_THUNK_FRAME
    elif recorded in frames:
        frame, qualifier, _ = frames[recorded]
        if qualifier == "dynamic":  # neither "static" nor "dynamic,bounded"
            problems.append(f"{name}: frame of unbounded size")
    else:
        problems.append(f"{name}: no frame size recorded")
        frame = 0
    callees = set(graph.get(name, ()))
    # A call through a pointer inside the codec core goes to a function of its own unit (the
    # stages' tables of loop forms): every function of that unit counts as a callee. In the
    # module's unit the pointers are the host's callback, outside the module's figure.
    unit = frames.get(recorded, (0, "", ""))[2]
    if "@indirect" in callees and unit and unit != MODULE_UNIT:
        callees |= {f for f in graph if f != name and frames.get(f, (0, "", ""))[2] == unit}
    best = (0, [])
    for callee in sorted(callees):
        if callee.startswith("@") or callee in path:
            continue
        sub = deepest_chain(callee, graph, frames, problems, memo, path + [name])
        if sub[0] > best[0]:
            best = sub
    memo[name] = (frame + best[0], [(name, frame)] + best[1])
    return memo[name]


def stack_report(builds, budget):
    failures = []
    columns = {}
    chains = {}
    pointer_calls = {}
    for label, build in builds:
        module = os.path.join(build, MODULE)
        machine = elf_machine(module)
        tools = binutils(machine)
        # The budget is the 32-bit target's; a 64-bit build is shown for comparison only.
        budgeted = machine != EM_X86_64
        frames = frame_sizes(build)
        if not frames:
            failures.append(f"{label}: no frame sizes under {build} (configure with ALAC_STACK_USAGE=ON)")
            continue
        graph = call_graph(tools["objdump"], module)
        names = demangled(graph.keys())
        by_base = {}
        for mangled, plain in names.items():
            by_base.setdefault(plain, []).append(mangled)
        problems, memo = [], {}
        for entry, base in ENTRY_POINTS:
            found = by_base.get(base, [])
            if len(found) != 1:
                failures.append(f"{label}: entry point {base} found {len(found)} times")
                continue
            depth, chain = deepest_chain(found[0], graph, frames, problems, memo, [])
            columns[(label, entry)] = depth
            chains[(label, entry)] = [(names.get(n, n), f) for n, f in chain]
            if budgeted and depth > budget:
                failures.append(f"{label}: {entry} needs {depth} bytes of stack, budget {budget}")
        failures += [f"{label}: {p}" for p in sorted(set(problems))]
        through_pointers = sorted(names.get(n, n) for n in memo if "@indirect" in graph.get(n, ()))
        pointer_calls[label] = through_pointers

    labels = [label for label, _ in builds]
    print(f"Stack: deepest chain per entry point, bytes (budget {budget} at 32 bits)")
    print(f"  {'entry point':<16}" + "".join(f"{label:>12}" for label in labels))
    for entry, _ in ENTRY_POINTS:
        cells = "".join(f"{columns.get((label, entry), '-'):>12}" for label in labels)
        print(f"  {entry:<16}{cells}")
    for label in labels:
        worst = max((e for e, _ in ENTRY_POINTS if (label, e) in columns),
                    key=lambda e: columns[(label, e)], default=None)
        if worst is not None:
            chain = " > ".join(f"{n} {f}" for n, f in chains[(label, worst)])
            print(f"  deepest at {label} ({worst}): {chain}")
        if pointer_calls.get(label):
            print(f"  calls through pointers at {label}: "
                  + ", ".join(pointer_calls[label]))
    return failures


def size_report(builds, text_budgets):
    failures = []
    print("Size of alac_dec_lumo_v2.so, bytes")
    print(f"  {'build':<12}{'text':>8}{'data':>8}{'bss':>8}{'budget':>10}")
    for label, build in builds:
        module = os.path.join(build, MODULE)
        tools = binutils(elf_machine(module))
        fields = run([tools["size"], module]).splitlines()[1].split()
        text, data, bss = (int(v) for v in fields[:3])
        budget = text_budgets.get(label)
        print(f"  {label:<12}{text:>8}{data:>8}{bss:>8}{budget if budget else '':>10}")
        if budget is not None and text > budget:
            failures.append(f"{label}: text {text} bytes above the budget of {budget}")
    return failures


def imports_report(builds):
    failures = []
    print("Imports (undefined dynamic symbols)")
    for label, build in builds:
        module = os.path.join(build, MODULE)
        tools = binutils(elf_machine(module))
        strong, weak = set(), set()
        for line in run([tools["nm"], "-D", "--undefined-only", module]).splitlines():
            kind, name = line.split()[-2:]
            name = name.split("@")[0]
            (weak if kind in ("w", "v") else strong).add(name)
        imported = strong | weak
        unexpected = sorted(imported - ALLOWED_IMPORTS - C_RUNTIME_WEAK)
        # The C runtime's hooks are weak; one imported strongly would be a real dependency.
        unexpected += sorted(strong & C_RUNTIME_WEAK)
        missing = sorted(REQUIRED_IMPORTS - imported)
        print(f"  {label:<12}{' '.join(sorted(imported - C_RUNTIME_WEAK))}")
        if unexpected:
            failures.append(f"{label}: unexpected imports {' '.join(unexpected)}")
        if missing:
            failures.append(f"{label}: platform services not imported: {' '.join(missing)}")
    return failures


def footprint_report(commands):
    failures = []
    if commands:
        print("Per instance: instance memory (the host's) and heap blocks taken at init")
    for label, command in commands:
        result = subprocess.run(command, shell=True, capture_output=True, text=True)
        for line in result.stdout.splitlines():
            print(f"  {label:<12}{line}")
        if result.returncode != 0:
            failures.append(f"{label}: footprint command failed: {result.stderr.strip()}")
    return failures


def pairs(values):
    out = []
    for v in values:
        label, sep, rest = v.partition("=")
        if not sep:
            sys.exit(f"module-report: expected NAME=VALUE, got {v}")
        out.append((label, rest))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stack-budget", type=int, default=1024)
    parser.add_argument("--text-budget", action="append", default=[])
    parser.add_argument("--footprint", action="append", default=[])
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    builds = pairs(args.builds)
    text_budgets = {label: int(v) for label, v in pairs(args.text_budget)}

    failures = stack_report(builds, args.stack_budget)
    failures += size_report(builds, text_budgets)
    failures += imports_report(builds)
    failures += footprint_report(pairs(args.footprint))
    for f in failures:
        print("FAIL " + f)
    print("module report: " + ("FAILED" if failures else "every budget holds"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
