#!/usr/bin/env bash
# Fails when docs/architecture.md names a `file`: `function` that is not
# there (the file, or the name in it), or leaves out a folder of the tree:
# every top folder and every folder of the core (simulation/*/) must be named.
# Usage: tools/check-architecture-doc.sh [REPO]
set -euo pipefail
repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}
exec python3 - "$repo" <<'PY'
import pathlib, re, subprocess, sys
repo = pathlib.Path(sys.argv[1])
doc = (repo / "docs/architecture.md").read_text()
problems = []
files = [p for p in repo.rglob("*") if p.is_file() and ".git" not in p.parts and "build" not in p.parts]
def find(name):
    hits = [p for p in files if p.as_posix().endswith("/" + name) or p.as_posix() == str(repo / name)]
    return hits
ref = re.compile(r"`([\w./-]+\.(?:h|cpp|py|sh|smk|toml))`:\s*((?:`[\w:~.]+`(?:,\s*)?)+)")
count = 0
for m in ref.finditer(doc):
    name, names = m.group(1), re.findall(r"`([\w:~.]+)`", m.group(2))
    hits = find(name)
    if not hits:
        problems.append(f"{name}: no such file")
        continue
    text = "\n".join(h.read_text(errors="replace") for h in hits)
    for fn in names:
        count += 1
        word = fn.split("::")[-1]
        if not re.search(r"(?<![\w])" + re.escape(word) + r"(?![\w])", text):
            problems.append(f"{name}: names `{fn}`, which it does not hold")
tracked = subprocess.run(["git", "-C", str(repo), "ls-files"], capture_output=True, text=True).stdout.split()
folders = {t.split("/")[0] for t in tracked if "/" in t and not t.startswith(".")}
folders |= {"simulation/" + t.split("/")[1] for t in tracked if t.startswith("simulation/") and t.count("/") >= 2}
for folder in sorted(folders):
    if f"`{folder}/`" not in doc and f"`{folder}`" not in doc:
        problems.append(f"folder {folder}/ is not named (as `{folder}/`)")
for p in problems:
    print("docs/architecture.md:", p)
if problems:
    sys.exit(1)
print(f"docs/architecture.md: {count} names checked, every folder named")
PY
