#!/usr/bin/env python3
"""Runs every plenk command over a corpus of real-world PDFs and over byte-cut mutants of the test fixtures, and
reports what went wrong: signals, hangs, peak memory, commands that succeeded with a wrong result, and files left
behind that should not be there.

Usage:
  scripts/pdf_corpus.py --plenk build/release/apps/plenk/plenk [FOLDER ...]
      [--fixtures build/release/fixtures] [--mutants 24] [--seed 1] [--jobs 3] [--timeout 60] [--memory-mb 4096]
      [--commands info,delete,...] [--limit N] [--keep DIR] [--json report.json]

  FOLDER: folders searched (recursively) for *.pdf files; the corpus is never part of the repository.
  --fixtures: the PDFs of this folder (not its subfolders) are cut into mutants: a random range of bytes is cut out
      (as a truncated download or a mail gateway does), the file is cut short, or a few bytes are dropped. The seed
      makes the mutants the same on every run; each failing mutant is reported with the cut that makes it.

Fetching the corpus (needs git and network; about 30 MB):
  scripts/pdf_corpus.py --fetch /work/corpus
  This makes /work/corpus/qpdf (qpdf's test files, github.com/qpdf/qpdf, folder qpdf/qtest/qpdf), /work/corpus/pdfium
  (PDFium's test resources, github.com/chromium/pdfium, folder testing/resources) and /work/corpus/pdfium_gen (the
  PDFs that PDFium's testing/tools/fixup_pdf_template.py makes from the .in templates of those resources). Then run
  scripts/pdf_corpus.py --plenk ... /work/corpus/qpdf /work/corpus/pdfium /work/corpus/pdfium_gen

What is checked, per input file and command (each run in a fresh folder holding a copy of the input as in.pdf with
a small takeoff file beside it: one mark on each of its first pages):
  signal       the command died of a signal (a crash, or the memory limit hit as an abort)
  hang         the command did not finish within the time-out (it is killed)
  wrong        status 0 with a wrong result: a page tool whose output, read back with plenk info and plenk text, has
               not the page count or the pages expected, or whose takeoff lost its marks' pages; an export whose
               flattened page renders exactly as the page without markup; an MCP session with an unanswered request
  litter       files left that the command should not leave: temporary files, lock files of outputs, outputs or
               backups of a command that failed, empty folders
Status 1 with a message is a clean failure and counts as none of these.
"""

import argparse
import concurrent.futures
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

COMMANDS = ["info", "text", "search", "render", "layers", "split", "merge", "extract", "delete", "rotate", "export",
            "mcp"]
LOCK_SUFFIX = ".plenk.lock"


# ---------------------------------------------------------------------------------------------------------------
# Running one process


class Run:
    def __init__(self, status, signal_no, hung, out, err, peak_kb, seconds):
        self.status, self.signal, self.hung = status, signal_no, hung
        self.out, self.err, self.peak_kb, self.seconds = out, err, peak_kb, seconds


def run(argv, cwd, timeout, memory_mb, stdin_text=None):
    """Runs argv in cwd with a time-out and an address-space limit; its own peak memory from wait4."""
    logs = tempfile.mkdtemp(prefix="corpus-log-")
    out_path, err_path, in_path = Path(logs, "out"), Path(logs, "err"), Path(logs, "in")
    in_path.write_text(stdin_text or "")

    def limits():
        if memory_mb > 0:
            limit = memory_mb << 20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    start = time.monotonic()
    with open(out_path, "wb") as o, open(err_path, "wb") as e, open(in_path, "rb") as i:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=i, stdout=o, stderr=e, preexec_fn=limits,
                                start_new_session=True)
    hung = False
    status_word, usage = 0, None
    delay = 0.002
    while True:
        pid, status_word, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() - start > timeout:
            hung = True
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, status_word, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(delay)
        delay = min(delay * 2, 0.05)
    proc.returncode = 0  # reaped here; keeps Popen from waiting again
    seconds = time.monotonic() - start
    out = out_path.read_bytes().decode("utf-8", "replace")
    err = err_path.read_bytes().decode("utf-8", "replace")
    shutil.rmtree(logs, ignore_errors=True)
    sig = os.WTERMSIG(status_word) if os.WIFSIGNALED(status_word) and not hung else None
    status = os.WEXITSTATUS(status_word) if os.WIFEXITED(status_word) else None
    return Run(status, sig, hung, out, err, usage.ru_maxrss if usage else 0, seconds)


