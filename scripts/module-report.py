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
  their stack is the platform's. A call through a pointer in the codec core goes to the
  functions whose address is taken in the caller's own unit (its tables of forms and order
  paths) and, in the unit that fills the stage table (the caller of init_stage_table), to the
  functions whose addresses the stage table's init stores. Addresses taken are read from the
  linked module: the address computations and pointer loads of each function's code (through
  the GOT, resolved by the dynamic relocations) and the relocated pointers in its data; a
  caller in another core unit may pass such a pointer in. The deepest chain that calls through
  a pointer is printed too, its pointer calls marked "*>". Recursion, a frame of unbounded
  size or a chain above the budget fails; the budget is the 32-bit target's, so an x86-64 build
  is shown without it. The callers through pointers are listed with their number of targets.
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
FUNCTION = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
# x86-64: objdump resolves a rip-relative operand in a comment, "# 4bfa0 <sym>".
RIP_COMMENT = re.compile(r"#\s*([0-9a-f]+)(?:\s|$)")
# i386 position-independent code addresses its data and functions from the GOT pointer.
GOT_RELATIVE = re.compile(r"(-?0x[0-9a-f]+)\(%e[a-z]{2}\)")
# ARM: a literal-pool load (objdump gives the literal's address), then pc added to it or a
# load from pc plus it (through the GOT).
ARM_LITERAL = re.compile(r"^(r\d+|sl|fp|ip|lr),\s*\[pc,\s*#-?\d+\]\s*@\s*([0-9a-f]+)")
ARM_WORD = re.compile(r"^\s*([0-9a-f]+):\s+\.word\s+0x([0-9a-f]+)")
ARM_PC_ADD = re.compile(r"^(r\d+|sl|fp|ip|lr),\s*pc,\s*(r\d+|sl|fp|ip|lr)$")
ARM_PC_LOAD = re.compile(r"^(r\d+|sl|fp|ip|lr),\s*\[pc,\s*(r\d+|sl|fp|ip|lr)\]$")


class Elf:
    """Sections, dynamic relocations and words of a linked module."""

    def __init__(self, path, machine):
        self.path = path
        self.machine = machine
        self.word = 8 if machine == EM_X86_64 else 4
        self.sections = []  # (name, address, file offset, size, loaded from the file)
        for line in run(["readelf", "-SW", path]).splitlines():
            m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
            if m:
                self.sections.append((m.group(1), int(m.group(3), 16), int(m.group(4), 16),
                                      int(m.group(5), 16), m.group(2) != "NOBITS"))
        with open(path, "rb") as f:
            self.data = f.read()
        self.pointers = self._relocated_pointers()

    def section_address(self, name):
        return next((a for n, a, _, _, _ in self.sections if n == name), None)

    def read_word(self, address):
        for _, start, offset, size, in_file in self.sections:
            if in_file and start and start <= address < start + size:
                at = offset + address - start
                return int.from_bytes(self.data[at:at + self.word], "little")
        return None

    def _relocated_pointers(self):
        """Address of each word the dynamic linker fills -> the address it receives."""
        pointers = {}
        for line in run(["readelf", "-rW", self.path]).splitlines():
            f = line.split()
            if len(f) < 3 or not re.fullmatch(r"[0-9a-f]+", f[0]) or not f[2].startswith("R_"):
                continue
            offset, kind = int(f[0], 16), f[2]
            if kind.endswith("_RELATIVE"):
                # RELA (x86-64) prints the addend; REL keeps it in the word itself.
                value = int(f[3], 16) if len(f) > 3 else self.read_word(offset)
            elif len(f) > 3 and re.fullmatch(r"[0-9a-f]+", f[3]) and int(f[3], 16):
                value = int(f[3], 16)  # a symbol defined in the module
                if len(f) > 6 and f[-2] == "+":
                    value += int(f[-1], 16)
            else:
                continue  # a symbol from outside
            if value is not None:
                pointers[offset] = value
        return pointers