# ---------------------------------------------------------------------------------------------------------------
# Inputs


class Input:
    def __init__(self, path, label, repro):
        self.path, self.label, self.repro = Path(path), label, repro


def corpus_inputs(folders, max_bytes):
    out = []
    for folder in folders:
        for p in sorted(Path(folder).rglob("*")):
            if p.is_file() and p.suffix.lower() == ".pdf" and p.stat().st_size <= max_bytes:
                out.append(Input(p, str(p), f"cp '{p}' x.pdf"))
    return out


def mutant_inputs(fixtures, count, seed, work):
    """Byte-cut copies of each fixture: a range cut out, the file cut short, or a few bytes dropped."""
    out = []
    if not fixtures or count <= 0:
        return out
    folder = Path(work, "mutants")
    folder.mkdir(parents=True, exist_ok=True)
    for fixture in sorted(Path(fixtures).glob("*.pdf")):
        data = fixture.read_bytes()
        if len(data) < 16:
            continue
        rng = random.Random(seed * 1_000_003 + zlib.crc32(fixture.name.encode()))
        for i in range(count):
            kind = rng.random()
            a = rng.randrange(len(data))
            if kind < 0.6:
                b = min(len(data), a + rng.randint(1, max(1, len(data) // 3)))
            elif kind < 0.8:
                b = len(data)
            else:
                b = min(len(data), a + rng.randint(1, 16))
            mutant = data[:a] + data[b:]
            p = folder / f"{fixture.stem}-cut{i:03}.pdf"
            p.write_bytes(mutant)
            repro = (f"python3 -c \"b=open('{fixture.name}','rb').read(); "
                     f"open('x.pdf','wb').write(b[:{a}]+b[{b}:])\"")
            out.append(Input(p, f"{fixture.name} bytes {a}-{b} cut", repro))
    return out


# ---------------------------------------------------------------------------------------------------------------
# Facts read back through plenk itself


def takeoff_json(pages):
    marks = [{"id": f"m{p}", "categoryId": "c1", "page": p, "x": 0.3, "y": 0.3, "w": 0.2, "h": 0.2,
              "source": "user", "status": "confirmed", "author": "corpus"} for p in range(1, pages + 1)]
    return json.dumps({"version": 1, "reviewType": "takeoff", "pages": [],
                       "categories": [{"id": "c1", "name": "Probe", "color": "#EF4444", "kind": "count"}],
                       "marks": marks}, indent=2)


class Facts:
    """What plenk info and plenk text say about a PDF: its page count, each page's size line, page texts."""

    def __init__(self, ctx, pdf, cwd):
        self.ctx, self.pdf, self.cwd = ctx, pdf, cwd
        self.count, self.sizes, self._texts = None, [], {}
        r = ctx.plenk(["info", str(pdf)], cwd)
        if r.status != 0:
            return
        lines = r.out.splitlines()
        try:
            self.count = int(lines[0].rsplit(": ", 1)[1].split()[0])
        except (IndexError, ValueError):
            return
        for line in lines[1:]:
            if not line.startswith("  p"):
                break
            rest = line[3:].split(None, 1)
            body = rest[1] if len(rest) > 1 else ""
            self.sizes.append(None if "unreadable" in body else body.split(" in")[0].strip())

    def size(self, page):
        return self.sizes[page - 1] if 0 < page <= len(self.sizes) else None

    def text(self, page):
        """The page's characters other than white space, sorted: how the engine splits a page's text into runs and
        orders them may follow the page's rotation and how its fonts were found. None when unreadable."""
        if page not in self._texts:
            r = self.ctx.plenk(["text", str(self.pdf), "--page", str(page)], self.cwd)
            self._texts[page] = sorted(c for c in r.out if not c.isspace()) if r.status == 0 else None
        return self._texts[page]


def turned(size):
    if size is None:
        return None
    try:
        w, h = (s.strip() for s in size.split("×"))
        return f"{h} × {w}"
    except ValueError:
        return None


def same_page(errors, what, got, want, page_got, page_want):
    """Compares a page of an output with the page of the input it should be; unknowns are not compared."""
    ws, gs = want.size(page_want), got.size(page_got)
    if ws is not None and gs is not None and ws != gs:
        errors.append(f"{what}: page {page_got} is {gs} in, expected {ws} in (input page {page_want})")
        return
    wt = want.text(page_want)
    if wt is None:
        return
    gt = got.text(page_got)
    if gt != wt:
        errors.append(f"{what}: page {page_got}'s text is not input page {page_want}'s")


def mark_pages(takeoff):
    try:
        data = json.loads(Path(takeoff).read_text())
    except (OSError, ValueError):
        return None
    return {m.get("id"): m.get("page") for m in data.get("marks", [])}


# ---------------------------------------------------------------------------------------------------------------
# One command on one input


class Context:
    def __init__(self, args):
        self.args = args
        self.plenk_path = str(Path(args.plenk).resolve())

    def plenk(self, argv, cwd, stdin_text=None):
        return run([self.plenk_path] + argv, cwd, self.args.timeout, self.args.memory_mb, stdin_text)


def files_in(folder):
    out = set()
    for root, dirs, files in os.walk(folder):
        rel = Path(root).relative_to(folder)
        for d in dirs:
            out.add(str(rel / d) + "/")
        for f in files:
            out.add(str(rel / f))
    return out


def mcp_session(pdf):
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "corpus", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "open_drawing", "arguments": {"path": str(pdf)}}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
         "params": {"name": "view", "arguments": {"page": 1, "max_px": 400}}},
        {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
         "params": {"name": "add_marks",
                    "arguments": {"view": "v1", "boxes": [[100, 100, 140, 140]], "category": "Probe"}}},
    ]
    return "".join(json.dumps(l) + "\n" for l in lines), {1, 2, 3, 4}


def check_case(ctx, inp, command, base):
    """Runs `command` on a fresh copy of the input; returns (run, [(kind, detail)], argv)."""
    folder = Path(tempfile.mkdtemp(prefix="corpus-", dir=ctx.args.work))
    try:
        pdf = folder / "in.pdf"
        shutil.copyfile(inp.path, pdf)
        n = base.count or 0
        marked = max(1, min(n, 3))
        Path(str(pdf) + ".plenk.json").write_text(takeoff_json(marked))
        before = files_in(folder)
        two = n >= 2
        argv = {
            "info": ["info", "in.pdf"],
            "text": ["text", "in.pdf", "--page", "1"],
            "search": ["search", "in.pdf", "e"],
            "render": ["render", "in.pdf", "--page", "1", "--dpi", "24", "-o", "r.png"],
            "layers": ["layers", "in.pdf"],
            "split": ["split", "in.pdf", "--every", "2", "-o", "parts"],
            "merge": ["merge", "in.pdf", "in.pdf", "-o", "m.pdf"],
            "extract": ["extract", "in.pdf", "--pages", "2,1" if two else "1", "-o", "e.pdf"],
            "delete": ["delete", "in.pdf", "--pages", "1"],
            "rotate": ["rotate", "in.pdf", "--pages", "1"],
            "export": ["export", "in.pdf", "--pdf-out", "out.pdf"],
            "mcp": ["mcp"],
        }[command]
        stdin_text, ids = (mcp_session(pdf) if command == "mcp" else (None, set()))
        r = ctx.plenk(argv, folder, stdin_text)
        problems = []
        if r.signal is not None:
            problems.append(("signal", f"signal {r.signal}: {r.err.strip()[-300:]}"))
        if r.hung:
            problems.append(("hang", f"no end within {ctx.args.timeout} s"))

        # Files the command may leave: the input, its takeoff and lock; its outputs only when it succeeded.
        after = files_in(folder)
        allowed = set(before) | {".in.pdf" + LOCK_SUFFIX}
        ok = r.status == 0
        if ok:
            allowed |= {
                "render": {"r.png"},
                "merge": {"m.pdf", "m.pdf.plenk.json"},
                "extract": {"e.pdf", "e.pdf.plenk.json"},
                "delete": {"in (original).pdf", "in (original).pdf.plenk.json"},
                "rotate": {"in (original).pdf", "in (original).pdf.plenk.json"},
                "export": {"out.pdf"},
            }.get(command, set())
            if command == "split":
                allowed |= {f for f in after if f.startswith("parts/") and not f.endswith(".tmp")
                            and LOCK_SUFFIX not in f}
        litter = sorted(after - allowed)
        # An empty folder is litter too, also one that is allowed; except the folder a split was asked to make, which
        # stays empty for a PDF without pages (whether that was right is checked with the result).
        asked = {"parts/"} if command == "split" and ok else set()
        litter += sorted(f for f in after if f.endswith("/") and not any(o.startswith(f) and o != f for o in after)
                         and f not in litter and f not in asked)
        if litter:
            problems.append(("litter", ", ".join(litter)))

        if ok and not r.hung:
            problems += [("wrong", e) for e in wrong_result(ctx, command, folder, base, r, ids)]
        return r, problems, argv
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wrong_result(ctx, command, folder, base, r, ids):
    errors = []
    n = base.count
    if command == "mcp":
        answered = set()
        for line in r.out.splitlines():
            try:
                answered.add(json.loads(line).get("id"))
            except ValueError:
                errors.append(f"an answer that is no JSON: {line[:80]}")
        missing = ids - answered
        if missing:
            errors.append(f"requests {sorted(missing)} got no answer")
        return errors
    if n is None:
        if command in ("split", "merge", "extract", "delete", "rotate", "export"):
            errors.append(f"succeeded on a file plenk info cannot open: {r.out.strip()[:120]}")
        return errors
    pdf = folder / "in.pdf"
    if command == "delete":
        got = Facts(ctx, pdf, folder)
        if got.count != n - 1:
            errors.append(f"delete: {got.count} pages read back, expected {n - 1}")
        else:
            for k in range(1, min(n - 1, 3) + 1):
                same_page(errors, "delete", got, base, k, k + 1)
        marks = mark_pages(str(pdf) + ".plenk.json")
        if marks is not None:
            want = {f"m{p}": p - 1 for p in range(2, max(1, min(n, 3)) + 1)}
            if {k: v for k, v in marks.items() if k in want or k == "m1"} != want:
                errors.append(f"delete: takeoff marks on pages {marks}, expected {want}")
    elif command == "rotate":
        got = Facts(ctx, pdf, folder)
        if got.count != n:
            errors.append(f"rotate: {got.count} pages read back, expected {n}")
        else:
            ws, gs = turned(base.size(1)), got.size(1)
            if ws is not None and gs is not None and ws != gs:
                errors.append(f"rotate: page 1 is {gs} in, expected {ws} in")
            for k in range(2, min(n, 3) + 1):
                same_page(errors, "rotate", got, base, k, k)
    elif command == "extract":
        got = Facts(ctx, folder / "e.pdf", folder)
        order = [2, 1] if n >= 2 else [1]
        if got.count != len(order):
            errors.append(f"extract: {got.count} pages read back, expected {len(order)}")
        else:
            for k, p in enumerate(order, 1):
                same_page(errors, "extract", got, base, k, p)
        marks = mark_pages(folder / "e.pdf.plenk.json")
        if marks is None:
            errors.append("extract: no takeoff beside the output")
        elif n >= 2 and (marks.get("m2"), marks.get("m1")) != (1, 2):
            errors.append(f"extract: takeoff marks on pages {marks}, expected m2 on 1 and m1 on 2")
    elif command == "split":
        parts = sorted((folder / "parts").glob("*.pdf")) if (folder / "parts").is_dir() else []
        want = (n + 1) // 2
        if len(parts) != want:
            errors.append(f"split: {len(parts)} parts, expected {want}")
        else:
            total = 0
            for i, part in enumerate(parts):
                facts = Facts(ctx, part, folder)
                total += facts.count or 0
                if i in (0, len(parts) - 1):
                    for k in range(1, (facts.count or 0) + 1):
                        same_page(errors, f"split part {i + 1}", facts, base, k, 2 * i + k)
            if total != n:
                errors.append(f"split: {total} pages in all parts, expected {n}")
    elif command == "merge":
        got = Facts(ctx, folder / "m.pdf", folder)
        if got.count != 2 * n:
            errors.append(f"merge: {got.count} pages read back, expected {2 * n}")
        elif n > 0:
            same_page(errors, "merge", got, base, 1, 1)
            same_page(errors, "merge", got, base, n + 1, 1)
    elif command == "export":
        marked = r.out.strip().endswith("(0 marked-up pages)") is False
        if marked:
            plain = ctx.plenk(["render", "in.pdf", "--page", "1", "--dpi", "24", "-o", "plain.png"], folder)
            drawn = ctx.plenk(["render", "out.pdf", "--page", "1", "--dpi", "24", "-o", "drawn.png"], folder)
            if plain.status == 0 and drawn.status == 0:
                if (folder / "plain.png").read_bytes() == (folder / "drawn.png").read_bytes():
                    errors.append("export: the flattened page 1 renders exactly as the page without markup")
            elif plain.status == 0:
                errors.append(f"export: the flattened PDF's page 1 can't be rendered: {drawn.err.strip()[:160]}")
        elif n >= 1 and base.size(1) is not None:
            errors.append(f"export: no page marked up although page 1 has a mark ({r.out.strip()[:100]})")
    return errors