def disassemble(objdump, module, elf):
    """The call graph: function -> set of callees, '@ext:name' for calls out of the module and
    '@indirect' for calls through pointers; the functions' start addresses; and per function the
    addresses its code computes or loads (candidate function addresses taken)."""
    graph, starts, refs = {}, {}, {}
    current = None
    literal = {}  # ARM: register -> literal loaded from the pool, within the current function
    words = {}    # ARM: the literal pools' words
    lines = run([objdump, "-d", "--no-show-raw-insn", module]).splitlines()
    if elf.machine == EM_ARM:
        for line in lines:
            m = ARM_WORD.match(line)
            if m:
                words[int(m.group(1), 16)] = int(m.group(2), 16)
    got = elf.section_address(".got.plt") or elf.section_address(".got")
    for line in lines:
        m = FUNCTION.match(line)
        if m and m.group(2).startswith(".L") and current is not None:
            continue  # a local label the assembler kept: the function goes on
        if m:
            current = m.group(2)
            starts[int(m.group(1), 16)] = current
            graph.setdefault(current, set())
            refs.setdefault(current, set())
            literal = {}
            continue
        if current is None:
            continue
        m = INSN.match(line)
        if m:
            address, op, operands = int(m.group(1), 16), m.group(2), m.group(3)
            refs[current] |= address_refs(elf, got, words, literal, address, op, operands)
        m = CALL.match(line)
        if not m:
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
    return graph, starts, refs


def address_refs(elf, got, words, literal, address, op, operands):
    """Addresses one instruction computes or loads a pointer from, with the pointers loaded."""
    found = set()
    if elf.machine == EM_X86_64:
        m = RIP_COMMENT.search(operands)
        if m:
            found.add(int(m.group(1), 16))
            # A vector load can take several pointers of a table at once.
            span = 32 if "%ymm" in operands else 16 if "%xmm" in operands else elf.word
            found |= {int(m.group(1), 16) + k for k in range(elf.word, span, elf.word)}
    elif elf.machine == EM_386:
        if got is not None:
            for d in GOT_RELATIVE.findall(operands):
                found.add((got + int(d, 16)) & 0xFFFFFFFF)
    elif elf.machine == EM_ARM:
        m = ARM_LITERAL.match(operands)
        if m and op.startswith("ldr") and int(m.group(2), 16) in words:
            literal[m.group(1)] = words[int(m.group(2), 16)]
            return found
        m = ARM_PC_ADD.match(operands) if op == "add" else ARM_PC_LOAD.match(operands) \
            if op == "ldr" else None
        if m and m.group(2) in literal:
            # pc reads as the instruction's address plus 8 in ARM state.
            found.add((address + 8 + literal[m.group(2)]) & 0xFFFFFFFF)
        if op.startswith(("ldr", "mov", "add", "sub", "pop")) and operands:
            literal.pop(operands.split(",")[0].strip("{ "), None)  # the register is overwritten
    return found | {elf.pointers[a] for a in found if a in elf.pointers}


def demangled(names):
    names = sorted(names)
    out = run_input(["c++filt", "--no-params"], "\n".join(names) + "\n").splitlines()
    return dict(zip(names, out))


def run_input(cmd, text):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, input=text).stdout


def pointer_targets(graph, starts, refs, data_pointers, frames, names, machine):
    """For the codec core's functions, function -> the callees of its calls through pointers;
    and the stage table's entries (the functions the table's init stores)."""
    def unit_of(f):
        return frames.get(recorded_name(f), (0, "", ""))[2]

    def function_at(address):
        if machine == EM_ARM:
            address &= ~1  # a Thumb function's address has bit 0 set
        return starts.get(address)

    taken = {}  # function -> the functions whose address its code takes
    for f, addresses in refs.items():
        taken[f] = {g for g in map(function_at, addresses) if g is not None and g != f}
    # Pointers in the data (the tables of order paths, vtables) count for their target's unit.
    in_data = {g for g in map(function_at, data_pointers) if g is not None}

    inits = [f for f in graph if names.get(f, f) == "init_stage_table"]
    entries, todo = set(), list(inits)
    seen = set(todo)
    while todo:  # the init and every init it calls
        f = todo.pop()
        entries |= taken.get(f, set())
        for g in graph.get(f, ()):
            if not g.startswith("@") and g not in seen:
                seen.add(g)
                todo.append(g)
    table_units = {unit_of(f) for f, callees in graph.items() if set(inits) & callees}

    taken_in_unit = {}  # unit -> the functions whose address its code takes, but the init's
    for f, fs in taken.items():
        if f not in seen:
            taken_in_unit.setdefault(unit_of(f), set()).update(fs)
    callers = {}
    for f, callees in graph.items():
        for g in callees:
            callers.setdefault(g, set()).add(f)

    targets = {}
    for f, callees in graph.items():
        unit = unit_of(f)
        if "@indirect" not in callees or not unit or unit == MODULE_UNIT:
            continue
        # A pointer a function calls through is taken in its own unit (a table of forms or
        # paths, in code or in data) or passed in by a caller of another core unit.
        units = {unit} | {unit_of(c) for c in callers.get(f, ())} - {"", MODULE_UNIT}
        found = set().union(*(taken_in_unit.get(u, set()) for u in units))
        found |= {g for g in in_data if unit_of(g) in units}
        targets[f] = (found | (entries if unit in table_units else set())) - {f}
    return targets, entries