# ---------------------------------------------------------------------------------------------------------------
# Fetching the corpus


def fetch(dest):
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)

    def sparse(url, folder, paths):
        if folder.exists():
            print(f"{folder} exists; not fetched again")
            return
        subprocess.run(["git", "clone", "--depth", "1", "--filter=blob:none", "--sparse", url, str(folder)],
                       check=True)
        subprocess.run(["git", "-C", str(folder), "sparse-checkout", "set"] + paths, check=True)

    sparse("https://github.com/qpdf/qpdf", dest / "qpdf", ["qpdf/qtest/qpdf"])
    sparse("https://github.com/chromium/pdfium", dest / "pdfium", ["testing/resources", "testing/tools"])
    gen = dest / "pdfium_gen"
    gen.mkdir(exist_ok=True)
    tool = dest / "pdfium" / "testing" / "tools" / "fixup_pdf_template.py"
    templates = sorted((dest / "pdfium" / "testing" / "resources").rglob("*.in"))
    for i in range(0, len(templates), 50):
        subprocess.run([sys.executable, str(tool), f"--output-dir={gen}"] + [str(t) for t in templates[i:i + 50]],
                       check=False, stdout=subprocess.DEVNULL)
    print(f"corpus in {dest}: qpdf, pdfium, pdfium_gen")


# ---------------------------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folders", nargs="*", help="corpus folders searched for *.pdf")
    ap.add_argument("--plenk", help="the plenk program")
    ap.add_argument("--fixtures", help="folder whose PDFs are cut into mutants")
    ap.add_argument("--mutants", type=int, default=24, help="mutants per fixture (default 24)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=60, help="seconds per command (default 60)")
    ap.add_argument("--memory-mb", type=int, default=4096, help="address-space limit per command (0: none)")
    ap.add_argument("--max-bytes", type=int, default=32 << 20, help="corpus files larger than this are skipped")
    ap.add_argument("--commands", default=",".join(COMMANDS))
    ap.add_argument("--limit", type=int, default=0, help="at most this many inputs (0: all)")
    ap.add_argument("--work", help="folder for the runs (default: a temporary folder)")
    ap.add_argument("--json", help="write the report as JSON here too")
    ap.add_argument("--keep", action="store_true", help="keep the mutants folder")
    ap.add_argument("--fetch", metavar="DEST", help="fetch the corpus into DEST and stop")
    args = ap.parse_args()

    if args.fetch:
        fetch(args.fetch)
        return 0
    if not args.plenk:
        ap.error("--plenk is required")
    commands = [c for c in args.commands.split(",") if c]
    for c in commands:
        if c not in COMMANDS:
            ap.error(f"unknown command {c}")
    own_work = args.work is None
    args.work = args.work or tempfile.mkdtemp(prefix="pdf-corpus-")
    Path(args.work).mkdir(parents=True, exist_ok=True)
    ctx = Context(args)

    inputs = corpus_inputs(args.folders, args.max_bytes) + mutant_inputs(args.fixtures, args.mutants, args.seed,
                                                                          args.work)
    if args.limit:
        inputs = inputs[:args.limit]
    print(f"{len(inputs)} inputs x {len(commands)} commands", flush=True)

    lock = threading.Lock()
    totals = {"runs": 0, "signals": 0, "hangs": 0, "wrong": 0, "litter": 0, "failed": 0}
    peak = (0, "")
    failures = []
    done = [0]

    def one_input(inp):
        nonlocal peak
        base_dir = Path(tempfile.mkdtemp(prefix="corpus-base-", dir=args.work))
        try:
            copy = base_dir / "in.pdf"
            shutil.copyfile(inp.path, copy)
            base = Facts(ctx, copy, base_dir)
            for command in commands:
                r, problems, argv = check_case(ctx, inp, command, base)
                with lock:
                    totals["runs"] += 1
                    if r.status not in (0, None):
                        totals["failed"] += 1
                    if r.peak_kb > peak[0]:
                        peak = (r.peak_kb, f"{inp.label}: plenk {' '.join(argv)}")
                    for kind, detail in problems:
                        totals[{"signal": "signals", "hang": "hangs", "wrong": "wrong", "litter": "litter"}[kind]] += 1
                        failures.append({"kind": kind, "input": inp.label, "repro": inp.repro,
                                         "command": "plenk " + " ".join(a if a != "in.pdf" else "x.pdf" for a in argv),
                                         "detail": detail, "status": r.status, "stderr": r.err.strip()[-300:]})
        finally:
            shutil.rmtree(base_dir, ignore_errors=True)
        with lock:
            done[0] += 1
            if done[0] % 50 == 0:
                print(f"  {done[0]}/{len(inputs)} inputs, {totals['runs']} runs, "
                      f"{len(failures)} problems so far", flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        list(pool.map(one_input, inputs))

    print()
    print(f"runs {totals['runs']}  (clean failures {totals['failed']})")
    print(f"signals {totals['signals']}  hangs {totals['hangs']}  wrong results {totals['wrong']}  "
          f"litter {totals['litter']}")
    print(f"max peak memory {peak[0] / 1024:.1f} MB  ({peak[1]})")
    if failures:
        print("\nfailing cases:")
        for f in sorted(failures, key=lambda f: (f["kind"], f["command"].split()[1], f["input"])):
            print(f"  [{f['kind']}] {f['input']}\n      {f['repro']}\n      {f['command']}  -> status {f['status']}"
                  f"\n      {f['detail']}")
    if args.json:
        Path(args.json).write_text(json.dumps({"totals": totals, "peak_kb": peak[0], "peak_case": peak[1],
                                               "failures": failures}, indent=2))
    if own_work and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    bad = totals["signals"] + totals["hangs"] + totals["wrong"] + totals["litter"]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