def recorded_name(name):
    # The complete-object constructor and destructor are aliases of the base-object ones.
    return re.sub(r"^(_ZN.*[CD])1(E.*)$", r"\g<1>2\2", name)


def deepest_chain(name, graph, frames, targets, problems, memo, path):
    """(bytes, chain) of the deepest chain from name, and the same for the deepest that takes a
    call through a pointer (0, [] without one); a chain is a list of (function, frame, reached
    through a pointer)."""
    if name in memo:
        return memo[name]
    if name in path:
        problems.append("recursion: " + " -> ".join(path[path.index(name):] + [name]))
        return (0, []), (0, [])
    recorded = recorded_name(name)
    if PC_THUNK.match(name):
        frame = PC_THUNK_FRAME
    elif recorded in frames:
        frame, qualifier, _ = frames[recorded]
        if qualifier == "dynamic":  # neither "static" nor "dynamic,bounded"
            problems.append(f"{name}: frame of unbounded size")
    else:
        problems.append(f"{name}: no frame size recorded")
        frame = 0
    callees = [(c, False) for c in sorted(graph.get(name, ())) if not c.startswith("@")]
    if name in targets:  # none where the module takes no address such a call could reach
        callees += [(c, True) for c in sorted(targets[name])]
    best, best_via = (0, []), (0, [])
    for callee, through_pointer in callees:
        if callee in path:
            continue
        sub, sub_via = deepest_chain(callee, graph, frames, targets, problems, memo, path + [name])
        if sub[0] > best[0]:
            best = (sub[0], [(callee, sub[1][0][1], through_pointer)] + sub[1][1:])
        if through_pointer and sub[0] > best_via[0]:
            best_via = (sub[0], [(callee, sub[1][0][1], True)] + sub[1][1:])
        if sub_via[1] and sub_via[0] > best_via[0]:
            best_via = (sub_via[0], [(callee, sub_via[1][0][1], through_pointer)] + sub_via[1][1:])
    memo[name] = ((frame + best[0], [(name, frame, False)] + best[1]),
                  (frame + best_via[0], [(name, frame, False)] + best_via[1]) if best_via[1]
                  else (0, []))
    return memo[name]


def shown(chain, names):
    out = ""
    for k, (n, f, through_pointer) in enumerate(chain):
        out += ("" if k == 0 else " *> " if through_pointer else " > ") + f"{names.get(n, n)} {f}"
    return out


def stack_report(builds, budget):
    failures = []
    columns = {}
    chains = {}
    via_pointers = {}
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
        elf = Elf(module, machine)
        graph, starts, refs = disassemble(tools["objdump"], module, elf)
        names = demangled(graph.keys())
        targets, entries = pointer_targets(graph, starts, refs, elf.pointers.values(), frames,
                                           names, machine)
        if not entries:
            failures.append(f"{label}: no function stored by the stage table's init found")
        by_base = {}
        for mangled, plain in names.items():
            by_base.setdefault(plain, []).append(mangled)
        problems, memo = [], {}
        for entry, base in ENTRY_POINTS:
            found = by_base.get(base, [])
            if len(found) != 1:
                failures.append(f"{label}: entry point {base} found {len(found)} times")
                continue
            (depth, chain), via = deepest_chain(found[0], graph, frames, targets, problems, memo, [])
            columns[(label, entry)] = depth
            chains[(label, entry)] = shown(chain, names)
            if via[1]:
                via_pointers[(label, entry)] = (via[0], shown(via[1], names))
            if budgeted and depth > budget:
                failures.append(f"{label}: {entry} needs {depth} bytes of stack, budget {budget}")
        failures += [f"{label}: {p}" for p in sorted(set(problems))]
        pointer_calls[label] = sorted(
            f"{names.get(n, n)} ({len(targets[n])})" for n in memo if n in targets)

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
            print(f"  deepest at {label} ({worst}): {chains[(label, worst)]}")
        through = [(e, via_pointers[(label, e)]) for e, _ in ENTRY_POINTS
                   if (label, e) in via_pointers]
        if through:
            e, (depth, chain) = max(through, key=lambda t: t[1][0])
            print(f"  deepest through pointers at {label} ({e}, {depth}): {chain}")
        if pointer_calls.get(label):
            print(f"  calls through pointers at {label} (targets): "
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
